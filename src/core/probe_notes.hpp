// Choosing the readiness probe notes of a piece, and deciding whether a probe render sounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/timed_midi_event.hpp"

namespace quillora {

// Pure functions and constants: any thread may call them.

/// Seconds added to the readiness time-out per probe note.
inline constexpr double readyTimeoutPerProbeSeconds = 0.5;
/// Upper bound of the scaled readiness time-out (30 minutes).
inline constexpr double readyTimeoutMaxSeconds = 1800;
/// The smallest difference that can count as sound (-80 dBFS).
inline constexpr float probeAbsoluteFloor = 0.0001f;
/// Factor on the measured run-to-run noise of the renderer.
inline constexpr float probeNondeterminismMargin = 4.0f;

/// One pitch/velocity pair of a note-on. Lists of them are sorted by pitch, then velocity.
struct MidiProbeNote {
    uint8_t pitch = 0;
    uint8_t velocity = 0;
    bool operator==(const MidiProbeNote&) const = default;
};

/// The distinct note-ons (status 0x90-0x9F, at least 3 bytes, velocity not 0) of the messages, sorted by
/// pitch then velocity. Pure; any thread.
std::vector<MidiProbeNote> readinessProbeNotes(const std::vector<std::vector<uint8_t>>& messages);
/// The same for the events of a MIDI file.
std::vector<MidiProbeNote> readinessProbeNotes(std::span<const TimedMidiEvent> events);

/// min(readyTimeoutMaxSeconds, base + readyTimeoutPerProbeSeconds x max(0, probeCount)). A NaN or
/// infinite base gives readyTimeoutMaxSeconds, so a wait always ends.
double scaledReadyTimeout(double base, int64_t probeCount) noexcept;

/// The largest absolute sample difference; samples of the longer list beyond the shorter one are
/// compared with silence, and NaN differences are ignored. One pass, no allocation: render thread safe.
float sampleDiffPeak(std::span<const float> a, std::span<const float> b) noexcept;

/// max(nondetFloor x probeNondeterminismMargin, probeAbsoluteFloor); probeAbsoluteFloor when the product
/// is NaN.
float probeSoundThreshold(float nondetFloor) noexcept;

/// True when `diffPeak` is strictly above `probeSoundThreshold(nondetFloor)` (false for NaN).
bool probeSoundedByDifference(float diffPeak, float nondetFloor) noexcept;

}  // namespace quillora

template <>
struct std::hash<quillora::MidiProbeNote> {
    size_t operator()(const quillora::MidiProbeNote& note) const noexcept {
        return (static_cast<size_t>(note.pitch) << 8) | note.velocity;
    }
};
