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
    uint8_t order = 0;  // the sort key of the previous event
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (!std::isfinite(e.seconds) || e.seconds < 0) std::abort();
        if (e.bytes[0] < 0x80 || e.bytes[0] >= 0xF0 || e.bytes[1] >= 0x80 || e.bytes[2] >= 0x80) std::abort();
        if (i > 0) {
            const auto& prev = events[i - 1];
            // The note-off of a zero-length note follows its own note-on; everything else at one
            // instant is in status-byte order.
            const bool ownNoteOff = prev.seconds == e.seconds && (e.bytes[0] >> 4) == 0x8 &&
                                    (prev.bytes[0] >> 4) == 0x9 && (prev.bytes[0] & 0x0F) == (e.bytes[0] & 0x0F) &&
                                    prev.bytes[1] == e.bytes[1];
            if (prev.seconds > e.seconds) std::abort();
            if (prev.seconds == e.seconds && !ownNoteOff && order > e.bytes[0]) std::abort();
            order = ownNoteOff ? prev.bytes[0] : e.bytes[0];
        } else {
            order = e.bytes[0];
        }
    }
    return 0;
}
