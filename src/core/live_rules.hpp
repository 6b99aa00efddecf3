// Pure rules of live playing: volume, cancelling controllers, the notes-off sequence, and whether a
// request names an output device that is there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio_output.hpp"
#include "core/output_devices.hpp"

namespace quillora {

/// A volume request clamped to 0...100; not-a-number gives 0. Pure; any thread.
double clampedVolumePercent(double percent) noexcept;

/// The mixer gain of a clamped volume: g x g with g = percent / 100 in single precision
/// (70 gives 0.49, 50 gives 0.25, 100 gives 1). Pure; any thread.
float volumeGain(double clampedPercent) noexcept;

/// True for a message of at least two bytes whose status is a Control Change on any channel and whose
/// controller is All Notes Off (123) or All Sound Off (120). Pure; any thread.
bool isCancellingController(std::span<const uint8_t> bytes) noexcept;

/// Sustain pedal up, then All Notes Off, both on MIDI channel 1.
inline constexpr std::array<uint8_t, 3> sustainRelease = {0xB0, 0x40, 0x00};
inline constexpr std::array<uint8_t, 3> allNotesOff = {0xB0, 0x7B, 0x00};

/// True when no device is named: the name is absent, or empty or blank (`isBlankDeviceName`).
bool namesNoDevice(const std::optional<std::string>& name);

/// The id of the device a non-blank requested name finds among `devices` (sorted, default first),
/// by `matchOutputDevice`; absent when none matches or no device is named. Pure; any thread.
std::optional<uint32_t> findNamedOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                              const std::optional<std::string>& name);

}  // namespace quillora
