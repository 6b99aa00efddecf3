/*
 * Renders go into one flat block of floats that holds the outputs one after another, and a stereo
 * pair is mixed from it. A caller gets write positions from channelsAt, lets the instrument render
 * there, calls silence for a piece that failed, then mix for the same frames. All three clip their
 * range to the frame capacity, so a late start shortens the work instead of leaving the block.
 */
#include "core/stereo_downmix.hpp"

#include <algorithm>
#include <cstring>

#include "core/errors.hpp"

namespace quillora {

std::optional<std::string> instrumentOutputsError(uint32_t channelCount) {
    if (channelCount <= maximumInstrumentOutputs) return std::nullopt;
    return "the instrument reports " + std::to_string(channelCount) + " output channels; at most " +
           std::to_string(maximumInstrumentOutputs) + " are mixed";
}

StereoDownmix::StereoDownmix(uint32_t channelCount, uint32_t frameCapacity)
    : channelCount_(channelCount), frameCapacity_(std::max<uint32_t>(frameCapacity, 1)) {
    // Thrown before the block is allocated, so a refused count costs no memory.
    if (const auto error = instrumentOutputsError(channelCount)) throw PianoHostError::io(*error);
    const uint32_t buffers = std::max<uint32_t>(channelCount_, 2);
    storage_.assign(static_cast<size_t>(buffers) * frameCapacity_, 0.0f);
    pointers_.assign(buffers, nullptr);
}

float* const* StereoDownmix::channelsAt(uint32_t frame) noexcept {
    frame = std::min(frame, frameCapacity_);
    // With a capacity of 512 and frame 128, output 1 starts at float 1 * 512 + 128 = 640.
    for (size_t c = 0; c < pointers_.size(); ++c) pointers_[c] = storage_.data() + c * frameCapacity_ + frame;
    return pointers_.data();
}

void StereoDownmix::silence(uint32_t from, uint32_t count) noexcept {
    from = std::min(from, frameCapacity_);
    count = std::min(count, frameCapacity_ - from);
    for (size_t c = 0; c < pointers_.size(); ++c) std::fill_n(storage_.data() + c * frameCapacity_ + from, count, 0.0f);
}

void StereoDownmix::mix(uint32_t from, uint32_t count, float* left, float* right) const noexcept {
    from = std::min(from, frameCapacity_);
    // From 500 of 512 frames, a count of 20 becomes 12; left and right are then written for 12
    // frames only.
    count = std::min(count, frameCapacity_ - from);
    const auto channel = [&](uint32_t c) { return storage_.data() + static_cast<size_t>(c) * frameCapacity_ + from; };
    switch (channelCount_) {
        case 0:
            std::fill_n(left, count, 0.0f);
            std::fill_n(right, count, 0.0f);
            return;
        case 1:
            std::memcpy(left, channel(0), count * sizeof(float));
            std::memcpy(right, channel(0), count * sizeof(float));
            return;
        case 2:
            std::memcpy(left, channel(0), count * sizeof(float));
            std::memcpy(right, channel(1), count * sizeof(float));
            return;
        default:
            break;
    }
    // Four outputs give 0.5: two left ones at 0.6 sum to 1.2 and come out at 0.6.
    const float scale = 2.0f / static_cast<float>(channelCount_);
    std::fill_n(left, count, 0.0f);
    std::fill_n(right, count, 0.0f);
    for (uint32_t c = 0; c < channelCount_; ++c) {
        float* target = c % 2 == 0 ? left : right;
        const float* source = channel(c);
        for (uint32_t i = 0; i < count; ++i) target[i] += source[i] * scale;
    }
}

}  // namespace quillora
