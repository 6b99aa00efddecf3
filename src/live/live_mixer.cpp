#include "live/live_mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillora {

namespace {

// More than any piano has; one buffer of 4096 frames each.
constexpr uint32_t maximumChannels = 64;

}  // namespace

LiveMixer::LiveMixer(Instrument& instrument, uint32_t channelCount)
    : instrument_(instrument), channelCount_(std::min(channelCount, maximumChannels)) {
    // At least two buffers, so that mono and silent instruments mix through the same path.
    const uint32_t buffers = std::max<uint32_t>(channelCount_, 2);
    channelStorage_.assign(static_cast<size_t>(buffers) * maximumRenderFrames, 0.0f);
    for (uint32_t c = 0; c < buffers; ++c) {
        channels_.push_back(channelStorage_.data() + static_cast<size_t>(c) * maximumRenderFrames);
    }
}

void LiveMixer::requestPause() noexcept {
    acknowledged_.store(false, std::memory_order_relaxed);
    pauseRequested_.store(true, std::memory_order_seq_cst);
}

void LiveMixer::resume() noexcept {
    acknowledged_.store(false, std::memory_order_relaxed);
    pauseRequested_.store(false, std::memory_order_release);
}

void LiveMixer::render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming&) noexcept {
    static_cast<LiveMixer*>(context)->renderInto(interleaved, frameCount);
}

void LiveMixer::renderInto(float* interleaved, uint32_t frameCount) noexcept {
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    if (pauseRequested_.load(std::memory_order_acquire)) {
        // The instrument's state is being read or written: stay away from it.
        std::memset(interleaved, 0, static_cast<size_t>(frameCount) * 2 * sizeof(float));
        acknowledged_.store(true, std::memory_order_release);
        return;
    }
    const float gain = gain_.load(std::memory_order_relaxed);
    float* left = channels_[0];
    float* right = channels_[1];
    uint64_t nonFinite = 0;
    uint32_t done = 0;
    while (done < frameCount) {
        const uint32_t frames = std::min(frameCount - done, maximumRenderFrames);
        uint32_t rendered = 0;
        try {
            const RenderResult result = instrument_.render(frames, channels_.data());
            if (result.status == renderStatus::success) rendered = std::min(result.frames, frames);
        } catch (...) {
            rendered = 0;
        }
        if (rendered < frames) failures_.fetch_add(1, std::memory_order_relaxed);

        if (channelCount_ == 0) {
            std::fill_n(left, rendered, 0.0f);
            std::fill_n(right, rendered, 0.0f);
        } else if (channelCount_ == 1) {
            std::memcpy(right, left, rendered * sizeof(float));
        } else if (channelCount_ > 2) {
            // Even channels to the left, odd ones to the right, scaled by 2/n so that n equal
            // channels keep the level of one stereo pair.
            const float scale = 2.0f / static_cast<float>(channelCount_);
            for (uint32_t i = 0; i < rendered; ++i) {
                float l = 0, r = 0;
                for (uint32_t c = 0; c < channelCount_; c += 2) l += channels_[c][i];
                for (uint32_t c = 1; c < channelCount_; c += 2) r += channels_[c][i];
                left[i] = l * scale;
                right[i] = r * scale;
            }
        }
        float* out = interleaved + static_cast<size_t>(done) * 2;
        for (uint32_t i = 0; i < rendered; ++i) {
            float l = left[i] * gain;
            float r = right[i] * gain;
            if (!std::isfinite(l)) {
                l = 0;
                ++nonFinite;
            }
            if (!std::isfinite(r)) {
                r = 0;
                ++nonFinite;
            }
            out[2 * i] = l;
            out[2 * i + 1] = r;
        }
        std::memset(out + static_cast<size_t>(rendered) * 2, 0,
                    static_cast<size_t>(frames - rendered) * 2 * sizeof(float));
        done += frames;
    }
    if (nonFinite != 0) nonFinite_.fetch_add(nonFinite, std::memory_order_relaxed);
}

}  // namespace quillora
