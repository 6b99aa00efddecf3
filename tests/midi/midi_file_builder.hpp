// Builds Standard MIDI File bytes in tests, so fixtures read as the events they hold.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillora::test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

/// A variable-length quantity: 7 bits a byte, most significant first, top bit set on all but the last.
inline Bytes vlq(uint32_t value) {
    Bytes out{static_cast<uint8_t>(value & 0x7F)};
    while (value >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
    return out;
}

inline Bytes chunk(const std::string& id, const Bytes& body) {
    const auto n = static_cast<uint32_t>(body.size());
    Bytes out(id.begin(), id.end());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return chunk("MThd",
                 {static_cast<uint8_t>(format >> 8), static_cast<uint8_t>(format), static_cast<uint8_t>(tracks >> 8),
                  static_cast<uint8_t>(tracks), static_cast<uint8_t>(division >> 8), static_cast<uint8_t>(division)});
}

/// One event: its delta time, then its bytes as written (status byte optional under running status).
inline Bytes event(uint32_t delta, Bytes bytes) {
    return cat({vlq(delta), bytes});
}

inline Bytes tempo(uint32_t delta, uint32_t microsecondsPerQuarter) {
    return event(delta,
                 {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsecondsPerQuarter >> 16),
                  static_cast<uint8_t>(microsecondsPerQuarter >> 8), static_cast<uint8_t>(microsecondsPerQuarter)});
}

inline Bytes endOfTrack(uint32_t delta = 0) {
    return event(delta, {0xFF, 0x2F, 0x00});
}

inline Bytes track(std::initializer_list<Bytes> events) {
    return chunk("MTrk", cat(events));
}

/// A file with one track chunk per entry; the header announces them all.
inline Bytes midiFile(uint16_t format, uint16_t division, std::initializer_list<Bytes> trackChunks) {
    Bytes out = header(format, static_cast<uint16_t>(trackChunks.size()), division);
    for (const Bytes& t : trackChunks) out.insert(out.end(), t.begin(), t.end());
    return out;
}

}  // namespace quillora::test
