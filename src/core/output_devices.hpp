// Output-device list order, device-name normalisation and the resolution of a requested device
// name over a device list. Pure: the device list and the default lookup come from the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <locale>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_output.hpp"

namespace quillora {

/// The comparison form of a device name: a trailing "(Built-in)" (exact case) with the white space
/// around it removed, white space and line ends trimmed from both ends, then lower-cased. White space
/// is Unicode's (including no-break and ideographic spaces); lower-casing is Unicode's simple case
/// mapping. Text that is not valid UTF-8 keeps its invalid bytes unchanged. Any thread.
std::string normalizeDeviceName(std::string_view name);

/// True when `name` is empty or only horizontal white space (spaces, tabs and the other Unicode
/// space separators; a line end is not blank). Any thread.
bool isBlankDeviceName(std::string_view name);

/// Orders names the way the device list does: case-folded (Unicode simple lower case), then compared
/// with `std::collate<wchar_t>` of `collationLocale`. The user's locale (`std::locale("")`) gives a
/// locale-aware, case-insensitive order; the classic locale gives code-point order over the folded
/// names. Returns <0, 0 or >0. Any thread.
int compareDeviceNames(std::string_view left, std::string_view right, const std::locale& collationLocale);

/// Sorts devices stably: the default first, then by `compareDeviceNames`; equal names keep their
/// order. Any thread.
void sortOutputDevices(std::vector<AudioOutputDevice>& devices, const std::locale& collationLocale);

/// Finds the device a non-blank requested name selects in a sorted list: first the exact pass (in
/// list order, a device whose name or else uid equals `name` byte for byte), then the normalised
/// pass over names only. Absent when nothing matches (the caller then uses the default). Any thread.
std::optional<uint32_t> matchOutputDevice(const std::vector<AudioOutputDevice>& sortedDevices, std::string_view name);

/// Resolves a requested device name: an absent or blank name gives `defaultDeviceID()` without
/// enumerating; otherwise `enumerate()` (the sorted list) is searched with `matchOutputDevice`, and an
/// unmatched name gives `defaultDeviceID()`. Errors of the two callbacks propagate. Calling thread.
uint32_t resolveOutputDeviceID(const std::optional<std::string>& name,
                               const std::function<std::vector<AudioOutputDevice>()>& enumerate,
                               const std::function<uint32_t()>& defaultDeviceID);

}  // namespace quillora
