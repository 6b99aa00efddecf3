// Physically-inspired synthesis of one piano note: the tones behind the reference piano's samples.
#pragma once

#include <vector>

namespace quillora::refpiano {

struct StereoTone {
    std::vector<float> left;
    std::vector<float> right;
};

/// A struck piano string set for `key` (MIDI key number) at `velocity` (1..127): inharmonic partials
/// with frequency-dependent two-stage decay, detuned unison strings, a hammer attack, brightness and
/// level following the velocity, placed in the stereo field by pitch. Deterministic: the same
/// arguments give the same samples. Not normalised. Any thread.
StereoTone synthesizePianoTone(int key, int velocity, double sampleRate, double seconds);

/// Root-mean-square level of both channels over the first `seconds`.
double earlyLevel(const StereoTone& tone, double sampleRate, double seconds);

}  // namespace quillora::refpiano
