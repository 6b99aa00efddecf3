// The output's frame clock against made-up streams: drifting rates, jittery and late requests, blocks
// of varying size, jumps and stalls; and its publication to other threads.
#include "core/output_frame_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace quillora {
namespace {

/// A stream that plays at `rate` x (1 + ppm) frames per second of the steady clock and keeps
/// `bufferFrames` ahead of what it plays: it asks for each block when what it plays reaches the
/// block's end minus the buffer, give or take the request jitter.
struct MadeUpStream {
    double rate = 48000;
    double ppm = 0;
    int64_t bufferFrames = 720;
    int64_t jitterNanoseconds = 2'000'000;
    std::vector<uint32_t> sizes = {192, 1024, 64, 480, 256, 768, 128, 333};
    /// Every `lateEvery`-th request comes `lateNanoseconds` late (a busy machine).
    size_t lateEvery = 0;
    int64_t lateNanoseconds = 12'000'000;

    int64_t frames = 0;
    size_t calls = 0;
    uint64_t random = 12345;

    double framesPerSecond() const { return rate * (1 + ppm * 1e-6); }
    /// When the stream has played `frame` frames.
    int64_t timeOf(int64_t frame) const {
        return static_cast<int64_t>(static_cast<double>(frame) * 1e9 / framesPerSecond());
    }
    /// The frames given to the stream at `nanoseconds`, without jitter: what the clock should say.
    double truth(int64_t nanoseconds) const {
        return static_cast<double>(nanoseconds) * 1e-9 * framesPerSecond() + static_cast<double>(bufferFrames);
    }
    int64_t uniformJitter() {
        random = random * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(random >> 11) / 9007199254740992.0;  // [0, 1)
        return static_cast<int64_t>((2 * unit - 1) * static_cast<double>(jitterNanoseconds));
    }
    /// One request: (time, frames given once answered).
    std::pair<int64_t, int64_t> next() {
        const uint32_t size = sizes[calls % sizes.size()];
        frames += size;
        int64_t time = timeOf(frames - bufferFrames) + uniformJitter();
        if (lateEvery != 0 && calls % lateEvery == lateEvery - 1) time += lateNanoseconds;
        ++calls;
        return {time, frames};
    }
};

/// The largest distance, in frames, between the clock's line and the truth at the requests of
/// `seconds` more of the stream.
double worstError(OutputFrameClock& clock, MadeUpStream& stream, double seconds) {
    double worst = 0;
    const int64_t until = stream.frames + static_cast<int64_t>(seconds * stream.rate);
    while (stream.frames < until) {
        const auto [time, frames] = stream.next();
        clock.observe(time, frames);
        const FrameMapping& line = clock.mapping();
        worst = std::max(worst, std::fabs(static_cast<double>(line.frameAt(time)) - stream.truth(time)));
    }
    return worst;
}

TEST(OutputFrameClock, FollowsDriftingClocksWithinAFractionOfAMillisecondDespiteJitteryVariedRequests) {
    struct Case {
        double ppm;
        int64_t jitterNanoseconds;
        size_t lateEvery;
    };
    for (const Case c : {Case{0, 2'000'000, 0}, Case{200, 2'000'000, 0}, Case{-300, 2'000'000, 0},
                         Case{200, 4'000'000, 0}, Case{200, 2'000'000, 50}}) {
        MadeUpStream stream;
        stream.ppm = c.ppm;
        stream.jitterNanoseconds = c.jitterNanoseconds;
        stream.lateEvery = c.lateEvery;
        OutputFrameClock clock(48000);
        EXPECT_FALSE(clock.mapping().valid());
        worstError(clock, stream, 10);  // settling
        const double worst = worstError(clock, stream, 60);
        // A millisecond is 48 frames; the requests themselves scatter by up to 2 or 4 ms (96 or 192 frames).
        EXPECT_LT(worst, c.jitterNanoseconds > 2'000'000 ? 72.0 : 48.0)
            << c.ppm << " ppm, jitter " << c.jitterNanoseconds << ", late every " << c.lateEvery;
        EXPECT_EQ(clock.restarts(), 1u) << "no restart on jitter or a late request";
    }
}

TEST(OutputFrameClock, FramesOfTwentySecondsAtTwoHundredPpmAreTimedByTheOutputNotTheSteadyClock) {
    MadeUpStream stream;
    stream.ppm = 200;
    OutputFrameClock clock(48000);
    worstError(clock, stream, 10);
    // The line maps the moment 20 s of output frames have played to within half a millisecond: 4 ms
    // sooner than 20 s of the steady clock.
    const FrameMapping start = clock.mapping();
    worstError(clock, stream, 20);
    const FrameMapping end = clock.mapping();
    const int64_t frame = start.anchorFrame + 20 * 48000;
    const double seconds = static_cast<double>(end.nanosecondsAt(frame) - start.anchorNanoseconds) * 1e-9;
    EXPECT_NEAR((20.0 - seconds) * 1000, 4.0, 0.5);
}

TEST(OutputFrameClock, RestartsAfterAStallOrALastingJumpButNotForOneLateRequest) {
    MadeUpStream stream;
    OutputFrameClock clock(48000);
    worstError(clock, stream, 10);
    ASSERT_EQ(clock.restarts(), 1u);

    // The output lost 50 ms (an underrun): what it plays from now on is 2400 frames later.
    stream.bufferFrames -= 2400;
    worstError(clock, stream, 0.3);
    EXPECT_EQ(clock.restarts(), 2u);
    EXPECT_LT(worstError(clock, stream, 5), 48.0);

    // Requests stop for 5 s (a stalled server), then go on at the same frames.
    const int64_t shift = 5'000'000'000;
    const auto [time, frames] = stream.next();
    clock.observe(time + shift, frames);
    MadeUpStream after = stream;
    for (int i = 0; i < 3; ++i) {
        const auto [t, f] = after.next();
        clock.observe(t + shift, f);
    }
    EXPECT_EQ(clock.restarts(), 3u);
    EXPECT_NEAR(static_cast<double>(clock.mapping().frameAt(after.timeOf(after.frames - after.bufferFrames) + shift)),
                static_cast<double>(after.frames), 200.0);

    // A new stream at another rate: nothing until it has asked twice.
    clock.restart(44100);
    EXPECT_FALSE(clock.mapping().valid());
    clock.observe(1'000'000'000'000, 10'000'000);
    EXPECT_FALSE(clock.mapping().valid());
    clock.observe(1'000'005'000'000, 10'000'220);
    ASSERT_TRUE(clock.mapping().valid());
    EXPECT_DOUBLE_EQ(clock.mapping().nanosecondsPerFrame, 1e9 / 44100);
}

TEST(OutputFrameClock, ALastingStepBetweenTheClipAndTheRestartThresholdIsFollowedAtOnceWithoutOvershoot) {
    // Steps of the requests against the frames (the output's position jumped, or what a request is tied
    // to moved), beyond the 2 ms clip and up to the 15 ms restart threshold, each way. The loop alone
    // would take seconds over them and then overshoot; within two windows the line is on the new
    // position, and stays there.
    for (const double stepMilliseconds : {2.5, 3.0, 5.0, 8.0, 12.0, 14.0, 15.0, -2.5, -5.0, -12.0, -15.0}) {
        MadeUpStream stream;
        stream.ppm = 150;
        stream.jitterNanoseconds = 500'000;
        OutputFrameClock clock(48000);
        worstError(clock, stream, 10);
        ASSERT_EQ(clock.restarts(), 1u);
        // Requests now come later (a positive step) or earlier against the frames they answer.
        stream.bufferFrames -= static_cast<int64_t>(std::llround(stepMilliseconds * 48));
        worstError(clock, stream, 2 * OutputFrameClock::stepWindowNanoseconds * 1e-9 + 0.05);
        // A quarter of a millisecond is 12 frames; the requests scatter by half a millisecond.
        EXPECT_LT(worstError(clock, stream, 10), 12.0) << stepMilliseconds << " ms";
        EXPECT_EQ(clock.restarts(), 2u) << stepMilliseconds << " ms";
    }
}

TEST(OutputFrameClock, AQuantumChangeOfAGraphMovesNothingObservedAtTheCyclesStart) {
    // A graph at 48 kHz with its cycles' starts scattered by 50 us, going from a quantum of 128 to 512
    // and back. Observed at each block's start the line stays on the graph's position; observed at
    // each block's end (which moves on by the block size), the step is followed within two windows.
    for (const bool atStart : {true, false}) {
        OutputFrameClock clock(48000);
        uint64_t random = 777;
        int64_t position = 0;
        double worstSettled = 0;
        for (const auto& [quantum, seconds] : {std::pair{128u, 10.0}, {512u, 5.0}, {128u, 5.0}}) {
            const int64_t until = position + static_cast<int64_t>(seconds * 48000);
            const int64_t settled = position + static_cast<int64_t>(0.6 * 48000);
            while (position < until) {
                random = random * 6364136223846793005ULL + 1442695040888963407ULL;
                const double scatter = (static_cast<double>(random >> 11) / 9007199254740992.0 * 2 - 1) * 50'000;
                const auto time = static_cast<int64_t>(static_cast<double>(position) * 1e9 / 48000 + scatter);
                clock.observe(time, atStart ? position : position + quantum);
                // The start of the cycle asked for at `time`, or its end.
                const double truth = static_cast<double>(position) + (atStart ? 0 : quantum) - scatter * 48000e-9;
                if (position >= settled && clock.restarts() > 0)
                    worstSettled = std::max(worstSettled, std::fabs(clock.mapping().frameAt(time) - truth));
                position += quantum;
            }
        }
        EXPECT_LT(worstSettled, 12.0) << (atStart ? "at the start" : "at the end");
        // At the end: the change and the return are one step each.
        EXPECT_EQ(clock.restarts(), atStart ? 1u : 3u);
    }
}

TEST(OutputFrameClock, ANewTimelineStartsTheLineAtItsFirstRequestWithTheSlopeLearnt) {
    MadeUpStream stream;
    stream.ppm = 300;
    OutputFrameClock clock(48000);
    worstError(clock, stream, 10);
    const auto [time, frames] = stream.next();
    clock.observe(time + 3'000'000, frames + 100'000, true);  // taken in at the next request
    const double slope = clock.mapping().nanosecondsPerFrame;
    const auto [nextTime, nextFrames] = stream.next();
    EXPECT_TRUE(clock.observe(nextTime, nextFrames + 100'000));
    EXPECT_EQ(clock.restarts(), 2u);
    EXPECT_EQ(clock.mapping().anchorNanoseconds, time + 3'000'000);
    EXPECT_EQ(clock.mapping().anchorFrame, frames + 100'000);
    EXPECT_DOUBLE_EQ(clock.mapping().nanosecondsPerFrame, slope);
}

TEST(OutputFrameClock, BlocksOfOneRequestAreOneObservationEndingWithItsLastBlock) {
    OutputFrameClock clock(48000);
    clock.observe(0, 256);
    EXPECT_FALSE(clock.observe(0, 512)) << "the same request";
    EXPECT_TRUE(clock.observe(10'666'667, 1024));
    EXPECT_EQ(clock.mapping().anchorFrame, 512);
    EXPECT_EQ(clock.mapping().anchorNanoseconds, 0);
}

TEST(PublishedFrameMapping, ReadersOnOtherThreadsNeverSeeAHalfWrittenLine) {
    PublishedFrameMapping published;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const FrameMapping line = published.read();
            // Every published line has frame = k, time = 1000 k, slope = k (k = 0 before the first).
            if (line.anchorNanoseconds != 1000 * line.anchorFrame ||
                line.nanosecondsPerFrame != static_cast<double>(line.anchorFrame)) {
                torn.fetch_add(1);
            }
            reads.fetch_add(1);
        }
    });
    for (int64_t k = 1; k <= 200000; ++k) published.publish(FrameMapping{1000 * k, k, static_cast<double>(k)});
    while (reads.load() < 1000) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(published.read().anchorFrame, 200000);
}

}  // namespace
}  // namespace quillora
