#include "core/graph_timeline.hpp"

#include <algorithm>
#include <cmath>

#include "core/output_frame_clock.hpp"

namespace quillora {

GraphBlock GraphTimeline::blockAt(const GraphPosition& position, double streamRate, uint32_t frames) noexcept {
    if (position.tickNumerator == 0 || position.tickDenominator == 0 || !(streamRate > 0) ||
        !std::isfinite(streamRate)) {
        known_ = false;
        return {};
    }
    GraphBlock block;
    if (known_ && lastFrames_ != 0) {
        // The frames of the timeline from the previous block's start to this one's, exact where a tick is
        // a frame (a stream at the graph's rate).
        const bool backwards = position.ticks < lastTicks_;
        const uint64_t ticks = backwards ? lastTicks_ - position.ticks : position.ticks - lastTicks_;
        const double ratio =
            static_cast<double>(position.tickNumerator) * streamRate / static_cast<double>(position.tickDenominator);
        double elapsed = ratio == 1.0 ? static_cast<double>(ticks) : static_cast<double>(ticks) * ratio;
        if (backwards) elapsed = -elapsed;
        const double gap = elapsed - static_cast<double>(lastFrames_);
        const double cycle = static_cast<double>(std::min(lastFrames_, frames));
        // Missed cycles took their time on the steady clock; a position that moved on by more than
        // that (beyond the slack of two cycles and of the driver's drift) started counting elsewhere.
        bool explained = elapsed >= 0;
        if (explained && position.nanoseconds != 0 && lastNanoseconds_ != 0) {
            const double passed = static_cast<double>(position.nanoseconds - lastNanoseconds_) * streamRate * 1e-9;
            const double slack = 2.0 * static_cast<double>(std::max(lastFrames_, frames)) + 0.002 * std::fabs(passed);
            explained = std::fabs(elapsed - passed) <= slack;
        } else if (explained) {
            // No times to compare: a gap beyond the frame clock's restart gap is a new timeline.
            explained = gap < streamRate * static_cast<double>(OutputFrameClock::restartGapNanoseconds) * 1e-9;
        }
        if (!explained) {
            block.newTimeline = true;
        } else if (std::fabs(gap) * 2 >= cycle) {
            block.discontinuityFrames =
                std::max(static_cast<int64_t>(std::llround(gap)), -static_cast<int64_t>(lastFrames_));
        }
    }
    known_ = true;
    lastTicks_ = position.ticks;
    lastNanoseconds_ = position.nanoseconds;
    lastFrames_ = frames;
    return block;
}

}  // namespace quillora
