// The realtime mixer stage between the instrument and the output stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/audio_output.hpp"
#include "core/instrument.hpp"

namespace quillora {

/// Renders the instrument in blocks of at most `maximumRenderFrames` into preallocated channel
/// buffers, mixes them to stereo, applies the gain, replaces non-finite samples with silence and
/// interleaves into the stream's buffer. The render function allocates nothing, takes no lock and
/// does no I/O; everything it shares with other threads is atomic.
///
/// Pausing: `requestPause` makes the next callbacks output silence without calling the instrument;
/// `pauseAcknowledged` turns true once a callback has seen the request, after which the instrument
/// is not rendering until `resume`. The instrument's control calls are safe in between.
///
/// Threads: `render` on the audio thread only; the rest from any thread.
class LiveMixer {
public:
    /// Preallocates the channel buffers for `channelCount` instrument outputs (0 is silent).
    LiveMixer(Instrument& instrument, uint32_t channelCount);

    /// The function and context to hand to `AudioOutputStream::start`.
    static void render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming& timing) noexcept;
    AudioRenderFunction renderFunction() const noexcept { return &LiveMixer::render; }
    void* renderContext() noexcept { return this; }

    void setGain(float gain) noexcept { gain_.store(gain, std::memory_order_relaxed); }
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }

    void requestPause() noexcept;
    bool pauseAcknowledged() const noexcept { return acknowledged_.load(std::memory_order_acquire); }
    void resume() noexcept;

    /// Samples replaced by silence because the instrument produced NaN or infinity.
    uint64_t nonFiniteSamples() const noexcept { return nonFinite_.load(std::memory_order_relaxed); }
    /// Render calls that did not succeed (the block is silent).
    uint64_t renderFailures() const noexcept { return failures_.load(std::memory_order_relaxed); }
    /// Callbacks run since construction.
    uint64_t callbacks() const noexcept { return callbacks_.load(std::memory_order_relaxed); }

private:
    void renderInto(float* interleaved, uint32_t frameCount) noexcept;

    Instrument& instrument_;
    const uint32_t channelCount_;
    std::vector<float> channelStorage_;
    std::vector<float*> channels_;
    std::atomic<float> gain_{0};
    std::atomic<bool> pauseRequested_{false};
    std::atomic<bool> acknowledged_{false};
    std::atomic<uint64_t> nonFinite_{0};
    std::atomic<uint64_t> failures_{0};
    std::atomic<uint64_t> callbacks_{0};
};

}  // namespace quillora
