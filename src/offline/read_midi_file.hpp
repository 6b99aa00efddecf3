// Reads a Standard MIDI File from disk into the time-ordered messages the offline renderer plays.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timed_midi_event.hpp"
#include "platform/files/descriptor_io.hpp"

namespace quillora {

/// Reads the file at `path` and parses it with `parseStandardMidiFile`. An empty list is a valid
/// result. The file is opened without blocking and must be a regular file of at most
/// `maximumMidiFileBytes`; its first bytes must look like a MIDI file before the rest is read, so a
/// FIFO, a device, a directory or a large file of something else fails at once.
/// A failure raises `PianoHostError::audio("Reading MIDI " + path, status)` with a `midiFileStatus`
/// code, after one line on `diagnosticLine` ("Reading MIDI <path>: <reason>\n") with the reason.
/// Any thread (blocking file I/O: never on a realtime thread).
std::vector<TimedMidiEvent> parseMidi(
    const std::string& path, const std::function<void(std::string_view line)>& diagnosticLine = writeStandardErrorLine);

}  // namespace quillora
