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
        double gap = elapsed - static_cast<double>(lastFrames_);
        const double cycle = static_cast<double>(std::min(lastFrames_, frames));
        const double longer = static_cast<double>(std::max(lastFrames_, frames));
        if (position.nanoseconds != 0 && lastNanoseconds_ != 0) {
            // The frames the steady clock says passed. Where the position moved by other than that (a
            // graph whose timer ran one cycle at the old period when the quantum changed, a driver
            // that counts from elsewhere), the output's timeline follows the time: what the output
            // plays stays at the moment it was due.
            const double passed = static_cast<double>(position.nanoseconds - lastNanoseconds_) * streamRate * 1e-9;
            const double disagreement = std::fabs(elapsed - passed);
            if (disagreement > 4 * longer + 0.002 * std::fabs(passed)) {
                block.newTimeline = true;
            } else if (disagreement > cycle / 2 + 0.002 * std::fabs(passed)) {
                gap = passed - static_cast<double>(lastFrames_);
            }
        } else if (elapsed < 0 ||
                   gap >= streamRate * static_cast<double>(OutputFrameClock::restartGapNanoseconds) * 1e-9) {
            // No times to compare: a position that went back or jumped beyond the frame clock's
            // restart gap is a new timeline.
            block.newTimeline = true;
        }
        if (!block.newTimeline && std::fabs(gap) * 2 >= cycle) {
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
