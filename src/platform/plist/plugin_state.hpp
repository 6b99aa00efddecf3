// Loading, saving and setting aside the property-list file that holds an instrument's full state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/instrument.hpp"
#include "core/plist_value.hpp"
#include "platform/plist/plist_codec.hpp"

namespace quillora {

// Threads: all three run on the control thread (never on the render thread: they allocate and do
// file I/O), and no load overlaps a save of the same path. They take no locks of their own.

/// Applies the state file at `path` to `instrument`. Does nothing when the path is absent or
/// nothing exists there; sets an undecodable file aside (".legacy", one line on standard error) and
/// carries on with the defaults. Raises `PianoHostError` (io) only when the file exists but cannot
/// be read (a directory, no permission, a read error, or anything but a regular file).
void loadPluginState(const std::optional<std::string>& path, Instrument& instrument);

/// The text-keyed dictionary of a state file's bytes (binary, XML or old-style text property list). Raises
/// `PlistDecodeError` for bytes that are no property list, `PianoHostError::invalidState(path)`
/// when the root is not a text-keyed dictionary.
PlistDictionary decodePluginState(std::span<const uint8_t> bytes, const std::string& path);

/// Writes the instrument's full state to `path` as a binary property list, atomically and
/// durably, creating missing directories. Before writing, removes temporary files of earlier
/// saves of `path` that were killed midway (our exact naming, at least
/// `staleTemporaryFileSeconds` old; one line on standard error each), and when the file at `path`
/// holds the state of another plug-in (its "plugin" differs from the state being saved), sets it
/// aside to ".legacy" with one line on standard error instead of overwriting it. Raises `PianoHostError` (io): "The
/// plug-in returned no state" (nothing touched), or "Could not save plug-in state <path>: <reason>". A failure leaves
/// no temporary file behind and the previous file intact, except a failed sync of the directory
/// after the new file has replaced the old one.
void savePluginState(Instrument& instrument, const std::string& path);

/// The same for a state read from the instrument earlier (absent: it has none).
void writePluginState(const std::optional<PlistDictionary>& state, const std::string& path);

}  // namespace quillora
