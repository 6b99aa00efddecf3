// The PipeWire playback stream on real null sinks: what reaches each sink, the timing it hands to
// the render function, device selection, and what happens when the node or the server goes away.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "pipewire_test_support.hpp"
#include "platform/pipewire/pipewire_device_system.hpp"
#include "platform/pipewire/pipewire_output_stream.hpp"

namespace quillora::testing {
namespace {

int64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// A 440 Hz tone at amplitude 0.5; keeps the request times and the frames of its first calls.
struct Tone {
    static constexpr size_t kept = 400;
    double phase = 0;
    double rate = 48000;
    std::atomic<uint64_t> frames{0};
    std::atomic<size_t> calls{0};
    int64_t requested[kept] = {};
    int64_t called[kept] = {};
    uint32_t sizes[kept] = {};

    static void render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming& timing) noexcept {
        auto* tone = static_cast<Tone*>(context);
        const size_t call = tone->calls.load(std::memory_order_relaxed);
        if (call < kept) {
            tone->requested[call] = timing.requestNanoseconds;
            tone->called[call] = monotonicNow();
            tone->sizes[call] = frameCount;
        }
        for (uint32_t i = 0; i < frameCount; ++i) {
            const auto sample = static_cast<float>(0.5 * std::sin(tone->phase));
            interleaved[2 * i] = sample;
            interleaved[2 * i + 1] = sample;
            tone->phase = std::fmod(tone->phase + 2 * M_PI * 440 / tone->rate, 2 * M_PI);
        }
        tone->frames.fetch_add(frameCount, std::memory_order_relaxed);
        tone->calls.fetch_add(1, std::memory_order_release);
    }
};

/// The peak of what `target` (a node name or serial) plays over 0.3 s, after 0.1 s to settle.
float playedPeak(const PrivatePipeWireServer& server, const std::string& target) {
    auto recording = server.record(target);
    const size_t settle = recording->rate() / 10;
    const size_t window = recording->rate() * 3 / 10;
    EXPECT_TRUE(recording->waitForFrames(settle + window, 10)) << target;
    return recording->peak(settle, settle + window);
}

class PipeWireStreamTest : public PipeWireServerTest {
protected:
    /// In the fixture, on the heap: ThreadSanitizer forgets a mutex whose heap memory is freed, but
    /// not one on a stack, where another test's mutex at the same address would join the two in its
    /// lock-order graph.
    ChangeLog log;

    /// Once the headphones node is listed again, the stream stays stopped and the node silent until
    /// the stream is started on it.
    void expectStaysStoppedUntilStarted(PipeWireOutputStream& stream, PipeWireDeviceSystem& devices, Tone& tone) {
        bool listed = false;
        for (int i = 0; i < 500 && !listed; ++i) {
            try {
                const auto found = devices.audioOutputDevices();
                listed = std::any_of(found.begin(), found.end(), [](const auto& d) { return d.uid == "headphones"; });
            } catch (const PianoHostError&) {
            }
            if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(listed);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(stream.running());
        EXPECT_EQ(playedPeak(*server, "headphones"), 0.0f);
        stream.selectDevice(serial("headphones"));
        stream.start(&Tone::render, &tone);
        EXPECT_TRUE(stream.running());
        EXPECT_GT(playedPeak(*server, "headphones"), 0.4f);
    }
};

TEST_F(PipeWireStreamTest, PlaysOnTheSelectedNodeAtTheGraphRateAndFallsSilentWhenStopped) {
    PipeWireOutputStream stream;
    Tone tone;
    stream.selectDevice(serial("builtin_out"));
    EXPECT_EQ(stream.sampleRate(), 48000);
    stream.start(&Tone::render, &tone);
    EXPECT_TRUE(stream.running());
    EXPECT_GT(playedPeak(*server, "builtin_out"), 0.4f);
    EXPECT_EQ(playedPeak(*server, "headphones"), 0.0f);

    stream.stop();
    EXPECT_FALSE(stream.running());
    const uint64_t framesAtStop = tone.frames.load();
    EXPECT_EQ(playedPeak(*server, "builtin_out"), 0.0f);
    EXPECT_EQ(tone.frames.load(), framesAtStop);  // the render function is not called after stop

    stream.selectDevice(serial("headphones"));
    stream.start(&Tone::render, &tone);
    EXPECT_GT(playedPeak(*server, "headphones"), 0.4f);
    EXPECT_EQ(playedPeak(*server, "builtin_out"), 0.0f);
}

TEST_F(PipeWireStreamTest, EachBlockCarriesTheStartOfItsGraphCycle) {
    PipeWireOutputStream stream("128/48000");
    Tone tone;
    stream.selectDevice(serial("builtin_out"));
    stream.start(&Tone::render, &tone);
    for (int i = 0; i < 500 && tone.calls.load(std::memory_order_acquire) < Tone::kept; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stream.stop();
    ASSERT_GE(tone.calls.load(), Tone::kept);
    // Skip the first calls, while the graph settles on the stream's quantum.
    std::vector<int64_t> steps;
    std::vector<int64_t> lags;
    for (size_t i = 100; i < Tone::kept; ++i) {
        EXPECT_LE(tone.requested[i], tone.called[i]) << i;
        EXPECT_GT(tone.requested[i], tone.requested[i - 1]) << i;
        steps.push_back(tone.requested[i] - tone.requested[i - 1]);
        lags.push_back(tone.called[i] - tone.requested[i]);
    }
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
    const double period = tone.sizes[Tone::kept - 1] * 1e9 / 48000;
    EXPECT_EQ(tone.sizes[Tone::kept - 1], 128u);
    EXPECT_EQ(stream.lastQuantum(), 128u);
    // Cycle starts follow the graph's clock, a quantum apart; the callback comes after its cycle began.
    EXPECT_NEAR(static_cast<double>(steps[steps.size() / 2]), period, period * 0.05);
    EXPECT_GT(lags[lags.size() / 2], 0);
    EXPECT_LT(lags[lags.size() / 2], period);
}

TEST_F(PipeWireStreamTest, SelectingAMissingNodeFails) {
    PipeWireOutputStream stream;
    try {
        stream.selectDevice(99999);
        FAIL() << "selected a node that does not exist";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription(), "Selecting audio output failed (CoreAudio 2)");
    }
}

TEST_F(PipeWireStreamTest, OfTwoNodesWithOneNamePlaysOnTheSelectedOne) {
    server->loadSink({"desk", "Desk Speakers"});
    server->loadSink({"desk", "Desk Speakers"});
    std::vector<std::string> serials;
    std::istringstream lines(server->pactl({"list", "short", "sinks"}).output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\tdesk\t") != std::string::npos) serials.push_back(line.substr(0, line.find('\t')));
    }
    ASSERT_EQ(serials.size(), 2u);
    for (const std::string& chosen : {serials[1], serials[0]}) {
        PipeWireOutputStream stream;
        Tone tone;
        stream.selectDevice(static_cast<uint32_t>(std::stoul(chosen)));
        stream.start(&Tone::render, &tone);
        for (const std::string& other : serials) {
            if (other == chosen) {
                EXPECT_GT(playedPeak(*server, other), 0.4f) << "chosen " << chosen;
            } else {
                EXPECT_EQ(playedPeak(*server, other), 0.0f) << "chosen " << chosen;
            }
        }
    }
}

TEST_F(PipeWireStreamTest, NodeUnloadedWhilePlayingStopsTheStreamAndTellsTheListener) {
    PipeWireDeviceSystem devices;
    devices.setChangeListener([&](AudioSystemChange change) { log.record(change); });
    PipeWireOutputStream stream;
    Tone tone;
    stream.selectDevice(serial("headphones"));
    stream.start(&Tone::render, &tone);
    server->unloadSink("headphones");
    EXPECT_TRUE(log.waitFor(AudioSystemChange::devices));
    for (int i = 0; i < 300 && stream.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stream.running());
    // The stream never moves on its own: the other node stays silent until the host re-routes.
    EXPECT_EQ(playedPeak(*server, "builtin_out"), 0.0f);
    // Nor does a node of the same name coming back bring it back: re-routing is the host's, with a
    // new start.
    server->loadSink({"headphones", "Headphones"});
    expectStaysStoppedUntilStarted(stream, devices, tone);
}

TEST_F(PipeWireStreamTest, StopsWithTheServerAndPlaysAgainWhenStartedOnceItIsBack) {
    PipeWireDeviceSystem devices;
    devices.setChangeListener([&](AudioSystemChange change) { log.record(change); });
    PipeWireOutputStream stream;
    Tone tone;
    stream.selectDevice(serial("headphones"));
    stream.start(&Tone::render, &tone);
    server->kill();
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverLost));
    EXPECT_FALSE(stream.running());
    EXPECT_THROW(stream.selectDevice(0), PianoHostError);  // fails at once, never hangs
    server->restart();
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverBack, pipewireReconnectMaxDelay + std::chrono::seconds(3)));
    // Back only when the host starts it again, on the node it selects (the restarted server's).
    expectStaysStoppedUntilStarted(stream, devices, tone);
}

TEST_F(PipeWireStreamTest, StopAndDestructionWaitOutEveryProcessCallWhileTheGraphRuns) {
    // Streams stopped or destroyed at every point of their process calls (the render sleeps in some,
    // so that stops land inside them as well as between them): afterwards nothing calls the render
    // function and nothing touches the stream, its buffers or the destroyed object (which the
    // sanitizer builds check).
    Tone tone;
    for (int round = 0; round < 40; ++round) {
        auto stream = std::make_unique<PipeWireOutputStream>("64/48000");
        stream->selectDevice(serial(round % 2 == 0 ? "builtin_out" : "headphones"));
        stream->start(
            [](void* context, float* interleaved, uint32_t frames, const RenderTiming& timing) noexcept {
                Tone::render(context, interleaved, frames, timing);
                if (static_cast<Tone*>(context)->calls.load() % 3 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(700));
            },
            &tone);
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 7) + 100));
        if (round % 2 == 0) stream->stop();
        stream.reset();
        const size_t calls = tone.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(tone.calls.load(), calls) << "round " << round;
    }
    EXPECT_GT(tone.calls.load(), 40u);
}

/// Clicks every 4800 frames of the output's timeline (its own frames moved by the discontinuities the
/// stream reports), each of its own height so that the recording tells which one it is; a few calls
/// overrun their cycle by more than two cycles, midway between two clicks.
struct TimelineClicks {
    static constexpr int64_t spacing = 4800;
    static constexpr int overruns = 3;
    int64_t timeline = 0;
    int overrunsDone = 0;
    int64_t overrunAt[overruns] = {};      // the timeline frame of each overrunning call
    int64_t reportedAfter[overruns] = {};  // the discontinuity the call after it reported
    std::atomic<bool> finished{false};
    bool reportNext = false;

    static float height(int64_t click) { return 0.25f + 0.005f * static_cast<float>(click % 128); }

    static void render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming& timing) noexcept {
        auto* self = static_cast<TimelineClicks*>(context);
        self->timeline += timing.discontinuityFrames;
        if (self->reportNext) {
            self->reportedAfter[self->overrunsDone - 1] = timing.discontinuityFrames;
            self->reportNext = false;
            if (self->overrunsDone == overruns) self->finished.store(true, std::memory_order_release);
        }
        for (uint32_t i = 0; i < frameCount; ++i) {
            const int64_t frame = self->timeline + i;
            const float sample = frame > 0 && frame % spacing == 0 ? height(frame / spacing) : 0.0f;
            interleaved[2 * i] = sample;
            interleaved[2 * i + 1] = sample;
        }
        // After two seconds, every 1.5 s: a call that takes 9 ms, over three cycles of 128 frames.
        const int64_t next = 96000 + self->overrunsDone * 72000 + spacing / 2;
        if (self->overrunsDone < overruns && next < self->timeline + frameCount) {
            self->overrunAt[self->overrunsDone++] = self->timeline;
            self->reportNext = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(9));
        }
        self->timeline += frameCount;
    }
};

TEST_F(PipeWireStreamTest, CyclesMissedByAnOverrunningCallAreReportedAndPlayedOnTheOutputsTimeline) {
    PipeWireOutputStream stream("128/48000");
    TimelineClicks clicks;
    stream.selectDevice(serial("builtin_out"));
    auto recording = server->record("builtin_out");
    ASSERT_TRUE(recording->waitForFrames(2400, 10));
    stream.start(&TimelineClicks::render, &clicks);
    for (int i = 0; i < 1000 && !clicks.finished.load(std::memory_order_acquire); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stream.stop();
    recording->stop();
    ASSERT_TRUE(clicks.finished.load());
    EXPECT_EQ(stream.lastQuantum(), 128u);

    // Where each click landed in the recording, known by its height.
    const std::vector<float> samples = recording->samples();
    std::map<int64_t, int64_t> recordedAt;
    int64_t click = 0;
    for (size_t frame = 0; 2 * frame < samples.size(); ++frame) {
        if (samples[2 * frame] < 0.2f) continue;
        const auto code = std::lround((samples[2 * frame] - 0.25f) / 0.005f);
        while (click % 128 != code) ++click;
        recordedAt[click] = static_cast<int64_t>(frame);
    }
    // Each overrun made the graph run cycles without the stream: the next call says so. The clicks on
    // either side of it are as far apart on the sink as on the timeline, not the missed cycles more
    // (unless the recording itself lost a cycle there, which a loaded machine may cause now and then).
    int kept = 0;
    for (int i = 0; i < TimelineClicks::overruns; ++i) {
        EXPECT_GE(clicks.reportedAfter[i], 2 * 128) << "overrun " << i;
        EXPECT_EQ(clicks.reportedAfter[i] % 128, 0) << "overrun " << i;
        const int64_t before = clicks.overrunAt[i] / TimelineClicks::spacing;
        ASSERT_TRUE(recordedAt.count(before) && recordedAt.count(before + 1)) << "overrun " << i;
        const int64_t apart = recordedAt[before + 1] - recordedAt[before];
        if (apart == TimelineClicks::spacing) ++kept;
    }
    EXPECT_GE(kept, TimelineClicks::overruns - 1);
}

/// Renders silence too slowly for the graph: every call overruns its cycle.
void lateRender(void*, float* interleaved, uint32_t frameCount, const RenderTiming&) noexcept {
    std::fill(interleaved, interleaved + 2 * frameCount, 0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

TEST_F(PipeWireStreamTest, XrunsAreCountedAndReportedAtMostOncePerSecond) {
    PipeWireOutputStream stream;
    stream.selectDevice(serial("headphones"));
    ::testing::internal::CaptureStderr();
    stream.start(&lateRender, nullptr);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stream.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the last report
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(stream.xrunCounts().late, 10u);
    EXPECT_EQ(stream.underflows(),
              stream.xrunCounts().late + stream.xrunCounts().missed + stream.xrunCounts().noBuffer);
    size_t lines = 0;
    for (size_t at = errors.find("audio underruns: "); at != std::string::npos;
         at = errors.find("audio underruns: ", at + 1)) {
        ++lines;
        EXPECT_NE(errors.find(" in the last second\n", at), std::string::npos);
    }
    EXPECT_GE(lines, 2u) << errors;
    EXPECT_LE(lines, static_cast<size_t>(seconds + 1.5) + 2) << errors;
}

TEST(PipeWireStreamWithoutServer, StartFailsWithTheNoOutputText) {
    ::setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/quillora-no-server", 1);
    {
        PipeWireOutputStream stream;
        Tone tone;
        try {
            stream.start(&Tone::render, &tone);
            FAIL() << "started without a server";
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
            EXPECT_EQ(error.errorDescription(), "AVAudioEngine has no output Audio Unit");
        }
        EXPECT_FALSE(stream.running());
    }
    PipeWireConnection::shutdown();
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
}

TEST(PipeWireNodeLatency, TheEnvironmentSetsItWhenValid) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {nullptr, "128/48000"}, {"", "128/48000"},          {"64", "64/48000"},    {"256/44100", "256/44100"},
        {"0", "128/48000"},     {"-64", "128/48000"},       {"64/0", "128/48000"}, {"64/", "128/48000"},
        {"fast", "128/48000"},  {"64/48000x", "128/48000"}, {"64 ", "128/48000"},
    };
    for (const auto& [value, latency] : cases) {
        if (value == nullptr) {
            ::unsetenv("QUILLORA_PIPEWIRE_LATENCY");
        } else {
            ::setenv("QUILLORA_PIPEWIRE_LATENCY", value, 1);
        }
        EXPECT_EQ(pipewireNodeLatency(), latency) << (value ? value : "unset");
    }
    ::unsetenv("QUILLORA_PIPEWIRE_LATENCY");
}

}  // namespace
}  // namespace quillora::testing
