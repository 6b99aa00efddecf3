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
    // Eight running peaks, merged at the end, let the compiler keep them in one vector register;
    // the largest of non-NaN magnitudes does not depend on the order they are visited in.
    constexpr uint32_t lanes = 8;
    float peaks[lanes] = {};
    auto raise = [](float& peak, float sample) {
        const float magnitude = std::fabs(sample);
        // `>=` keeps the running peak when the magnitude is NaN: a NaN never becomes the peak.
        peak = magnitude >= peak ? magnitude : peak;
    };
    for (uint32_t c = 0; c < RenderBuffer::channelCount; ++c) {
        const float* samples = buffer.channel(c);
        const uint32_t whole = buffer.frameLength - buffer.frameLength % lanes;
        for (uint32_t i = 0; i < whole; i += lanes) {
            for (uint32_t lane = 0; lane < lanes; ++lane) raise(peaks[lane], samples[i + lane]);
        }
        for (uint32_t i = whole; i < buffer.frameLength; ++i) raise(peaks[0], samples[i]);
    }
    float peak = 0;
    for (float lanePeak : peaks) raise(peak, lanePeak);
    return peak;
}

uint64_t silenceNonFiniteSamples(RenderBuffer& buffer) noexcept {
    uint64_t replaced = 0;
    for (uint32_t c = 0; c < RenderBuffer::channelCount; ++c) {
        float* samples = buffer.channel(c);
        for (uint32_t i = 0; i < buffer.frameLength; ++i) {
            if (!std::isfinite(samples[i])) {
                samples[i] = 0.0f;
                ++replaced;
            }
        }
    }
    return replaced;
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
