// What the host does when a real server refuses a write or the subscription to its change notices.
// A server cannot be made to refuse them on demand, so this program puts its own definitions of the
// two libpulse calls in front of the library's: they pass every call through to the library unless
// a test arms a refusal.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/pulse/pulse_device_system.hpp"
#include "platform/pulse/pulse_output_stream.hpp"
#include "pulse_test_support.hpp"

namespace {

/// Writes still to be refused (`pa_stream_begin_write` fails with PA_ERR_BADSTATE).
std::atomic<int> writesToRefuse{0};
/// How the next subscriptions are refused.
enum class SubscriptionRefusal { none, noOperation, failedReply };
std::atomic<SubscriptionRefusal> subscriptionRefusal{SubscriptionRefusal::none};

template <typename Function>
Function library(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct RefusedReply {
    pa_context_success_cb_t callback;
    void* userdata;
};

}  // namespace

extern "C" int pa_stream_begin_write(pa_stream* stream, void** data, size_t* bytes) {
    using Real = int (*)(pa_stream*, void**, size_t*);
    static const Real real = library<Real>("pa_stream_begin_write");
    for (int left = writesToRefuse.load(); left > 0;) {
        if (writesToRefuse.compare_exchange_weak(left, left - 1)) return -PA_ERR_BADSTATE;
    }
    return real(stream, data, bytes);
}

extern "C" pa_operation* pa_context_subscribe(pa_context* context, pa_subscription_mask_t mask,
                                              pa_context_success_cb_t callback, void* userdata) {
    using Real = pa_operation* (*)(pa_context*, pa_subscription_mask_t, pa_context_success_cb_t, void*);
    static const Real real = library<Real>("pa_context_subscribe");
    switch (subscriptionRefusal.load()) {
        case SubscriptionRefusal::none:
            return real(context, mask, callback, userdata);
        case SubscriptionRefusal::noOperation:
            return nullptr;
        case SubscriptionRefusal::failedReply: {
            // The request goes to the server, and its answer reaches the caller as a refusal.
            auto* reply = new RefusedReply{callback, userdata};
            return real(
                context, mask,
                [](pa_context* c, int, void* data) {
                    auto* refused = static_cast<RefusedReply*>(data);
                    if (refused->callback != nullptr) refused->callback(c, 0, refused->userdata);
                    delete refused;
                },
                reply);
        }
    }
    return nullptr;
}

namespace quillora::testing {
namespace {

class ServerRefusalTest : public PulseServerTest {
protected:
    void TearDown() override {
        writesToRefuse = 0;
        subscriptionRefusal = SubscriptionRefusal::none;
        PulseServerTest::TearDown();
    }
};

void silence(void*, float* interleaved, uint32_t frameCount, const RenderTiming&) noexcept {
    std::fill(interleaved, interleaved + 2 * frameCount, 0.0f);
}

TEST_F(ServerRefusalTest, RefusedWritesAreCountedAndReportedAtMostOncePerSecond) {
    PulseOutputStream stream;
    stream.selectDevice(index("headphones"));
    ::testing::internal::CaptureStderr();
    stream.start(&silence, nullptr);
    writesToRefuse = 30;
    for (int i = 0; i < 500 && writesToRefuse.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(writesToRefuse.load(), 0) << "the stream asked for no more audio";
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the report of the last second
    stream.stop();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Thirty refusals, in one line or two (a second's boundary may fall among them).
    uint64_t reported = 0;
    size_t lines = 0;
    const std::string lead = "audio writes the server refused: ";
    for (size_t at = errors.find(lead); at != std::string::npos; at = errors.find(lead, at + 1)) {
        ++lines;
        const size_t end = errors.find(" in the last second\n", at);
        ASSERT_NE(end, std::string::npos) << errors;
        reported += std::stoull(errors.substr(at + lead.size(), end - at - lead.size()));
    }
    EXPECT_EQ(reported, 30u) << errors;
    EXPECT_GE(lines, 1u) << errors;
    EXPECT_LE(lines, 2u) << errors;
}

TEST_F(ServerRefusalTest, ARefusedSubscriptionIsSaidAndTheListenerDoesNotClaimToFollowChanges) {
    for (const auto refusal : {SubscriptionRefusal::noOperation, SubscriptionRefusal::failedReply}) {
        SCOPED_TRACE(refusal == SubscriptionRefusal::noOperation ? "no operation" : "a failed reply");
        PulseConnection::shutdown();  // a fresh connection, which subscribes when it is ready
        subscriptionRefusal = refusal;
        ::testing::internal::CaptureStderr();
        {
            PulseDeviceSystem devices;
            EXPECT_FALSE(devices.setChangeListener([](AudioSystemChange) {}));
            // The devices can still be read.
            EXPECT_EQ(devices.outputDeviceID("Headphones"), index("headphones"));
            devices.removeChangeListener();
        }
        PulseConnection::shutdown();  // writes the lines still queued
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("audio device changes are not followed: the server refused the subscription ("),
                  std::string::npos)
            << errors;
    }
    // Without a refusal the same listener follows the changes.
    subscriptionRefusal = SubscriptionRefusal::none;
    PulseDeviceSystem devices;
    ChangeLog log;
    EXPECT_TRUE(devices.setChangeListener([&](AudioSystemChange change) { log.record(change); }));
    server->setDefaultSink("headphones");
    EXPECT_TRUE(log.waitFor(AudioSystemChange::defaultOutput));
    devices.removeChangeListener();
}

}  // namespace
}  // namespace quillora::testing
