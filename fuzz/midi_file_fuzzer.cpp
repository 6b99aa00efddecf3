// Feeds arbitrary bytes to the Standard MIDI File parser and checks what it promises for any input.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/standard_midi_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<quillora::TimedMidiEvent> events;
    try {
        events = quillora::parseStandardMidiFile({data, size});
    } catch (const quillora::MidiFileError& error) {
        if (error.status() >= 0) std::abort();
        return 0;
    }
    // Output is bounded by input, sorted by time then status, and only channel messages.
    if (events.size() > size) std::abort();
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (!std::isfinite(e.seconds) || e.seconds < 0) std::abort();
        if (e.bytes[0] < 0x80 || e.bytes[0] >= 0xF0 || e.bytes[1] >= 0x80 || e.bytes[2] >= 0x80) std::abort();
        if (i > 0) {
            const auto& prev = events[i - 1];
            if (prev.seconds > e.seconds || (prev.seconds == e.seconds && prev.bytes[0] > e.bytes[0])) std::abort();
        }
    }
    return 0;
}
