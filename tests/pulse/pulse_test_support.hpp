// A private daemon per test, with PULSE_SERVER pointing at it for the in-process PulseAudio layer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/pulse/pulse_connection.hpp"
#include "pulse_server.hpp"

namespace quillora::testing {

/// Starts its daemon in SetUp (sinks from `sinks()`), and tears the process-wide connection down
/// before the daemon in TearDown, so the next test connects to its own server.
class PulseServerTest : public ::testing::Test {
protected:
    virtual std::vector<PulseSinkSpec> sinks() const {
        return {{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}};
    }
    virtual std::string defaultSink() const { return ""; }

    void SetUp() override {
        server = std::make_unique<PrivatePulseServer>(sinks(), defaultSink());
        ::setenv("PULSE_SERVER", server->serverString().c_str(), 1);
    }
    void TearDown() override {
        PulseConnection::shutdown();
        server.reset();
        ::unsetenv("PULSE_SERVER");
    }

    uint32_t index(const std::string& sinkName) const {
        const int64_t found = server->sinkIndex(sinkName);
        EXPECT_GE(found, 0) << sinkName;
        return static_cast<uint32_t>(found);
    }

    std::unique_ptr<PrivatePulseServer> server;
};

/// Collects changes from a listener thread and lets the test wait for one.
class ChangeLog {
public:
    void record(AudioSystemChange change) {
        {
            std::lock_guard guard(lock_);
            changes_.push_back(change);
        }
        wake_.notify_all();
    }
    /// Waits for `change` (dropping the ones before it); false after `timeout`.
    bool waitFor(AudioSystemChange change, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!changes_.empty()) {
                const AudioSystemChange next = changes_.front();
                changes_.pop_front();
                if (next == change) return true;
            }
            if (wake_.wait_until(guard, deadline) == std::cv_status::timeout && changes_.empty()) return false;
        }
    }
    /// Whether `change` arrived so far, without waiting.
    bool seen(AudioSystemChange change) {
        std::lock_guard guard(lock_);
        return std::find(changes_.begin(), changes_.end(), change) != changes_.end();
    }
    void clear() {
        std::lock_guard guard(lock_);
        changes_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<AudioSystemChange> changes_;
};

}  // namespace quillora::testing
