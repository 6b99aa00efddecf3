// Standard MIDI File parsing: file bytes in, every note and channel message out, timed in seconds.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/timed_midi_event.hpp"

namespace quillora {

/// Status codes of a MIDI file that cannot be read, one per kind of failure. They are negative
/// so that they never collide with a successful (zero) status in the "(CoreAudio N)" text.
namespace midiFileStatus {
/// The file is missing or cannot be read (raised by the file-reading wrapper only).
inline constexpr int32_t unreadableFile = -1;
/// The bytes do not start with a complete "MThd" header chunk.
inline constexpr int32_t notMidiFile = -2;
/// The header's format is above 2, or its division is zero or names an unknown SMPTE frame rate.
inline constexpr int32_t invalidHeader = -3;
/// A chunk runs past the end of the file, or the file ends before every track the header announces.
inline constexpr int32_t truncatedChunk = -4;
/// An event's bytes run past the end of its track chunk.
inline constexpr int32_t eventPastTrackEnd = -5;
/// A variable-length quantity (delta time or meta/sysex length) is longer than four bytes.
inline constexpr int32_t overlongVariableLength = -6;
/// A data byte stands where a status byte is needed and no running status is in effect.
inline constexpr int32_t missingRunningStatus = -7;
/// A channel message's data byte has its top bit set.
inline constexpr int32_t invalidDataByte = -8;
/// A tempo meta event whose length is not 3, or a tempo of 0 microseconds per quarter note.
inline constexpr int32_t invalidTempo = -9;
/// The file is larger than `maximumMidiFileBytes` (raised by the file-reading wrapper only).
inline constexpr int32_t fileTooLarge = -10;
}  // namespace midiFileStatus

/// The largest MIDI file read: far beyond any piece, small enough to read into memory at once.
inline constexpr uint64_t maximumMidiFileBytes = uint64_t{256} << 20;

/// Whether the first bytes of a file can begin a MIDI file: "MThd", or a RIFF file of form "RMID"
/// (which needs 12 bytes to tell). Pure; any thread.
bool looksLikeMidiFile(std::span<const uint8_t> firstBytes) noexcept;

/// Raised by `parseStandardMidiFile` for bytes that are not a readable Standard MIDI File.
class MidiFileError : public std::runtime_error {
public:
    MidiFileError(int32_t status, const char* reason) : std::runtime_error(reason), status_(status) {}
    /// One of the `midiFileStatus` codes.
    int32_t status() const noexcept { return status_; }

private:
    int32_t status_;
};

/// Parses a complete Standard MIDI File (formats 0, 1 and 2) held in memory, bare or wrapped in a
/// RIFF "RMID" file (whose "data" chunk holds it).
///
/// Each note becomes a note-on (0x90|ch, note, velocity) at its start and a note-off
/// (0x80|ch, note, 0) at its end; every other channel message becomes three bytes (0 in the third
/// place for program change and channel pressure). Times are seconds through the file's one tempo
/// map (tempo events of every track; 500000 us per quarter note until the first), or through the
/// SMPTE frame rate. The list is sorted stably by time, then by status byte.
/// The number of events returned never exceeds the number of bytes given.
/// Pure and thread-safe; any thread. Throws `MidiFileError` and never returns a partial list.
std::vector<TimedMidiEvent> parseStandardMidiFile(std::span<const uint8_t> bytes);

}  // namespace quillora
