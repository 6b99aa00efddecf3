#include "core/standard_midi_file.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quillora {

namespace {

constexpr uint32_t noIndex = std::numeric_limits<uint32_t>::max();
constexpr double defaultMicrosecondsPerQuarter = 500000.0;

/// One message of the file at its tick position, in reading order. A note is stored as its
/// note-on immediately followed by its note-off, so equal-time ties keep "note-on before its own
/// note-off" and track order after sorting.
struct TickedEvent {
    uint64_t tick = 0;
    /// For a note-on whose note is still sounding: the next sounding note-on of the same channel
    /// and key (index into the event list), or `noIndex`.
    uint32_t nextSounding = noIndex;
    std::array<uint8_t, 3> bytes{};
    /// Set on a note-off whose note has not ended yet.
    bool open = false;
};

struct TempoChange {
    uint64_t tick;
    uint32_t microsecondsPerQuarter;
};

/// Time base from the header: ticks per quarter note, or a fixed number of seconds per tick for
/// SMPTE divisions (tempo events do not apply there).
struct Division {
    uint16_t ticksPerQuarter = 0;
    double smpteSecondsPerTick = 0;
};

[[noreturn]] void fail(int32_t status, const char* reason) {
    throw MidiFileError(status, reason);
}

uint32_t readBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t readBigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

/// Reads the events of one track chunk. Bounds checks are against the chunk's end, so an event
/// can never read into the next chunk.
class TrackReader {
public:
    TrackReader(std::span<const uint8_t> chunk, std::vector<TickedEvent>& events, std::vector<TempoChange>& tempos,
                std::array<uint32_t, 2048>& soundingHead, std::array<uint32_t, 2048>& soundingTail)
        : chunk_(chunk), events_(events), tempos_(tempos), head_(soundingHead), tail_(soundingTail) {}

    void read() {
        const size_t firstEvent = events_.size();
        uint64_t tick = 0;
        uint8_t runningStatus = 0;
        while (pos_ < chunk_.size()) {
            tick += readVariableLength();
            uint8_t status = peekByte();
            if (status >= 0x80) {
                ++pos_;
            } else if (runningStatus == 0) {
                fail(midiFileStatus::missingRunningStatus, "data byte with no running status");
            } else {
                status = runningStatus;
            }

            if (status < 0xF0) {
                runningStatus = status;
                readChannelMessage(status, tick);
            } else if (status == 0xFF) {
                if (!readMetaEvent(tick)) break;
            } else if (status == 0xF0 || status == 0xF7) {
                skip(readVariableLength());
            } else {
                // System common and realtime bytes have no place in a file; step over them by
                // their wire length rather than reject the file.
                skip(status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0);
            }
        }
        closeSoundingNotes(firstEvent, tick);
    }

private:
    uint8_t peekByte() const {
        if (pos_ >= chunk_.size()) fail(midiFileStatus::eventPastTrackEnd, "event runs past the end of its track");
        return chunk_[pos_];
    }
    uint8_t readByte() {
        const uint8_t byte = peekByte();
        ++pos_;
        return byte;
    }
    void skip(uint64_t count) {
        if (count > chunk_.size() - pos_)
            fail(midiFileStatus::eventPastTrackEnd, "event runs past the end of its track");
        pos_ += static_cast<size_t>(count);
    }

    uint32_t readVariableLength() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t byte = readByte();
            value = (value << 7) | (byte & 0x7F);
            if (byte < 0x80) return value;
        }
        fail(midiFileStatus::overlongVariableLength, "variable-length quantity longer than four bytes");
    }

    uint8_t readDataByte() {
        const uint8_t byte = readByte();
        if (byte >= 0x80) fail(midiFileStatus::invalidDataByte, "status byte where a data byte belongs");
        return byte;
    }

    void readChannelMessage(uint8_t status, uint64_t tick) {
        const uint8_t kind = status & 0xF0;
        const uint8_t first = readDataByte();
        const uint8_t second = (kind == 0xC0 || kind == 0xD0) ? 0 : readDataByte();
        if (kind == 0x90 && second > 0) {
            startNote(status, first, second, tick);
        } else if (kind == 0x80 || kind == 0x90) {
            endNote(status & 0x0F, first, tick);
        } else {
            events_.push_back({tick, noIndex, {status, first, second}, false});
        }
    }

    /// Returns false at the end-of-track event.
    bool readMetaEvent(uint64_t tick) {
        const uint8_t type = readByte();
        const uint32_t length = readVariableLength();
        if (type == 0x2F) return false;
        if (type == 0x51) {
            if (length != 3) fail(midiFileStatus::invalidTempo, "tempo event is not three bytes long");
            skip(3);
            const uint8_t* p = chunk_.data() + pos_ - 3;
            tempos_.push_back({tick, (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]}});
            return true;
        }
        skip(length);
        return true;
    }

    // Note pairing: a note-off, or a note-on with velocity 0, ends the earliest still-sounding
    // note of the same channel and key in this track (first in, first out), so overlapping
    // strikes of one key end in the order they began. An ending with no sounding note is dropped;
    // a note never ended lasts until the end of its track. Each channel/key keeps a queue of
    // sounding note-ons, linked through the events themselves.
    static size_t keyIndex(uint8_t channel, uint8_t key) { return (size_t{channel} << 7) | key; }

    void startNote(uint8_t status, uint8_t key, uint8_t velocity, uint64_t tick) {
        if (events_.size() >= noIndex - 2) fail(midiFileStatus::truncatedChunk, "too many events");
        const auto noteOn = static_cast<uint32_t>(events_.size());
        const uint8_t channel = status & 0x0F;
        events_.push_back({tick, noIndex, {status, key, velocity}, false});
        events_.push_back({tick, noIndex, {static_cast<uint8_t>(0x80 | channel), key, 0}, true});
        const size_t k = keyIndex(channel, key);
        if (tail_[k] == noIndex) {
            head_[k] = noteOn;
        } else {
            events_[tail_[k]].nextSounding = noteOn;
        }
        tail_[k] = noteOn;
    }

    void endNote(uint8_t channel, uint8_t key, uint64_t tick) {
        const size_t k = keyIndex(channel, key);
        const uint32_t noteOn = head_[k];
        if (noteOn == noIndex) return;
        TickedEvent& noteOff = events_[noteOn + 1];
        noteOff.tick = tick;
        noteOff.open = false;
        head_[k] = events_[noteOn].nextSounding;
        if (head_[k] == noIndex) tail_[k] = noIndex;
    }

    /// Ends every note still sounding at the track's end and leaves the queues empty for the next
    /// track; touches only this track's events, never all 2048 queues.
    void closeSoundingNotes(size_t firstEvent, uint64_t endTick) {
        for (size_t i = firstEvent; i < events_.size(); ++i) {
            TickedEvent& event = events_[i];
            if (!event.open) continue;
            event.tick = endTick;
            event.open = false;
            const size_t k = keyIndex(event.bytes[0] & 0x0F, event.bytes[1]);
            head_[k] = noIndex;
            tail_[k] = noIndex;
        }
    }

    std::span<const uint8_t> chunk_;
    size_t pos_ = 0;
    std::vector<TickedEvent>& events_;
    std::vector<TempoChange>& tempos_;
    std::array<uint32_t, 2048>& head_;
    std::array<uint32_t, 2048>& tail_;
};

Division readDivision(uint16_t raw) {
    Division division;
    if (raw & 0x8000) {
        // SMPTE: the high byte is minus the frame rate, the low byte the ticks per frame.
        const int framesCode = -static_cast<int8_t>(raw >> 8);
        const unsigned ticksPerFrame = raw & 0xFF;
        double framesPerSecond = 0;
        switch (framesCode) {
            case 24:
            case 25:
            case 30:
                framesPerSecond = framesCode;
                break;
            case 29:
                framesPerSecond = 30000.0 / 1001.0;  // 30 drop-frame runs at 29.97 frames per second
                break;
            default:
                fail(midiFileStatus::invalidHeader, "unknown SMPTE frame rate");
        }
        if (ticksPerFrame == 0) fail(midiFileStatus::invalidHeader, "zero ticks per frame");
        division.smpteSecondsPerTick = 1.0 / (framesPerSecond * ticksPerFrame);
    } else {
        if (raw == 0) fail(midiFileStatus::invalidHeader, "zero ticks per quarter note");
        division.ticksPerQuarter = raw;
    }
    return division;
}

/// The file's tempo map as piecewise-linear segments from tick to seconds.
class TempoMap {
public:
    TempoMap(const Division& division, std::vector<TempoChange>& tempos) {
        if (division.ticksPerQuarter == 0) {
            segments_.push_back({0, 0, division.smpteSecondsPerTick});
            return;
        }
        const double secondsPerTickPerMicrosecond = 1e-6 / division.ticksPerQuarter;
        segments_.push_back({0, 0, defaultMicrosecondsPerQuarter * secondsPerTickPerMicrosecond});
        // Tempo events of all tracks form one map; at one tick the last one read wins.
        std::stable_sort(tempos.begin(), tempos.end(),
                         [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
        for (const TempoChange& change : tempos) {
            const double secondsPerTick = change.microsecondsPerQuarter * secondsPerTickPerMicrosecond;
            Segment& last = segments_.back();
            if (change.tick == last.tick) {
                last.secondsPerTick = secondsPerTick;
            } else {
                segments_.push_back({change.tick, secondsAt(last, change.tick), secondsPerTick});
            }
        }
    }

    double seconds(uint64_t tick) const {
        auto after = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                      [](uint64_t t, const Segment& s) { return t < s.tick; });
        return secondsAt(*(after - 1), tick);
    }

private:
    struct Segment {
        uint64_t tick;
        double seconds;
        double secondsPerTick;
    };
    static double secondsAt(const Segment& segment, uint64_t tick) {
        return segment.seconds + static_cast<double>(tick - segment.tick) * segment.secondsPerTick;
    }

    std::vector<Segment> segments_;
};

}  // namespace

std::vector<TimedMidiEvent> parseStandardMidiFile(std::span<const uint8_t> bytes) {
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (size < 8 || !std::equal(data, data + 4, "MThd")) fail(midiFileStatus::notMidiFile, "no MThd header chunk");
    const uint32_t headerLength = readBigEndian32(data + 4);
    if (headerLength < 6) fail(midiFileStatus::notMidiFile, "header chunk shorter than six bytes");
    if (headerLength > size - 8) fail(midiFileStatus::truncatedChunk, "header chunk runs past the end of the file");
    const uint16_t format = readBigEndian16(data + 8);
    const uint16_t trackCount = readBigEndian16(data + 10);
    if (format > 2) fail(midiFileStatus::invalidHeader, "unknown file format");
    const Division division = readDivision(readBigEndian16(data + 12));

    std::vector<TickedEvent> events;
    std::vector<TempoChange> tempos;
    std::array<uint32_t, 2048> soundingHead;
    std::array<uint32_t, 2048> soundingTail;
    soundingHead.fill(noIndex);
    soundingTail.fill(noIndex);

    // Format 2 tracks are independent patterns; with no one way to place them they all start at
    // time 0 and share the tempo map, like format 1 tracks.
    size_t pos = 8 + size_t{headerLength};
    for (unsigned track = 0; track < trackCount;) {
        if (size - pos < 8) fail(midiFileStatus::truncatedChunk, "file ends before every track was read");
        const uint32_t chunkLength = readBigEndian32(data + pos + 4);
        if (chunkLength > size - pos - 8) fail(midiFileStatus::truncatedChunk, "chunk runs past the end of the file");
        const auto chunk = bytes.subspan(pos + 8, chunkLength);
        // Chunks of other types are skipped by their length and do not count as tracks.
        if (std::equal(data + pos, data + pos + 4, "MTrk")) {
            TrackReader(chunk, events, tempos, soundingHead, soundingTail).read();
            ++track;
        }
        pos += 8 + size_t{chunkLength};
    }

    const TempoMap tempoMap(division, tempos);
    std::vector<TimedMidiEvent> timed;
    timed.reserve(events.size());
    // Consecutive events often share a tick (a chord, a note-on and its controller); convert once.
    uint64_t lastTick = 0;
    double lastSeconds = 0;
    for (const TickedEvent& event : events) {
        if (event.tick != lastTick) {
            lastTick = event.tick;
            lastSeconds = tempoMap.seconds(event.tick);
        }
        timed.push_back({lastSeconds, event.bytes});
    }
    std::stable_sort(timed.begin(), timed.end(), [](const TimedMidiEvent& a, const TimedMidiEvent& b) {
        if (a.seconds != b.seconds) return a.seconds < b.seconds;
        return a.bytes[0] < b.bytes[0];
    });
    return timed;
}

}  // namespace quillora
