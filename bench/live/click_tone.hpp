// The 440 Hz tone of the click hosts: on from an "on" line to an "off" line, rendered as a playback
// stream's render function.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/audio_output.hpp"

namespace quillora::bench {

struct Tone {
    std::atomic<bool> on{false};
    double phase = 0;
    /// Radians per frame: 2 pi 440 / the stream's rate.
    double step = 0;

    static void render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming&) noexcept {
        auto* tone = static_cast<Tone*>(context);
        const bool on = tone->on.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < frameCount; ++i) {
            float sample = 0;
            if (on) {
                sample = static_cast<float>(0.5 * std::sin(tone->phase + tone->step));
                tone->phase = std::fmod(tone->phase + tone->step, 2 * M_PI);
            } else {
                tone->phase = 0;
            }
            interleaved[2 * i] = sample;
            interleaved[2 * i + 1] = sample;
        }
    }
};

}  // namespace quillora::bench
