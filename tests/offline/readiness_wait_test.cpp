/*
 * Exercises waitUntilReady, which plays probe notes in repeated sweeps until enough have sounded
 * twice, and captureBaselineBlocks, which first records what the reset instrument gives without a
 * note. WaitRig ties a scripted instrument to a manual clock, so sweeps and the 400 ms pauses
 * between them take no real time. The tests compare the outcome, the diagnostic lines and the
 * logged calls. Those that fail chosen calls count on a fixed order: calls 0-3 are two baseline
 * captures of two blocks, then each probe takes two blocks and one release call.
 */
#include "offline/readiness_wait.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "offline_test_support.hpp"

namespace quillora::testing {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the engine goes before the log and the clock that its
// instrument was built with. The line callback captures this, so a rig must stay where it is while
// wait() runs.
struct WaitRig {
    ManualClock clock;
    std::shared_ptr<TestInstrumentLog> log = std::make_shared<TestInstrumentLog>();
    std::vector<std::string> lines;
    std::unique_ptr<OfflineEngine> engine;

    explicit WaitRig(TestInstrumentConfig config) {
        // A reader given by the test wins. This has to happen before config is moved into the
        // instrument on the next line.
        if (!config.now) config.now = clock.reader();
        engine = makeOfflineEngine(makeTestInstrument(std::move(config), log), 48000.0);
    }
    ReadinessOutcome wait(std::vector<MidiProbeNote> probes, double timeout) {
        return waitUntilReady(*engine, probes, timeout, clock.clock(),
                              [this](std::string_view line) { lines.emplace_back(line); });
    }
};

TestInstrumentConfig streaming() {
    TestInstrumentConfig config;
    config.sound = TestSound::sustained;
    return config;
}

// The default levels belong to an instrument whose baseline captures agree exactly: the floor is
// 0, and the threshold stays at 0.0001 instead of dropping to four times 0. The elapsed time is in
// whole seconds, rounded: 0.4 s prints as 0s and 0.8 s as 1s.
std::string sweep(const std::string& counts, const std::string& elapsed,
                  const std::string& levels = "threshold=0.000100 nondetFloor=0.000000") {
    return "QUILLORA_PROBE_SWEEP " + counts + " " + levels + " elapsed=" + elapsed + "\n";
}

TEST(ReadinessWait, SweepsUntilLateLoadingSamplesSoundTwice) {
    TestInstrumentConfig config = streaming();
    ManualClock clock;
    config.now = clock.reader();
    config.loadedAt = clock.now() + 1s;
    WaitRig rig(config);
    // The instrument loads by the local clock while wait() times its sweeps by rig.clock, so both
    // must show the same time. Otherwise the samples would not appear between the sweeps at 0.8 s
    // and 1.2 s.
    rig.clock = clock;
    const ReadinessOutcome outcome = rig.wait({{60, 100}, {64, 80}}, 30);
    EXPECT_EQ(outcome, (ReadinessOutcome{true, 2, {}}));
    // Sweeps run at 0, 0.4, 0.8, 1.2 and 1.6 s. The samples load at 1 s, so sweep 4 is the first
    // to hear them and sweep 5 verifies them: a note counts only after sounding in two sweeps.
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             sweep("n=1 sounded=0/2 verified=0 starved=0 quiet=2", "0s"),
                             sweep("n=2 sounded=0/2 verified=0 starved=0 quiet=2", "0s"),
                             sweep("n=3 sounded=0/2 verified=0 starved=0 quiet=2", "1s"),
                             sweep("n=4 sounded=2/2 verified=0 starved=0 quiet=0", "1s"),
                             sweep("n=5 sounded=2/2 verified=2 starved=0 quiet=0", "2s"),
                         }));
    // Two baseline resets, one per probe and sweep, and the reset that hands the instrument back.
    EXPECT_EQ(rig.log->resets, 2u + 5 * 2 + 1);
    // Probes were played as channel-1 note-ons with their own velocity, each followed by its note-off.
    ASSERT_EQ(rig.log->midi.size(), 5u * 2 * 2);
    EXPECT_EQ(rig.log->midi[0].bytes, (std::vector<uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(rig.log->midi[0].sampleTime, eventSampleTimeImmediate);
    EXPECT_EQ(rig.log->midi[1].bytes, (std::vector<uint8_t>{0x80, 60, 0}));
    EXPECT_EQ(rig.log->midi[2].bytes, (std::vector<uint8_t>{0x90, 64, 80}));
}

TEST(ReadinessWait, EmptyProbeListProbesMiddleC) {
    WaitRig rig(streaming());
    EXPECT_EQ(rig.wait({}, 30), (ReadinessOutcome{true, 1, {}}));
    // An instrument that is loaded from the start still needs two sweeps, since one audible sweep
    // verifies nothing.
    ASSERT_EQ(rig.lines.size(), 2u);
    EXPECT_EQ(rig.lines[1], sweep("n=2 sounded=1/1 verified=1 starved=0 quiet=0", "0s"));
    EXPECT_EQ(rig.log->midi[0].bytes, (std::vector<uint8_t>{0x90, 60, 100}));
}

TEST(ReadinessWait, SettlesWithAQuietNoteOnceNineInTenAreVerified) {
    TestInstrumentConfig config = streaming();
    config.neverLoads = {21};
    WaitRig rig(config);
    std::vector<MidiProbeNote> probes{{21, 12}};
    for (uint8_t pitch = 60; pitch < 69; ++pitch) probes.push_back({pitch, 64});
    const ReadinessOutcome outcome = rig.wait(probes, 30);
    // Nine of ten verified is enough, and the silent probe is returned with its own velocity so
    // the caller can name it.
    EXPECT_EQ(outcome, (ReadinessOutcome{true, 9, {{21, 12}}}));
    // The nine notes are verified by sweep 2, yet the wait goes on to sweep 4, which gives the
    // quiet note two more chances.
    ASSERT_EQ(rig.lines.size(), 4u);
    EXPECT_EQ(rig.lines[3], sweep("n=4 sounded=9/10 verified=9 starved=0 quiet=1", "1s"));
}

TEST(ReadinessWait, TimesOutWithTheVerifiedCountOfTheLastCompleteSweep) {
    TestInstrumentConfig config = streaming();
    config.neverLoads = {62};
    WaitRig rig(config);
    const ReadinessOutcome outcome = rig.wait({{60, 100}, {62, 100}}, 2.0);
    // One of two is below nine in ten, so only the deadline ends this wait. The list of quiet
    // notes stays empty on a timeout, although pitch 62 never sounded.
    EXPECT_EQ(outcome, (ReadinessOutcome{false, 1, {}}));
    EXPECT_EQ(rig.lines.size(), 5u);  // sweeps at 0, 0.4, 0.8, 1.2 and 1.6 s; the deadline falls in the pause
    EXPECT_EQ(rig.lines.back(), sweep("n=5 sounded=1/2 verified=1 starved=0 quiet=1", "2s"));
}

TEST(ReadinessWait, NoTimeLeftMeansNoRenderCall) {
    // NaN compares false with everything, so a plain test for timeout <= 0 would let it through.
    // It has to count as no time left, before even the baseline is rendered.
    for (double timeout : {0.0, -5.0, std::nan("")}) {
        WaitRig rig(streaming());
        EXPECT_EQ(rig.wait({{60, 100}}, timeout), (ReadinessOutcome{false, 0, {}}));
        EXPECT_EQ(rig.log->renderCalls, 0u) << "timeout " << timeout;
        EXPECT_TRUE(rig.lines.empty());
    }
}

TEST(ReadinessWait, AnInstrumentThatNeverRendersNeverCompletesABaseline) {
    TestInstrumentConfig config;
    config.status = [](uint64_t) { return renderStatus::cannotDoInCurrentContext; };
    WaitRig rig(config);
    EXPECT_EQ(rig.wait({{60, 100}}, 1.0), (ReadinessOutcome{false, 0, {}}));
    // A capture gives up after 16 calls without its two blocks, and the second capture is not
    // tried then; otherwise each attempt would cost 32 calls.
    EXPECT_EQ(rig.log->renderCalls, 3u * 16);  // attempts at 0, 0.4 and 0.8 s, 16 calls each
    // The pause is not cut short at the deadline: the third one runs from 0.8 to 1.2 s, past the
    // timeout of 1 s.
    EXPECT_EQ(rig.clock.slept(), 3 * 400ms);
    EXPECT_TRUE(rig.lines.empty());
}

TEST(ReadinessWait, RunsOnTheRealSteadyClockByDefault) {
    auto log = std::make_shared<TestInstrumentLog>();
    auto engine = makeOfflineEngine(makeAlwaysStallingInstrument(log), 48000.0);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<MidiProbeNote> probes{{60, 100}};
    EXPECT_EQ(waitUntilReady(*engine, probes, 0.5, RenderClock::steady(), [](std::string_view) {}),
              (ReadinessOutcome{false, 0, {}}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // Attempts start at 0 and 0.4 s; the pause after the second passes the 0.5 s deadline.
    EXPECT_EQ(log->renderCalls, 2u * 16);
}

TEST(ReadinessWait, ThresholdIsFourTimesTheMeasuredNondeterminism) {
    TestInstrumentConfig config = streaming();
    config.nondeterminism = 0.01f;
    // Pitch 60 differs from silence by 0.02 to 0.03 (below 0.04), pitch 62 by 0.05 to 0.07.
    config.noteLevel = [](uint8_t pitch, uint8_t) { return pitch == 60 ? 0.02f : 0.06f; };
    WaitRig rig(config);
    // The timeout is shorter than one pause, so exactly one sweep runs. Pitch 62 sounds in it but
    // cannot be verified.
    EXPECT_EQ(rig.wait({{60, 100}, {62, 100}}, 0.3), (ReadinessOutcome{false, 0, {}}));
    EXPECT_EQ(rig.lines, (std::vector<std::string>{sweep("n=1 sounded=1/2 verified=0 starved=0 quiet=1", "0s",
                                                         "threshold=0.040000 nondetFloor=0.010000")}));
}

TEST(ReadinessWait, ProbesWithoutTwoBlocksWithinSixteenCallsAreStarved) {
    TestInstrumentConfig config;
    config.sound = TestSound::silent;
    // Calls 0-3: the two baseline captures. Probe 1: calls 4-18 fail, its first block comes on its 16th call.
    // Release call 20. Probe 2: first block on call 21, then calls 22-36 fail.
    config.status = [](uint64_t call) {
        if (call >= 4 && call <= 18) return renderStatus::cannotDoInCurrentContext;
        if (call >= 22 && call <= 36) return renderStatus::insufficientDataFromInputNode;
        return renderStatus::success;
    };
    WaitRig rig(config);
    EXPECT_EQ(rig.wait({{60, 100}, {62, 100}}, 0.3), (ReadinessOutcome{false, 0, {}}));
    // 4 baseline calls, then 16 calls and a release for each of two probes: 4 + 17 + 17 = 38. The
    // sixteenth call is still used, and the release call does not count towards the limit.
    EXPECT_EQ(rig.log->renderCalls, 38u);
    // A starved probe is not also counted as quiet: too few blocks say nothing about whether the
    // note sounds.
    EXPECT_EQ(rig.lines, (std::vector<std::string>{sweep("n=1 sounded=0/2 verified=0 starved=2 quiet=0", "0s")}));
}

TEST(ReadinessWait, RenderErrorsEndTheWait) {
    struct Case {
        uint64_t failingCall;
        int32_t status;
        const char* message;
    };
    // Calls 0 and 1 fall in the first baseline capture, calls 4 and 5 in the first probe, so both
    // phases must throw on either kind of status.
    for (const Case& c : {Case{0, renderStatus::error, "The Audio Unit returned an offline-render error"},
                          Case{1, 3, "Unknown offline-render status"},
                          Case{5, renderStatus::error, "The Audio Unit returned an offline-render error"},
                          Case{4, -10875, "Unknown offline-render status"}}) {
        TestInstrumentConfig config = streaming();
        config.status = [c](uint64_t call) { return call == c.failingCall ? c.status : renderStatus::success; };
        WaitRig rig(config);
        try {
            rig.wait({{60, 100}}, 30);
            ADD_FAILURE() << "call " << c.failingCall << " status " << c.status << " did not fail";
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.errorDescription(), c.message);
        }
    }
    // The release call after a note-off tolerates everything but -1.
    TestInstrumentConfig config = streaming();
    // Call 6 follows four baseline and two probe blocks, so it is the release. The same status 3
    // ends the wait when a capture gets it.
    config.status = [](uint64_t call) { return call == 6 ? int32_t{3} : renderStatus::success; };
    WaitRig rig(config);
    EXPECT_EQ(rig.wait({{60, 100}}, 30), (ReadinessOutcome{true, 1, {}}));
}

TEST(ReadinessWait, BaselineCaptureNeedsTwoBlocksFromAResetInstrument) {
    TestInstrumentConfig config;
    // Blocks come on calls 7 and 15 of the first capture, and only on call 20 of the second.
    config.status = [](uint64_t call) {
        return call == 7 || call == 15 || call == 20 ? renderStatus::success : renderStatus::cannotDoInCurrentContext;
    };
    auto log = std::make_shared<TestInstrumentLog>();
    auto engine = makeOfflineEngine(makeTestInstrument(config, log), 48000.0);
    RenderBuffer buffer;
    // Calls 0-15 belong to this capture. Its second block arrives on the very last call allowed,
    // and failed calls between blocks do not discard the first.
    const auto blocks = captureBaselineBlocks(*engine, buffer);
    ASSERT_TRUE(blocks.has_value());
    // Both channels of one 4096-frame block, one after the other.
    EXPECT_EQ(blocks->first.size(), 2u * 4096);
    EXPECT_EQ(blocks->second.size(), 2u * 4096);
    EXPECT_EQ(log->renderCalls, 16u);
    EXPECT_EQ(log->resets, 1u);
    EXPECT_FALSE(captureBaselineBlocks(*engine, buffer).has_value()) << "one block in 16 calls is not a baseline";
}

}  // namespace
}  // namespace quillora::testing
