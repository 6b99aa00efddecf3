// The stereo float block that offline engines render into, and the sample operations on it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/instrument.hpp"

namespace quillora {

/// Two non-interleaved channels of 32-bit float samples with room for `frameCapacity()` frames;
/// `frameLength` frames of each channel are valid. Allocates only when constructed.
class RenderBuffer {
public:
    static constexpr uint32_t channelCount = 2;

    /// Raises std::bad_alloc when the memory cannot be had.
    explicit RenderBuffer(uint32_t frameCapacity = maximumRenderFrames);

    uint32_t frameCapacity() const noexcept { return capacity_; }
    float* channel(uint32_t index) noexcept { return samples_.data() + static_cast<size_t>(index) * capacity_; }
    const float* channel(uint32_t index) const noexcept {
        return samples_.data() + static_cast<size_t>(index) * capacity_;
    }
    /// The valid frames of one channel.
    std::span<const float> frames(uint32_t index) const noexcept { return {channel(index), frameLength}; }

    uint32_t frameLength = 0;

private:
    uint32_t capacity_;
    std::vector<float> samples_;
};

/// Multiplies every valid sample by `gain` in 32-bit float, without clamping; a gain of exactly
/// 1.0 leaves the buffer untouched. Realtime-safe.
void applyGain(float gain, RenderBuffer& buffer) noexcept;

/// The largest absolute sample value of the valid frames (0 for none). A NaN sample never becomes
/// the peak. Realtime-safe.
float bufferPeak(const RenderBuffer& buffer) noexcept;

/// Replaces every valid sample that is NaN or infinite with 0 and returns how many there were.
/// Realtime-safe.
uint64_t silenceNonFiniteSamples(RenderBuffer& buffer) noexcept;

/// All valid samples, channel-major: every frame of the left channel, then of the right.
std::vector<float> copyBlockSamples(const RenderBuffer& buffer);

}  // namespace quillora
