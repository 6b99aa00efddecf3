// The playback stream on real null sinks: what reaches the sink's monitor, device selection, and
// what happens when the sink or the server goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "platform/pulse/pulse_device_system.hpp"
#include "platform/pulse/pulse_output_stream.hpp"
#include "pulse_test_support.hpp"

namespace quillora::testing {
namespace {

/// A 440 Hz tone at amplitude 0.5, phase kept across calls.
struct Tone {
    double phase = 0;
    // Sets the phase step, 2π·440/rate, about 0.0576 radians per frame at 48000. Tests that leave
    // it at 48000 on the 44100 Hz sink only lower the pitch to about 404 Hz; monitorPeak() looks
    // at level alone.
    double rate = 48000;
    // Atomic because the render callback adds to it while the test thread reads it.
    std::atomic<uint64_t> frames{0};

    static void render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming&) noexcept {
        auto* tone = static_cast<Tone*>(context);
        for (uint32_t i = 0; i < frameCount; ++i) {
            const auto sample = static_cast<float>(0.5 * std::sin(tone->phase));
            // Two interleaved channels: frame i fills samples 2i and 2i + 1, so the buffer holds 2
            // * frameCount floats.
            interleaved[2 * i] = sample;
            interleaved[2 * i + 1] = sample;
            // Wrapping at 2π keeps the phase small, so precision does not fall off however long
            // the tone plays.
            tone->phase = std::fmod(tone->phase + 2 * M_PI * 440 / tone->rate, 2 * M_PI);
        }
        // Relaxed order is enough, since the count stands alone and no other data is read on the
        // strength of it.
        tone->frames.fetch_add(frameCount, std::memory_order_relaxed);
    }
};

/// The peak of the sink's monitor over 0.3 s, after 0.1 s for the stream's buffer to drain.
float monitorPeak(const PrivatePulseServer& server, const std::string& sink) {
    MonitorRecording recording(server, sink);
    const size_t settle = recording.rate() / 10;
    // Multiplies before dividing, as 3 / 10 would be 0 in integers. At 48000 Hz the recording
    // skips 4800 frames and measures the next 14400, so it needs 19200 in all.
    const size_t window = recording.rate() * 3 / 10;
    EXPECT_TRUE(recording.waitForFrames(settle + window, 10));
    return recording.peak(settle, settle + window);
}

// The two sinks run at different rates, so sampleRate() shows whether a selection took effect.
class OutputStreamTest : public PulseServerTest {
protected:
    std::vector<PulseSinkSpec> sinks() const override {
        return {{"builtin_out", "Speakers (Built-in)", 44100}, {"headphones", "Headphones", 48000}};
    }
};

TEST_F(OutputStreamTest, PlaysOnTheSelectedSinkAndFallsSilentWhenStopped) {
    PulseOutputStream stream;
    Tone tone;
    stream.selectDevice(index("builtin_out"));
    EXPECT_EQ(stream.sampleRate(), 44100);
    // Set before start(), because from then on the render callback reads it.
    tone.rate = stream.sampleRate();
    stream.start(&Tone::render, &tone);
    EXPECT_TRUE(stream.running());
    // The tone peaks at 0.5, so 0.4 leaves some margin for conversion on the way. The unused sink
    // must be exactly 0, since a null sink's monitor carries pure silence when nothing plays on
    // it.
    EXPECT_GT(monitorPeak(*server, "builtin_out"), 0.4f);
    EXPECT_EQ(monitorPeak(*server, "headphones"), 0.0f);
    // Control calls while it plays (each takes the main-loop lock) leave it playing.
    for (int i = 0; i < 200; ++i) ASSERT_GT(stream.grantedBufferAttributes().tlength, 0u);
    EXPECT_GT(monitorPeak(*server, "builtin_out"), 0.4f);

    stream.stop();
    EXPECT_FALSE(stream.running());
    // Read once stop() has returned. The recording below then lasts at least 0.4 s, long enough
    // for a stray callback to change the count.
    const uint64_t framesAtStop = tone.frames.load();
    EXPECT_EQ(monitorPeak(*server, "builtin_out"), 0.0f);
    EXPECT_EQ(tone.frames.load(), framesAtStop);  // the render function is not called after stop

    // The same stream object is selected and started again, so stop() must leave it reusable.
    stream.selectDevice(index("headphones"));
    EXPECT_EQ(stream.sampleRate(), 48000);
    tone.rate = stream.sampleRate();
    stream.start(&Tone::render, &tone);
    EXPECT_GT(monitorPeak(*server, "headphones"), 0.4f);
    EXPECT_EQ(monitorPeak(*server, "builtin_out"), 0.0f);
}

TEST_F(OutputStreamTest, SelectingAMissingSinkFails) {
    PulseOutputStream stream;
    try {
        stream.selectDevice(9999);
        FAIL() << "selected a sink that does not exist";
    } catch (const PianoHostError& error) {
        // The status is PulseAudio's own code for a missing entity, which shows that the server
        // was asked about the index and had no such sink.
        EXPECT_EQ(error.errorDescription(),
                  "Selecting audio output failed (CoreAudio " + std::to_string(PA_ERR_NOENTITY) + ")");
    }
}

TEST_F(OutputStreamTest, SinkUnloadedWhilePlayingStopsTheStreamAndTellsTheListener) {
    PulseDeviceSystem devices;
    ChangeLog log;
    devices.setChangeListener([&](AudioSystemChange change) { log.record(change); });
    PulseOutputStream stream;
    Tone tone;
    stream.selectDevice(index("headphones"));
    stream.start(&Tone::render, &tone);
    server->unloadSink("headphones");
    EXPECT_TRUE(log.waitFor(AudioSystemChange::devices));
    // Polls for up to 2 s, because the device report and the end of the stream arrive separately
    // and running() may change later than the log.
    for (int i = 0; i < 200 && stream.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stream.running());
    // The stream never moves on its own: the other sink stays silent until the host re-routes.
    EXPECT_EQ(monitorPeak(*server, "builtin_out"), 0.0f);
    // stop() is called although running() is already false, so it has to accept a stream that the
    // server ended.
    stream.stop();
    stream.selectDevice(index("builtin_out"));
    stream.start(&Tone::render, &tone);
    EXPECT_GT(monitorPeak(*server, "builtin_out"), 0.4f);
}

TEST_F(OutputStreamTest, StopsWithTheServerAndPlaysAgainWhenStartedOnceItIsBack) {
    PulseDeviceSystem devices;
    ChangeLog log;
    devices.setChangeListener([&](AudioSystemChange change) { log.record(change); });
    PulseOutputStream stream;
    Tone tone;
    stream.selectDevice(index("headphones"));
    stream.start(&Tone::render, &tone);
    server->kill();
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverLost));
    for (int i = 0; i < 200 && stream.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stream.running());
    EXPECT_THROW(stream.selectDevice(0), PianoHostError);  // fails at once, never hangs
    server->restart();
    // Selecting earlier would throw, as just shown. The index is also looked up again afterwards,
    // since a new daemon numbers its sinks itself and an index from before the kill may not hold.
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverBack, pulseReconnectMaxDelay + std::chrono::seconds(3)));
    // The host restarts the output where it belongs; the stream itself reconnects on start.
    stream.selectDevice(index("headphones"));
    stream.start(&Tone::render, &tone);
    EXPECT_TRUE(stream.running());
    EXPECT_GT(monitorPeak(*server, "headphones"), 0.4f);
}

TEST_F(OutputStreamTest, TheServerDyingWhileAStreamOpensFailsTheStartAndNothingElse) {
    PulseOutputStream stream;
    Tone tone;
    stream.selectDevice(index("headphones"));
    stream.start(&Tone::render, &tone);
    stream.stop();
    // The stream's connection is up; the server stops answering, then dies while a stream opens.
    server->pause();
    // The kill has to come from another thread because this one is blocked in start(). Its 1.5 s
    // delay lets the request get under way, and must stay below pulseOperationTimeout or the start
    // would time out before the server dies.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        server->kill();
    });
    try {
        stream.start(&Tone::render, &tone);
        // ADD_FAILURE carries on where FAIL would return from the test. Returning here would
        // destroy killer while still joinable, and that ends the whole process through
        // std::terminate.
        ADD_FAILURE() << "started on a dead server";
    } catch (const PianoHostError& error) {
        // A match at position 0 makes this a prefix check, leaving the sink and the reason that
        // follow open.
        EXPECT_EQ(error.errorDescription().rfind("The audio server did not open a playback stream on sink ", 0), 0u)
            << error.errorDescription();
    }
    // Joined before the restart, so that the delayed kill cannot hit the new daemon.
    killer.join();
    EXPECT_FALSE(stream.running());
    server->restart();
    // The next start connects afresh.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // No PulseDeviceSystem exists in this test to report serverBack, so it retries the
        // selection until the daemon answers, up to 50 times with 100 ms between tries.
        try {
            stream.selectDevice(index("headphones"));
            break;
        } catch (const PianoHostError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    stream.start(&Tone::render, &tone);
    EXPECT_GT(monitorPeak(*server, "headphones"), 0.4f);
}

TEST_F(OutputStreamTest, AStartThatTimesOutOnAStalledServerLeavesNoStreamBehind) {
    PulseOutputStream stream;
    Tone tone;
    stream.selectDevice(index("headphones"));
    stream.start(&Tone::render, &tone);
    stream.stop();
    server->pause();
    const auto started = std::chrono::steady_clock::now();
    try {
        stream.start(&Tone::render, &tone);
        // Carries on after a failure, so that the paused server is still resumed below.
        ADD_FAILURE() << "started on a stalled server";
    } catch (const PianoHostError& error) {
        EXPECT_NE(error.errorDescription().find(pa_strerror(PA_ERR_TIMEOUT)), std::string::npos)
            << error.errorDescription();
    }
    // The lower bound shows that start() really waited out the time-out and did not fail early for
    // some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, pulseOperationTimeout);
    server->resume();
    // Once the server has caught up, the stream it created late is gone again.
    std::string inputs;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Sleeps before the first query too: straight after resume() the list could be empty only
        // because the server had not yet reached the late request.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Sink inputs are the server's side of playback streams, so an empty list means that
        // nothing was left playing.
        inputs = server->pactl({"list", "short", "sink-inputs"}).output;
        if (inputs.empty()) break;
    }
    EXPECT_EQ(inputs, "");
    stream.start(&Tone::render, &tone);
    EXPECT_GT(monitorPeak(*server, "headphones"), 0.4f);
}

/// Renders silence too slowly for the stream to keep up: every call overruns its own duration.
void lateRender(void*, float* interleaved, uint32_t frameCount, const RenderTiming&) noexcept {
    std::fill(interleaved, interleaved + 2 * frameCount, 0.0f);
    // The sleep is the same whatever the block size, so a call falls behind when asked for less
    // than 40 ms of sound, which is 1920 frames at 48000 Hz.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

TEST_F(OutputStreamTest, UnderrunsAreCountedAndReportedAtMostOncePerSecond) {
    PulseOutputStream stream;
    stream.selectDevice(index("headphones"));
    ::testing::internal::CaptureStderr();
    // The null context is fine here because lateRender never reads it.
    stream.start(&lateRender, nullptr);
    // Waits up to 5 s for the first underrun, so the timed window below starts when underruns are
    // already happening.
    for (int i = 0; i < 500 && stream.underflows() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stream.stop();
    // Measured instead of assumed to be 2.5, since a busy machine can stretch both the sleep and
    // stop(), and more time allows more reports.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Longer than the one-second reporting period, so a final line still due is written before the
    // capture ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the last report
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(stream.underflows(), 0u);
    size_t lines = 0;
    // Searching on from at + 1 steps past the match just found; from at it would find the same
    // line for ever.
    for (size_t at = errors.find("audio underruns: "); at != std::string::npos;
         at = errors.find("audio underruns: ", at + 1)) {
        ++lines;
        EXPECT_NE(errors.find(" in the last second\n", at), std::string::npos);
    }
    EXPECT_GE(lines, 1u) << errors;
    // For a window of 2.6 s this allows 4.1 cut to 4, plus 2, so 6 lines. One line per underrun
    // would soon go past that.
    EXPECT_LE(lines, static_cast<size_t>(seconds + 1.5) + 2) << errors;  // the runs before and after the window
}

/// Two sinks that the server describes alike.
class TwinSinksTest : public PulseServerTest {
protected:
    std::vector<PulseSinkSpec> sinks() const override {
        return {{"desk_left", "Desk Speakers"}, {"desk_right", "Desk Speakers"}};
    }
};

TEST_F(TwinSinksTest, PlaysOnTheSinkSelectedByIndexNotOnItsNamesake) {
    PulseDeviceSystem devices;
    const auto listed = devices.audioOutputDevices();
    ASSERT_EQ(listed.size(), 2u);
    // Guards the premise of the test: with equal display names, only the index or the uid can tell
    // the two sinks apart.
    EXPECT_EQ(listed[0].name, listed[1].name);
    // Each twin is the target once, so a stream that always landed on the same one would fail in
    // one of the passes. The stream lives for a single pass, and the silence check in the second
    // also shows that the first has ended.
    for (const std::string sink : {"desk_right", "desk_left"}) {
        PulseOutputStream stream;
        Tone tone;
        stream.selectDevice(index(sink));
        stream.start(&Tone::render, &tone);
        const std::string other = sink == "desk_left" ? "desk_right" : "desk_left";
        EXPECT_GT(monitorPeak(*server, sink), 0.4f) << sink;
        EXPECT_EQ(monitorPeak(*server, other), 0.0f) << sink;
    }
}

TEST(OutputStreamWithoutServer, StartFailsWithTheNoOutputText) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quillora-no-server", 1);
    {
        // The inner block destroys the stream before PulseConnection::shutdown() runs below.
        PulseOutputStream stream;
        Tone tone;
        try {
            // Started without selecting a device, since that would already throw. With no server
            // the error is of kind io with a fixed text, unlike the message for a stream that
            // fails to open on a sink.
            stream.start(&Tone::render, &tone);
            FAIL() << "started without a server";
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
            EXPECT_EQ(error.errorDescription(), "AVAudioEngine has no output Audio Unit");
        }
        EXPECT_FALSE(stream.running());
    }
    PulseConnection::shutdown();
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace quillora::testing
