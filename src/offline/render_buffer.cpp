#include "offline/render_buffer.hpp"

#include <cmath>

namespace quillora {

RenderBuffer::RenderBuffer(uint32_t frameCapacity)
    : capacity_(frameCapacity), samples_(static_cast<size_t>(frameCapacity) * channelCount, 0.0f) {}

void applyGain(float gain, RenderBuffer& buffer) noexcept {
    if (gain == 1.0f) return;
    for (uint32_t c = 0; c < RenderBuffer::channelCount; ++c) {
        float* samples = buffer.channel(c);
        for (uint32_t i = 0; i < buffer.frameLength; ++i) samples[i] *= gain;
    }
}

float bufferPeak(const RenderBuffer& buffer) noexcept {
    float peak = 0;
    for (uint32_t c = 0; c < RenderBuffer::channelCount; ++c) {
        const float* samples = buffer.channel(c);
        for (uint32_t i = 0; i < buffer.frameLength; ++i) {
            const float magnitude = std::fabs(samples[i]);
            // `<=` rather than `<`: a NaN compares false and so never replaces the peak.
            if (peak <= magnitude) peak = magnitude;
        }
    }
    return peak;
}

std::vector<float> copyBlockSamples(const RenderBuffer& buffer) {
    std::vector<float> block;
    block.reserve(static_cast<size_t>(buffer.frameLength) * RenderBuffer::channelCount);
    for (uint32_t c = 0; c < RenderBuffer::channelCount; ++c) {
        const auto frames = buffer.frames(c);
        block.insert(block.end(), frames.begin(), frames.end());
    }
    return block;
}

}  // namespace quillora
