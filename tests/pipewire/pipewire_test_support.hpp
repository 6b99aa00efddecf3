// A private PipeWire stack per test, with PIPEWIRE_RUNTIME_DIR pointing at it for the in-process
// PipeWire layer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "../pulse/pulse_test_support.hpp"
#include "pipewire_server.hpp"
#include "platform/pipewire/pipewire_connection.hpp"

namespace quillora::testing {

/// Starts its stack in SetUp (sinks from `sinks()`), and tears the process-wide connection down
/// before the stack in TearDown, so the next test connects to its own server.
class PipeWireServerTest : public ::testing::Test {
protected:
    virtual std::vector<PulseSinkSpec> sinks() const {
        return {{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}};
    }
    virtual std::string defaultSink() const { return ""; }

    void SetUp() override {
        server = std::make_unique<PrivatePipeWireServer>(sinks(), defaultSink());
        ::setenv("PIPEWIRE_RUNTIME_DIR", server->runtimeDirectory().c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
    }
    void TearDown() override {
        PipeWireConnection::shutdown();
        server.reset();
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    }

    uint32_t serial(const std::string& sinkName) const {
        const int64_t found = server->sinkIndex(sinkName);
        EXPECT_GE(found, 0) << sinkName;
        return static_cast<uint32_t>(found);
    }

    std::unique_ptr<PrivatePipeWireServer> server;
};

}  // namespace quillora::testing
