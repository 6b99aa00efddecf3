// Loading, saving and setting aside the property-list file that holds an instrument's full state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/instrument.hpp"
#include "core/plist_value.hpp"

namespace quillora {

/// Applies the state file at `path` to `instrument`. Does nothing when the path is absent or
/// nothing exists there; sets an undecodable file aside (".legacy") and carries on with the
/// defaults. Raises `PianoHostError` (io) only when the file exists but cannot be read.
void loadPluginState(const std::optional<std::string>& path, Instrument& instrument);

/// The text-keyed dictionary of a state file's bytes (binary or XML property list). Raises
/// `PlistDecodeError` for bytes that are no property list, `PianoHostError::invalidState(path)`
/// when the root is not a text-keyed dictionary.
PlistDictionary decodePluginState(std::span<const uint8_t> bytes, const std::string& path);

/// Writes the instrument's full state to `path` as a binary property list, atomically and
/// durably, creating missing directories. Raises `PianoHostError` (io) on every failure and
/// then leaves any previous file intact.
void savePluginState(Instrument& instrument, const std::string& path);

}  // namespace quillora
