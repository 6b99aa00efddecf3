// MIDI taken from an input port of the audio graph: the translation of MIDI 2.0 universal packets
// (UMP) to MIDI 1.0 channel messages, the MIDI 1.0 byte-stream filter that keeps the channel
// messages an instrument takes, and the rate limit of the `midiIn` events told to the parent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quillora {

/// One MIDI 1.0 channel message of 2 or 3 bytes, status first.
struct Midi1Message {
    uint8_t length = 0;
    std::array<uint8_t, 3> bytes{};
    bool operator==(const Midi1Message&) const = default;
};

// --- MIDI 2.0 universal packets ---

/// The 32-bit words of the packet whose first word is `firstWord`, by its message type (the top four
/// bits): 1 for types 0, 1, 2, 6, 7; 2 for 3, 4, 8, 9, A; 3 for B, C; 4 for 5, D, E, F. Pure.
uint32_t umpWordCount(uint32_t firstWord) noexcept;

/// The most MIDI 1.0 messages one packet translates to (a registered controller: two controller
/// numbers and the value's two bytes).
inline constexpr size_t maximumMidi1PerUmp = 4;

/// The standard translation of one packet (`words`: its words, at least `umpWordCount` of them) to
/// MIDI 1.0 channel messages, written to `out`; returns how many (0 for what has no MIDI 1.0 channel
/// message: system, utility, data and stream packets, per-note controllers and management, relative
/// controllers, or too few words). Type 2 (MIDI 1.0 channel voice) passes as it is (a note-on of
/// velocity 0 as the note-off it means, velocity 64, as `MidiByteStreamFilter` gives it). Type 4 (MIDI 2.0
/// channel voice) is scaled down by dropping low bits: velocities 16 to 7 bits (a note-on whose
/// velocity becomes 0 gets 1, so that it stays a note-on), controller, pressure and
/// registered-controller values 32 to 7 bits (and the data entry's 14 bits), pitch bend 32 to 14 bits;
/// a program change with its bank flag set is preceded by Bank Select MSB and LSB; registered
/// (assignable) controllers become controllers 101/100 (99/98), 6 and 38. The packet's group is
/// dropped. Pure.
size_t translateUmp(std::span<const uint32_t> words, std::span<Midi1Message, maximumMidi1PerUmp> out) noexcept;

// --- MIDI 1.0 byte streams ---

/// Cuts a MIDI 1.0 byte stream into the channel messages an instrument takes: running status
/// resolved, a note-on of velocity 0 given as the note-off it means (velocity 64), system real-time
/// bytes (clock, start, stop, active sensing, reset) skipped wherever they fall, system exclusive
/// skipped up to its end, system common messages skipped (they end running status), stray data bytes
/// skipped. State carries from one call to the next, so a message may be split across calls. No
/// allocation. Threads: one at a time.
class MidiByteStreamFilter {
public:
    /// Takes one byte; the message it completes, if any.
    std::optional<Midi1Message> take(uint8_t byte) noexcept;
    /// Forgets any partial message and running status (a new source, or a new stream).
    void reset() noexcept { *this = MidiByteStreamFilter{}; }

private:
    uint8_t status_ = 0;  // running status; 0 when none
    uint8_t expected_ = 0;
    uint8_t have_ = 0;
    std::array<uint8_t, 2> data_{};
    bool inSysex_ = false;
    bool inCommon_ = false;  // data bytes of a system common message: skipped
};

/// The data bytes that follow a channel status byte (0x80 to 0xEF): 1 for program change and channel
/// pressure, else 2; 0 for anything else. Pure.
uint8_t channelMessageDataBytes(uint8_t status) noexcept;

// --- The `midiIn` events ---

/// At most `perSecond` events in any second (a sliding second over the times of the events told),
/// the rest counted; once there is room again, one event says how many were left out (that one counts
/// against the limit too). Time is passed in (nanoseconds of a monotonic clock, never going back).
/// Threads: one at a time.
class MidiInRateLimit {
public:
    static constexpr uint32_t defaultPerSecond = 2000;
    explicit MidiInRateLimit(uint32_t perSecond = defaultPerSecond);

    /// What to write for an event taken at `nanoseconds`: first, when `leftOut` is not 0, the event
    /// that says that many were left out, then the event itself when `tell` is true.
    struct Decision {
        uint64_t leftOut = 0;
        bool tell = false;
        bool operator==(const Decision&) const = default;
    };
    Decision take(int64_t nanoseconds) noexcept;
    /// With no event coming: the count of events left out, to be told now (and reset) when there is
    /// room for that event, else 0.
    uint64_t flush(int64_t nanoseconds) noexcept;
    /// Events left out and not yet told.
    uint64_t pendingLeftOut() const noexcept { return leftOut_; }

private:
    bool room(int64_t nanoseconds) const noexcept;
    void record(int64_t nanoseconds) noexcept;

    const uint32_t perSecond_;
    std::unique_ptr<int64_t[]> told_;  // a ring of the times of the last `perSecond_` events told
    uint32_t next_ = 0;
    uint32_t count_ = 0;
    uint64_t leftOut_ = 0;
};

}  // namespace quillora
