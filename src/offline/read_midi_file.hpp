// Reads a Standard MIDI File from disk into the time-ordered messages the offline renderer plays.
#pragma once

#include <string>
#include <vector>

#include "core/timed_midi_event.hpp"

namespace quillora {

/// Reads the file at `path` and parses it with `parseStandardMidiFile`. An empty list is a valid
/// result. A missing, unreadable or malformed file raises
/// `PianoHostError::audio("Reading MIDI " + path, status)` with a `midiFileStatus` code.
/// Any thread (blocking file I/O: never on a realtime thread).
std::vector<TimedMidiEvent> parseMidi(const std::string& path);

}  // namespace quillora
