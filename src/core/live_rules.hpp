// Pure rules of live playing: volume, cancelling controllers, the notes-off sequence, and which
// named output device a request finds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio_output.hpp"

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

/// The comparison form of a device name: a trailing " (Built-in)" (case-sensitive) removed, blanks
/// trimmed, lower case (ASCII). Pure; any thread.
std::string normalizedDeviceName(const std::string& name);

/// True when `name` has something besides spaces and tabs.
bool isBlankDeviceName(const std::optional<std::string>& name) noexcept;

/// The device a request names among `devices` (already sorted, default first): the first whose name
/// or uid equals it exactly, else the first whose normalised name equals its normalised form; absent
/// for an absent or blank name or when none matches (the request then plays on the default).
/// Pure; any thread.
std::optional<AudioOutputDevice> findNamedOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                                       const std::optional<std::string>& name);

}  // namespace quillora
