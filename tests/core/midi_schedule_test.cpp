// Live MIDI on the frame clock as pure rules: due frames, the render side's ordered set, where messages
// land in a block and how a block is split into render calls an instrument can take.
#include "core/midi_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/stereo_downmix.hpp"

namespace quillora {
namespace {

ScheduledMidi message(int64_t due, uint64_t sequence, uint64_t generation = 0) {
    ScheduledMidi m;
    m.dueFrame = due;
    m.sequence = sequence;
    m.generation = generation;
    m.length = 3;
    m.bytes = {0x90, static_cast<uint8_t>(sequence % 128), 100};
    return m;
}

TEST(MidiSchedule, ADelayCountsFromTheFrameTheReadTimeMapsToPlusTheMargin) {
    const FrameMapping line{1'000'000'000, 48000, 1e9 / 48000};
    // Read 10 ms after the anchor: frame 48480; plus a margin of 144 and the delay.
    EXPECT_EQ(delayedDueFrame(line, 1'010'000'000, 1000, 0, 144), 48480 + 144 + 1000);
    // Messages read at one moment keep the exact distance of their delays.
    EXPECT_EQ(
        delayedDueFrame(line, 1'010'000'000, 4'000'000'000u, 0, 144) - delayedDueFrame(line, 1'010'000'000, 1, 0, 144),
        3'999'999'999);
    // Without a line (no request yet) the read counts as the frames rendered so far.
    EXPECT_EQ(delayedDueFrame(FrameMapping{}, 5, 100, 777, 10), 887);
}

TEST(MidiSchedule, LateMessagesLandOnFrameZeroAndOnTimeOnesOnTheirOwnFrame) {
    EXPECT_EQ(blockOffset(immediateDueFrame, 1000), 0u);
    EXPECT_EQ(blockOffset(999, 1000), 0u);
    EXPECT_EQ(blockOffset(1000, 1000), 0u);
    EXPECT_EQ(blockOffset(1255, 1000), 255u);

    std::vector<BlockMidi> block = {
        {5, message(1005, 9)}, {0, message(immediateDueFrame, 7)}, {0, message(12, 3)}, {5, message(1005, 2)}};
    sortBlockMidi(block);
    std::vector<uint64_t> order;
    for (const auto& placed : block) order.push_back(placed.message.sequence);
    EXPECT_EQ(order, (std::vector<uint64_t>{3, 7, 2, 9})) << "by frame, then in arming order";
}

/// Every run of a block, as (start, end, first, count).
std::vector<std::vector<size_t>> runs(const std::vector<uint32_t>& offsets, uint32_t frames, size_t perRun,
                                      const std::vector<size_t>& parameterChanges = {}) {
    std::vector<BlockMidi> block;
    for (uint32_t offset : offsets) block.push_back({offset, message(offset, block.size())});
    for (size_t index : parameterChanges) {
        block[index].message.parameter = 4;
        block[index].message.length = 0;
    }
    std::vector<std::vector<size_t>> result;
    uint32_t start = 0;
    size_t next = 0;
    while (start < frames || next < block.size()) {
        const MidiRun run = nextMidiRun(block, next, start, frames, perRun);
        for (size_t i = run.firstMessage; i < run.firstMessage + run.messageCount; ++i) {
            // Every message goes into a run that holds its frame (a run of no frames: at its start).
            EXPECT_GE(block[i].offset, run.startFrame);
            if (run.endFrame > run.startFrame) {
                EXPECT_LT(block[i].offset, run.endFrame);
            } else {
                EXPECT_EQ(block[i].offset, run.startFrame);
            }
        }
        EXPECT_LE(run.messageCount, perRun);
        result.push_back({run.startFrame, run.endFrame, run.firstMessage, run.messageCount});
        start = run.endFrame;
        next += run.messageCount;
    }
    return result;
}

TEST(MidiSchedule, ABlockIsSplitAtTheFirstMessageThatDoesNotFitAndMoreOnOneFrameMakeRunsOfNoFrames) {
    using Runs = std::vector<std::vector<size_t>>;
    struct Case {
        std::vector<uint32_t> offsets;
        uint32_t frames;
        size_t perRun;
        Runs expected;
    };
    for (const auto& c : std::vector<Case>{
             {{}, 256, 2, Runs{{0, 256, 0, 0}}},
             {{0, 10, 20}, 256, 3, Runs{{0, 256, 0, 3}}},
             {{0, 10, 20, 30}, 256, 3, Runs{{0, 30, 0, 3}, {30, 256, 3, 1}}},
             // The third message shares the frame of the one that does not fit: both wait.
             {{0, 10, 10, 10}, 256, 2, Runs{{0, 10, 0, 1}, {10, 10, 1, 2}, {10, 256, 3, 1}}},
             {{7, 7, 7, 7, 7}, 64, 2, Runs{{0, 7, 0, 0}, {7, 7, 0, 2}, {7, 7, 2, 2}, {7, 64, 4, 1}}},
             // A block of no frames (messages handed over while nothing renders).
             {{0, 0, 0}, 0, 2, Runs{{0, 0, 0, 2}, {0, 0, 2, 1}}},
         }) {
        EXPECT_EQ(runs(c.offsets, c.frames, c.perRun), c.expected) << ::testing::PrintToString(c.offsets);
    }
    // 3000 on one frame with 1024 a call: every one goes, in three runs at that frame.
    const auto dense = runs(std::vector<uint32_t>(3000, 100), 512, 1024);
    size_t total = 0;
    for (const auto& run : dense) total += run[3];
    EXPECT_EQ(total, 3000u);
    EXPECT_EQ(dense.size(), 4u);
}

TEST(MidiSchedule, AParameterChangeInsideABlockStartsARunAtItsFrame) {
    using Runs = std::vector<std::vector<size_t>>;
    struct Case {
        std::vector<uint32_t> offsets;
        std::vector<size_t> parameterChanges;
        size_t perRun;
        Runs expected;
    };
    for (const auto& c : std::vector<Case>{
             // A change at frame 0 needs no cut; one at 100 ends the run there and starts the next.
             {{0}, {0}, 8, Runs{{0, 256, 0, 1}}},
             {{100}, {0}, 8, Runs{{0, 100, 0, 0}, {100, 256, 0, 1}}},
             // Notes before it stay in the first run; a note on its frame waits with it.
             {{10, 100, 100, 200}, {1}, 8, Runs{{0, 100, 0, 1}, {100, 256, 1, 3}}},
             {{10, 100, 100, 200}, {2}, 8, Runs{{0, 100, 0, 1}, {100, 256, 1, 3}}},
             // Two changes: three runs.
             {{50, 60, 200}, {0, 2}, 8, Runs{{0, 50, 0, 0}, {50, 200, 0, 2}, {200, 256, 2, 1}}},
             // The per-run limit still holds after the cut.
             {{0, 0, 0, 90}, {3}, 2, Runs{{0, 0, 0, 2}, {0, 90, 2, 1}, {90, 256, 3, 1}}},
         }) {
        EXPECT_EQ(runs(c.offsets, 256, c.perRun, c.parameterChanges), c.expected)
            << ::testing::PrintToString(c.offsets) << " changes at " << ::testing::PrintToString(c.parameterChanges);
    }
}

TEST(MidiDueHeap, GivesMessagesByDueFrameThenArmingOrderDropsCancelledOnesAndNeverGrows) {
    MidiDueHeap heap(1000);
    std::mt19937 random(7);
    std::vector<ScheduledMidi> all;
    for (uint64_t sequence = 0; sequence < 1000; ++sequence) {
        all.push_back(message(static_cast<int64_t>(random() % 50), sequence, sequence % 3 == 0 ? 1 : 2));
    }
    all[10].cancellable = false;  // sent for at once: survives a cancellation
    for (const auto& m : all) ASSERT_TRUE(heap.push(m));
    EXPECT_TRUE(heap.full());
    EXPECT_FALSE(heap.push(message(0, 5000)));

    heap.removeCancelled(2);
    std::vector<ScheduledMidi> expected;
    std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
                 [](const ScheduledMidi& m) { return m.generation == 2 || !m.cancellable; });
    std::sort(expected.begin(), expected.end(), [](const ScheduledMidi& a, const ScheduledMidi& b) {
        return a.dueFrame != b.dueFrame ? a.dueFrame < b.dueFrame : a.sequence < b.sequence;
    });
    ASSERT_EQ(heap.size(), expected.size());
    for (const auto& m : expected) {
        ASSERT_EQ(heap.top().sequence, m.sequence);
        heap.pop();
    }
    EXPECT_TRUE(heap.empty());
    EXPECT_TRUE(isCancelled(message(0, 1, 1), 2));
    EXPECT_FALSE(isCancelled(message(0, 1, 2), 2));
}

TEST(MidiDueHeap, ACancellationThatComesAfterANewerOneLeavesWhatWasArmedSinceThatOne) {
    // Two cancellations raced: the one that made generation 3 came through first, a message was armed
    // in it, and then the older one (generation 2) arrives.
    MidiDueHeap heap(8);
    for (const auto& m : {message(5, 0, 1), message(6, 1, 2), message(7, 2, 3)}) ASSERT_TRUE(heap.push(m));
    heap.removeCancelled(3);
    heap.removeCancelled(2);
    ASSERT_EQ(heap.size(), 1u);
    EXPECT_EQ(heap.top().sequence, 2u);
    EXPECT_FALSE(isCancelled(message(0, 1, 3), 2));
}

TEST(StereoDownmix, MixesAnyNumberOfOutputsTheSameWayAndRefusesMoreThanTheLimit) {
    struct Case {
        uint32_t outputs;
        float left;
        float right;
    };
    // Output c carries c + 1.
    for (const auto& c : std::vector<Case>{{0, 0, 0},
                                           {1, 1, 1},
                                           {2, 1, 2},
                                           {3, (1 + 3) * 2.0f / 3, 2 * 2.0f / 3},
                                           {100, 2500 * 2.0f / 100, 2550 * 2.0f / 100}}) {
        StereoDownmix downmix(c.outputs, 64);
        float* const* channels = downmix.channelsAt(16);
        for (uint32_t output = 0; output < c.outputs; ++output) std::fill_n(channels[output], 48, output + 1.0f);
        std::vector<float> left(48, -1), right(48, -1);
        downmix.mix(16, 48, left.data(), right.data());
        EXPECT_FLOAT_EQ(left[0], c.left) << c.outputs;
        EXPECT_FLOAT_EQ(right[47], c.right) << c.outputs;
        downmix.silence(16, 48);
        downmix.mix(16, 48, left.data(), right.data());
        EXPECT_EQ(left[20], 0.0f);
    }
    EXPECT_FALSE(instrumentOutputsError(maximumInstrumentOutputs).has_value());
    EXPECT_EQ(instrumentOutputsError(maximumInstrumentOutputs + 1),
              "the instrument reports 1025 output channels; at most 1024 are mixed");
    EXPECT_THROW(StereoDownmix(maximumInstrumentOutputs + 1, 64), std::exception);
}

}  // namespace
}  // namespace quillora
