#include "core/graph_timeline.hpp"

#include <algorithm>
#include <cmath>

namespace quillora {

int64_t GraphTimeline::blockAt(const GraphPosition& position, double streamRate, uint32_t frames) noexcept {
    if (position.tickNumerator == 0 || position.tickDenominator == 0 || !(streamRate > 0) ||
        !std::isfinite(streamRate)) {
        known_ = false;
        return 0;
    }
    int64_t difference = 0;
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
        // A jump beyond a day of frames is no cycle the stream missed but a position that started over.
        const double day = streamRate * 86400.0;
        const double cycle = static_cast<double>(std::min(lastFrames_, frames));
        if (std::fabs(gap) * 2 >= cycle && std::fabs(gap) < day) {
            difference = std::max(static_cast<int64_t>(std::llround(gap)), -static_cast<int64_t>(lastFrames_));
        }
    }
    known_ = true;
    lastTicks_ = position.ticks;
    lastFrames_ = frames;
    return difference;
}

}  // namespace quillora
