// Where notes start in an interleaved stereo recording of a sink's monitor.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillora::testing {

/// The first frame above `threshold` after at least `quietFrames` below it, for each note.
inline std::vector<int64_t> onsets(const std::vector<float>& samples, float threshold, size_t quietFrames) {
    std::vector<int64_t> found;
    size_t quiet = quietFrames;
    for (size_t frame = 0; frame * 2 + 1 < samples.size(); ++frame) {
        const float level = std::max(std::fabs(samples[2 * frame]), std::fabs(samples[2 * frame + 1]));
        if (level >= threshold) {
            if (quiet >= quietFrames) found.push_back(static_cast<int64_t>(frame));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

}  // namespace quillora::testing
