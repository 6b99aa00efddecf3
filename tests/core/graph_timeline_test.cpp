// Where a graph-driven stream's blocks sit on the output's timeline: cycles the graph ran without the
// stream, calls that read the next cycle's position, quantum changes, streams resampled to another
// rate, positions that start a new timeline, and positions that cannot be used.
#include "core/graph_timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quillora {
namespace {

constexpr int64_t nanosecondsOf(double frames) {
    return static_cast<int64_t>(frames * 1e9 / 48000);
}

/// A cycle of a 48 kHz graph that began `ticks` ticks after the first, at the moment those ticks took.
constexpr GraphPosition at48k(uint64_t ticks) {
    return GraphPosition{ticks, 1, 48000, nanosecondsOf(static_cast<double>(ticks)) + 1'000'000'000};
}
/// The same position, read at another moment (`frames` of 48 kHz after the first cycle).
constexpr GraphPosition at48k(uint64_t ticks, double frames) {
    return GraphPosition{ticks, 1, 48000, nanosecondsOf(frames) + 1'000'000'000};
}

struct Block {
    uint64_t ticks;
    uint32_t frames;
    int64_t expected;
    /// When the cycle began, in frames at 48 kHz; below 0: when its ticks say.
    double at = -1;
    bool newTimeline = false;
};

TEST(GraphTimeline, EachBlockStartsWhereTheGraphPutsItOnTheTimeline) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
    };
    const std::vector<Case> cases = {
        {"cycle after cycle", {{1000, 128, 0}, {1128, 128, 0}, {1256, 128, 0}, {1384, 128, 0}}},
        // The previous call overran two cycles: the output played them without the stream.
        {"two cycles missed", {{0, 128, 0}, {128, 128, 0}, {640, 128, 384}, {768, 128, 0}}},
        {"one cycle missed, twice", {{0, 256, 0}, {512, 256, 256}, {768, 256, 0}, {1280, 256, 256}}},
        // A call that ran late read the next cycle's position; the next call reads it again: its block
        // goes back over the one placed ahead, and then every block is on the timeline again.
        {"a cycle read ahead", {{0, 128, 0}, {128, 128, 0}, {384, 128, 128}, {384, 128, -128}, {512, 128, 0}}},
        // A stall and the catching up after it, as seen on a loaded machine.
        {"a stall",
         {{0, 128, 0}, {1024, 128, 896}, {1024, 128, -128}, {1280, 128, 128}, {1280, 128, -128}, {1408, 128, 0}}},
        // The graph moves on by the length of the cycle that ended, whatever the next one's length.
        {"quantum changes", {{0, 1024, 0}, {1024, 128, 0}, {1152, 64, 0}, {1216, 256, 0}, {1472, 256, 0}}},
        // Missed cycles take their time: a second's stall is a second of cycles, as the clock says.
        {"a stall of a second", {{0, 256, 0}, {256, 256, 0}, {48512, 256, 48000}, {48768, 256, 0}}},
        // The graph's driver changed: its position counts from the new driver's start, an hour on (as
        // seen), or back, while one cycle passed. Nothing the output played explains it: a new
        // timeline, and the blocks after it follow on from there.
        {"a jump of an hour",
         {{1000, 256, 0}, {1256, 256, 0}, {1256 + 172'800'000, 256, 0, 1512, true}, {1512 + 172'800'000, 256, 0, 1768}}},
        {"a jump of a few cycles more than passed",
         {{0, 128, 0}, {128, 128, 0}, {128 + 128 * 6, 128, 0, 256, true}, {128 * 8, 128, 0, 384}}},
        {"a position going back", {{5000, 128, 0, 0}, {4000, 128, 0, 128, true}, {4128, 128, 0, 256}}},
        {"a position starting over",
         {{uint64_t{1} << 40, 128, 0, 0}, {0, 128, 0, 128, true}, {128, 128, 0, 256}, {384, 128, 128, 512}}},
        // Within half a cycle of the time: cycles missed, however the moments of the calls scatter.
        {"missed cycles read late", {{0, 128, 0}, {128, 128, 0}, {640, 128, 384, 700}, {768, 128, 0, 790}}},
        // A graph's timer runs the first cycle after a quantum change at the old period (as PipeWire's
        // does): 1024 frames in the time of 256, and at the return 256 in the time of 1024. The
        // output's timeline follows the time, so that every frame plays at the moment it was due.
        {"a quantum change timed at the old period",
         {{0, 256, 0},
          {256, 256, 0},
          {512, 1024, 0},
          {1536, 1024, -768, 768},
          {2560, 1024, 0, 1792},
          {3584, 256, 0, 2816},
          {3840, 256, 768, 3840},
          {4096, 256, 0, 4096}}},
    };
    for (const auto& testCase : cases) {
        GraphTimeline timeline;
        for (size_t i = 0; i < testCase.blocks.size(); ++i) {
            const Block& block = testCase.blocks[i];
            const GraphBlock placed = timeline.blockAt(
                block.at < 0 ? at48k(block.ticks) : at48k(block.ticks, block.at), 48000, block.frames);
            EXPECT_EQ(placed.discontinuityFrames, block.expected) << testCase.name << ", block " << i;
            EXPECT_EQ(placed.newTimeline, block.newTimeline) << testCase.name << ", block " << i;
        }
    }
}

TEST(GraphTimeline, WithoutTheMomentsOfTheCyclesAJumpBeyondTheClocksRestartGapIsANewTimeline) {
    GraphTimeline timeline;
    auto untimed = [](uint64_t ticks) { return GraphPosition{ticks, 1, 48000, 0}; };
    EXPECT_FALSE(timeline.blockAt(untimed(0), 48000, 128).newTimeline);
    // 200 ms of cycles missed, less than the 250 ms after which the frame clock starts a new line.
    const GraphBlock missed = timeline.blockAt(untimed(128 + 9600), 48000, 128);
    EXPECT_EQ(missed.discontinuityFrames, 9600);
    EXPECT_FALSE(missed.newTimeline);
    const GraphBlock jumped = timeline.blockAt(untimed(128 + 9600 + 128 + 12001), 48000, 128);
    EXPECT_EQ(jumped.discontinuityFrames, 0);
    EXPECT_TRUE(jumped.newTimeline);
}

TEST(GraphTimeline, PlacesEveryBlockOfARandomRunAtItsCycleOnTheGraph) {
    // Blocks of 64 to 1024 frames, some cycles without a call, some calls reading the next cycle
    // early: the blocks' starts, moved by the differences, are the graph's positions less the first.
    GraphTimeline timeline;
    uint64_t random = 99;
    auto next = [&random](uint64_t bound) {
        random = random * 6364136223846793005ULL + 1442695040888963407ULL;
        return (random >> 33) % bound;
    };
    const uint64_t first = 123456;
    uint64_t cycleStart = first;
    int64_t position = 0;
    for (int i = 0; i < 5000; ++i) {
        const uint32_t frames = 64u << next(5);
        const uint64_t skip = next(10) == 0 ? (next(4) + 1) * frames : 0;
        cycleStart += skip;
        if (next(20) == 0) {
            // This call reads the next cycle's position; the next call (that cycle's) reads it again.
            const uint64_t ahead = cycleStart + frames;
            position += timeline.blockAt(at48k(ahead), 48000, frames).discontinuityFrames;
            ASSERT_EQ(position, static_cast<int64_t>(ahead - first)) << i;
            position += frames;
            cycleStart = ahead;
        }
        position += timeline.blockAt(at48k(cycleStart), 48000, frames).discontinuityFrames;
        ASSERT_EQ(position, static_cast<int64_t>(cycleStart - first)) << i;
        position += frames;
        cycleStart += frames;
    }
}

TEST(GraphTimeline, AStreamAtAnotherRateThanTheGraphCountsOnlyWholeCyclesAsMissed) {
    // A 44.1 kHz stream in a 48 kHz graph: 117 or 118 frames a cycle of 128 ticks; rounding is no gap.
    GraphTimeline timeline;
    uint64_t ticks = 0;
    double owed = 0;
    for (int i = 0; i < 1000; ++i) {
        owed += 128 * 44100.0 / 48000.0;
        const auto frames = static_cast<uint32_t>(owed);
        owed -= frames;
        const bool skip = i % 100 == 50;
        if (skip) ticks += 256;
        const int64_t difference = timeline.blockAt(at48k(ticks), 44100, frames).discontinuityFrames;
        if (skip) {
            EXPECT_NEAR(static_cast<double>(difference), 256 * 44100.0 / 48000.0, 1.0) << i;
        } else {
            EXPECT_EQ(difference, 0) << i;
        }
        ticks += 128;
    }
}

TEST(GraphTimeline, AnUnknownPositionOrRestartBeginsAfresh) {
    GraphTimeline timeline;
    EXPECT_EQ(timeline.blockAt(at48k(0), 48000, 128).discontinuityFrames, 0);
    EXPECT_EQ(timeline.blockAt(at48k(128), 48000, 128).discontinuityFrames, 0);
    // No tick rate: nothing can be said, and the next known position starts afresh.
    EXPECT_EQ(timeline.blockAt(GraphPosition{1000, 0, 0, 1}, 48000, 128).discontinuityFrames, 0);
    EXPECT_EQ(timeline.blockAt(at48k(5000), 48000, 128).discontinuityFrames, 0);
    EXPECT_EQ(timeline.blockAt(at48k(5512), 48000, 128).discontinuityFrames, 384);
    // A stream rate that reads 0 or is not a number.
    EXPECT_EQ(timeline.blockAt(at48k(9000), 0, 128).discontinuityFrames, 0);
    EXPECT_EQ(timeline.blockAt(at48k(9999), 48000, 128).discontinuityFrames, 0);
    EXPECT_EQ(timeline.blockAt(at48k(20000), std::numeric_limits<double>::quiet_NaN(), 128).discontinuityFrames, 0);
    EXPECT_EQ(timeline.blockAt(at48k(20000), 48000, 128).discontinuityFrames, 0);
    // A new stream.
    timeline.restart();
    EXPECT_EQ(timeline.blockAt(at48k(0), 48000, 128).discontinuityFrames, 0);
    EXPECT_EQ(timeline.blockAt(at48k(384), 48000, 128).discontinuityFrames, 256);
}

}  // namespace
}  // namespace quillora
