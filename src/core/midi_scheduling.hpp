// Handing MIDI messages to an instrument at a frame offset, and frames-to-time conversion for delays.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/instrument.hpp"

namespace quillora {

/// An instrument's MIDI entry: (event sample time, cable, byte count, bytes). The bytes are read only
/// during the call.
using MidiEventEntry =
    std::function<void(int64_t eventSampleTime, uint8_t cable, int32_t length, const uint8_t* bytes)>;

/// `frames` at `sampleRate` as nanoseconds, rounded half away from zero; 0 for a rate that is not a
/// finite positive number, saturating at UINT64_MAX. Pure; any thread.
uint64_t delayNanoseconds(uint32_t frames, double sampleRate) noexcept;

/// True for 1 to 3 bytes, the sizes a MIDI entry takes.
constexpr bool isValidMidiByteCount(size_t count) noexcept {
    return count >= 1 && count <= 3;
}

/// Raises `HostCommandError::invalid("bytes")`.
[[noreturn]] void throwInvalidMidiByteCount();

/// Calls `entry` with time `eventSampleTimeImmediate + offsetFrames` (that many frames into the next
/// render cycle), cable 0, and the bytes. Raises `HostCommandError::invalid("bytes")` without calling
/// the entry when the count is outside 1...3. Does not allocate on success, so the render thread may
/// call it; any thread that may call the entry.
template <typename Entry>
requires std::invocable<Entry&, int64_t, uint8_t, int32_t, const uint8_t*>
void scheduleMIDIEvent(std::span<const uint8_t> bytes, uint32_t offsetFrames, Entry&& entry) {
    if (!isValidMidiByteCount(bytes.size())) throwInvalidMidiByteCount();
    entry(eventSampleTimeImmediate + static_cast<int64_t>(offsetFrames), uint8_t{0}, static_cast<int32_t>(bytes.size()),
          bytes.data());
}

/// The same, for an entry held as a `MidiEventEntry`.
void scheduleMIDIEvent(std::span<const uint8_t> bytes, uint32_t offsetFrames, const MidiEventEntry& entry);

}  // namespace quillora
