// Where the blocks a graph-driven audio server asks for sit on the output's own timeline.
#pragma once

#include <cstdint>

namespace quillora {

/// The graph's position as a stream sees it at the start of a cycle: `ticks` counted in units of
/// `tickNumerator`/`tickDenominator` seconds (for a graph at 48 kHz usually 1/48000), and the moment
/// the cycle began on the steady clock.
struct GraphPosition {
    uint64_t ticks = 0;
    uint32_t tickNumerator = 0;
    uint32_t tickDenominator = 0;
    int64_t nanoseconds = 0;
};

/// Where a block starts against the end of the previous one.
struct GraphBlock {
    /// Frames of the output's timeline between the end of the previous block and the start of this
    /// one (see `GraphTimeline::blockAt`); 0 on a new timeline.
    int64_t discontinuityFrames = 0;
    /// The graph's position moved by what no cycle of the graph explains (its driver changed, its
    /// count started over): this block starts a new timeline, and the frames counted so far say
    /// nothing about where it sits.
    bool newTimeline = false;
};

/// Follows a stream's blocks against the position of the graph that plays them, and says for each
/// block how far it starts from where the previous one ended on the output's timeline.
///
/// Each cycle the graph's position moves on by the length of the previous cycle, whether the stream
/// took part in it or not. When the stream's process call does not come in a cycle (its thread ran
/// late, or its previous call overran into the cycles after it), the output plays that cycle without
/// the stream, and every later block of the stream plays that much later than the frames counted
/// so far say: the position then moved on by more than the previous block, and the difference is
/// positive. When a call reads the position of the next cycle before that cycle is its own (it ran
/// late, and the next cycle had already begun), the next call reads the same position: its block
/// then starts before the previous one ended by the previous block's length (at most), and the
/// difference is negative.
///
/// Differences smaller than half the shorter of the two blocks are rounding (a stream at a rate
/// other than the graph's) and count as none. The first block after `restart`, and any block whose
/// position is not known (no tick rate, a stream rate of 0 or less), start no difference and begin
/// afresh.
///
/// Cycles the graph ran without the stream took their time, and the position is checked against the
/// steady clock: where it moved by other than the time passed between the two cycles (beyond half
/// the shorter block and 0.2 % of the time), the difference follows the time, so that what the output
/// plays stays at the moment it was due (a graph's timer runs the first cycle after a quantum change
/// at the old period: the position leads the time by the change, and falls back at the return). A
/// position that moved by more than four blocks from the time is a new timeline (a graph whose
/// driver changed counts from the new driver's start); without times, one that went back or jumped
/// beyond the frame clock's restart gap.
///
/// Pure: the position is an argument. Threads: one thread at a time (the stream's process thread).
class GraphTimeline {
public:
    /// Forgets the previous block: the next one starts the timeline afresh.
    void restart() noexcept { known_ = false; }

    /// A block of `frames` frames at `streamRate` frames per second starts at `position`. Returns the
    /// frames of the output's timeline between the end of the previous block and the start of this
    /// one: positive when the output played frames without the stream, negative (down to minus the
    /// previous block's frames) when this block starts before the previous one ended; or a new
    /// timeline.
    GraphBlock blockAt(const GraphPosition& position, double streamRate, uint32_t frames) noexcept;

private:
    bool known_ = false;
    uint64_t lastTicks_ = 0;
    int64_t lastNanoseconds_ = 0;
    uint32_t lastFrames_ = 0;
};

}  // namespace quillora
