// The one downmix of an instrument's outputs to stereo, shared by the live and the offline engines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

/// The most instrument outputs an engine mixes; an instrument that reports more is refused.
inline constexpr uint32_t maximumInstrumentOutputs = 1024;

/// Why an instrument with `channelCount` outputs cannot be mixed ("the instrument reports N output
/// channels; at most 1024 are mixed"), or nothing when it can. Pure; any thread.
std::optional<std::string> instrumentOutputsError(uint32_t channelCount);

/// One buffer of `frameCapacity` frames per instrument output (at least two, so that mono and silent
/// instruments go the same way), and the mix of them to a stereo pair: no output is silence, one is
/// copied to both sides, two are the pair, more go even ones to the left and odd ones to the right,
/// scaled by 2/n so that n equal outputs keep the level of one pair.
///
/// Threads: construction on a control thread (it allocates); the rest on the one thread that renders.
class StereoDownmix {
public:
    /// Raises `PianoHostError::io` with `instrumentOutputsError`'s text when the count is refused.
    StereoDownmix(uint32_t channelCount, uint32_t frameCapacity);
    StereoDownmix(const StereoDownmix&) = delete;
    StereoDownmix& operator=(const StereoDownmix&) = delete;

    uint32_t channelCount() const noexcept { return channelCount_; }
    uint32_t frameCapacity() const noexcept { return frameCapacity_; }

    /// One pointer per output (at least two), each `frame` frames into its buffer: where the instrument
    /// renders a piece that starts at `frame`. Valid until the next call. No allocation.
    float* const* channelsAt(uint32_t frame) noexcept;

    /// Sets frames [from, from + count) of every buffer to silence (a render call that failed). No
    /// allocation.
    void silence(uint32_t from, uint32_t count) noexcept;

    /// Mixes frames [from, from + count) of the buffers into `left` and `right` (both `count` long).
    /// No allocation.
    void mix(uint32_t from, uint32_t count, float* left, float* right) const noexcept;

private:
    uint32_t channelCount_;
    uint32_t frameCapacity_;
    std::vector<float> storage_;
    std::vector<float*> pointers_;
};

}  // namespace quillora
