// One MIDI channel message of a file, at its time in seconds.
#pragma once

#include <array>
#include <cstdint>

namespace quillora {

struct TimedMidiEvent {
    double seconds = 0;
    /// Status byte first; the file reader always fills all three.
    std::array<uint8_t, 3> bytes{};
    bool operator==(const TimedMidiEvent&) const = default;
};

}  // namespace quillora
