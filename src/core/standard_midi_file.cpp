#include "core/standard_midi_file.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace quillora {

namespace {

constexpr uint32_t noIndex = std::numeric_limits<uint32_t>::max();
constexpr double defaultMicrosecondsPerQuarter = 500000.0;

/// One message of the file.
struct ParsedEvent {
    /// Ticks from the start of its track, while reading.
    uint64_t tick = 0;
    /// The time in seconds, once the tempo map is known.
    double seconds = 0;
    /// Reading order, the last sort key: tracks in file order, messages in track order, and a
    /// note's note-off right after its note-on.
    uint32_t rank = 0;
    std::array<uint8_t, 3> bytes{};
    /// The second sort key, at equal times: the status byte, except for the note-off of a note
    /// that ends where it starts, which sorts as its note-on does (and so right after it).
    uint8_t order = 0;
};

ParsedEvent message(uint64_t tick, uint32_t rank, std::array<uint8_t, 3> bytes) {
    return {tick, 0, rank, bytes, bytes[0]};
}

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

/// Note pairing: a note-off, or a note-on with velocity 0, ends the earliest still-sounding note
/// of the same channel and key in the same track (first in, first out), so overlapping strikes of
/// one key end in the order they began. An ending with no sounding note is dropped; a note never
/// ended lasts until the end of its track. Each channel/key has a queue of sounding notes.
class NotePairing {
public:
    NotePairing() {
        head_.fill(noIndex);
        tail_.fill(noIndex);
    }

    void start(uint8_t channel, uint8_t key, uint32_t noteOnRank, uint64_t tick) {
        const size_t k = keyIndex(channel, key);
        const auto note = static_cast<uint32_t>(notes_.size());
        notes_.push_back({noteOnRank, noIndex, tick});
        if (tail_[k] == noIndex) {
            head_[k] = note;
            touchedKeys_.push_back(static_cast<uint16_t>(k));
        } else {
            notes_[tail_[k]].next = note;
        }
        tail_[k] = note;
    }

    /// The note-off that ends the earliest sounding note of this channel and key at `tick`, or
    /// nothing when none sounds.
    std::optional<ParsedEvent> end(uint8_t channel, uint8_t key, uint64_t tick) {
        const size_t k = keyIndex(channel, key);
        const uint32_t note = head_[k];
        if (note == noIndex) return std::nullopt;
        head_[k] = notes_[note].next;
        if (head_[k] == noIndex) tail_[k] = noIndex;
        return noteOff(notes_[note], channel, key, tick);
    }

    /// Ends every note still sounding at `endTick` and empties the queues for the next track.
    /// Visits only keys used in this track, never all 2048 queues.
    void endTrack(uint64_t endTick, std::vector<ParsedEvent>& events) {
        for (const uint16_t k : touchedKeys_) {
            for (uint32_t note = head_[k]; note != noIndex; note = notes_[note].next) {
                events.push_back(
                    noteOff(notes_[note], static_cast<uint8_t>(k >> 7), static_cast<uint8_t>(k & 0x7F), endTick));
            }
            head_[k] = noIndex;
            tail_[k] = noIndex;
        }
        touchedKeys_.clear();
        notes_.clear();
    }

private:
    struct SoundingNote {
        uint32_t noteOnRank;
        uint32_t next;
        uint64_t startTick;
    };
    static ParsedEvent noteOff(const SoundingNote& note, uint8_t channel, uint8_t key, uint64_t tick) {
        ParsedEvent off = message(tick, note.noteOnRank + 1, {static_cast<uint8_t>(0x80 | channel), key, 0});
        // A note of zero length keeps its note-off after its own note-on; the status-byte order
        // would put it first and leave the note sounding to the end of the piece.
        if (tick == note.startTick) off.order = static_cast<uint8_t>(0x90 | channel);
        return off;
    }
    static size_t keyIndex(uint8_t channel, uint8_t key) { return (size_t{channel} << 7) | key; }

    std::vector<SoundingNote> notes_;
    std::array<uint32_t, 2048> head_;
    std::array<uint32_t, 2048> tail_;
    std::vector<uint16_t> touchedKeys_;
};

/// Reads the events of one track chunk, in file order: each track's events come out in tick
/// order, with a note-off at the place of the message that ends its note. Bounds checks are
/// against the chunk's end, so an event can never read into the next chunk.
class TrackReader {
public:
    TrackReader(std::span<const uint8_t> chunk, std::vector<ParsedEvent>& events, std::vector<TempoChange>& tempos,
                NotePairing& pairing, uint32_t& nextRank)
        : chunk_(chunk), events_(events), tempos_(tempos), pairing_(pairing), nextRank_(nextRank) {}

    void read() {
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
        pairing_.endTrack(tick, events_);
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

    /// Ranks are bounded by the bytes read (at most two per message of two or more bytes), so
    /// this only guards the 32-bit counter against inputs of gigabytes.
    uint32_t takeRanks(uint32_t count) {
        if (nextRank_ > noIndex - count) fail(midiFileStatus::truncatedChunk, "too many events");
        const uint32_t rank = nextRank_;
        nextRank_ += count;
        return rank;
    }

    void readChannelMessage(uint8_t status, uint64_t tick) {
        const uint8_t kind = status & 0xF0;
        const uint8_t channel = status & 0x0F;
        const uint8_t first = readDataByte();
        const uint8_t second = (kind == 0xC0 || kind == 0xD0) ? 0 : readDataByte();
        if (kind == 0x90 && second > 0) {
            // The note-off's rank is reserved now: it sorts right after its note-on at equal times.
            const uint32_t rank = takeRanks(2);
            events_.push_back(message(tick, rank, {status, first, second}));
            pairing_.start(channel, first, rank, tick);
        } else if (kind == 0x80 || kind == 0x90) {
            if (const auto off = pairing_.end(channel, first, tick)) events_.push_back(*off);
        } else {
            events_.push_back(message(tick, takeRanks(1), {status, first, second}));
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
            const uint32_t microsecondsPerQuarter = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
            // Zero would put the rest of the piece at one instant.
            if (microsecondsPerQuarter == 0)
                fail(midiFileStatus::invalidTempo, "tempo of zero microseconds per quarter note");
            tempos_.push_back({tick, microsecondsPerQuarter});
            return true;
        }
        skip(length);
        return true;
    }

    std::span<const uint8_t> chunk_;
    size_t pos_ = 0;
    std::vector<ParsedEvent>& events_;
    std::vector<TempoChange>& tempos_;
    NotePairing& pairing_;
    uint32_t& nextRank_;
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

    /// Seconds at `tick`. Lookups that stay within one segment (the common case: events come
    /// in track order) skip the search.
    double seconds(uint64_t tick) {
        if (tick < segments_[hint_].tick || (hint_ + 1 < segments_.size() && tick >= segments_[hint_ + 1].tick)) {
            auto after = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                          [](uint64_t t, const Segment& s) { return t < s.tick; });
            hint_ = static_cast<size_t>(after - segments_.begin()) - 1;
        }
        return secondsAt(segments_[hint_], tick);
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
    size_t hint_ = 0;
};

bool comesBefore(const ParsedEvent& a, const ParsedEvent& b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.order != b.order) return a.order < b.order;
    return a.rank < b.rank;
}

/// Merges the tracks' sorted ranges of `events` into `out`, taking the earliest head each time.
void mergeTracks(const std::vector<ParsedEvent>& events, const std::vector<size_t>& trackStarts,
                 std::vector<TimedMidiEvent>& out) {
    struct Cursor {
        const ParsedEvent* next;
        const ParsedEvent* end;
    };
    std::vector<Cursor> heap;
    for (size_t t = 0; t + 1 < trackStarts.size(); ++t) {
        if (trackStarts[t] != trackStarts[t + 1])
            heap.push_back({events.data() + trackStarts[t], events.data() + trackStarts[t + 1]});
    }
    // A max-heap by "comes later" keeps the earliest head on top.
    const auto later = [](const Cursor& a, const Cursor& b) { return comesBefore(*b.next, *a.next); };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor& top = heap.back();
        // Take the whole stretch of this track that comes before every other track's head.
        const ParsedEvent* limit = heap.size() > 1 ? heap.front().next : nullptr;
        do {
            out.push_back({top.next->seconds, top.next->bytes});
            ++top.next;
        } while (top.next != top.end && (limit == nullptr || comesBefore(*top.next, *limit)));
        if (top.next == top.end) {
            heap.pop_back();
        } else {
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }
}

}  // namespace

bool looksLikeMidiFile(std::span<const uint8_t> firstBytes) noexcept {
    const auto startsWith = [&](size_t at, const char* tag) {
        return firstBytes.size() >= at + 4 && std::equal(tag, tag + 4, firstBytes.begin() + static_cast<ptrdiff_t>(at));
    };
    return startsWith(0, "MThd") || (startsWith(0, "RIFF") && (firstBytes.size() < 12 || startsWith(8, "RMID")));
}

namespace {

uint32_t readLittleEndian32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

/// The Standard MIDI File inside a RIFF "RMID" file: the body of its "data" chunk. Chunks are
/// word-aligned (an odd size is followed by a pad byte); the RIFF size is trusted only as far as
/// the bytes go.
std::span<const uint8_t> unwrapRmid(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12 || !std::equal(bytes.begin() + 8, bytes.begin() + 12, "RMID")) {
        fail(midiFileStatus::notMidiFile, "RIFF file that is not of form RMID");
    }
    const size_t end = std::min<uint64_t>(bytes.size(), uint64_t{readLittleEndian32(bytes.data() + 4)} + 8);
    size_t pos = 12;
    while (pos < end && end - pos >= 8) {
        const uint32_t length = readLittleEndian32(bytes.data() + pos + 4);
        if (length > end - pos - 8) fail(midiFileStatus::truncatedChunk, "RMID chunk runs past the end of the file");
        if (std::equal(bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.begin() + static_cast<ptrdiff_t>(pos) + 4,
                       "data")) {
            return bytes.subspan(pos + 8, length);
        }
        pos += 8 + size_t{length} + (length & 1);
    }
    fail(midiFileStatus::notMidiFile, "RMID file without a data chunk");
}

}  // namespace

std::vector<TimedMidiEvent> parseStandardMidiFile(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "RIFF")) bytes = unwrapRmid(bytes);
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

    std::vector<ParsedEvent> events;
    // Most files spend three to five bytes on an event; growing from here rarely copies.
    events.reserve(size / 4);
    std::vector<TempoChange> tempos;
    std::vector<size_t> trackStarts;
    NotePairing pairing;
    uint32_t nextRank = 0;

    // Format 2 tracks are independent patterns; with no one way to place them they all start at
    // time 0 and share the tempo map, like format 1 tracks.
    size_t pos = 8 + size_t{headerLength};
    for (unsigned track = 0; track < trackCount;) {
        if (size - pos < 8) fail(midiFileStatus::truncatedChunk, "file ends before every track was read");
        const uint32_t chunkLength = readBigEndian32(data + pos + 4);
        if (chunkLength > size - pos - 8) fail(midiFileStatus::truncatedChunk, "chunk runs past the end of the file");
        // Chunks of other types are skipped by their length and do not count as tracks.
        if (std::equal(data + pos, data + pos + 4, "MTrk")) {
            trackStarts.push_back(events.size());
            TrackReader(bytes.subspan(pos + 8, chunkLength), events, tempos, pairing, nextRank).read();
            ++track;
        }
        pos += 8 + size_t{chunkLength};
    }
    trackStarts.push_back(events.size());

    // The output order is a stable sort by time, then status byte, of the reading order. Each
    // track is already in time order, so only runs of equal time need sorting; then the tracks
    // are merged.
    TempoMap tempoMap(division, tempos);
    for (size_t t = 0; t + 1 < trackStarts.size(); ++t) {
        const auto begin = events.begin() + static_cast<ptrdiff_t>(trackStarts[t]);
        const auto end = events.begin() + static_cast<ptrdiff_t>(trackStarts[t + 1]);
        uint64_t lastTick = 0;
        double lastSeconds = 0;
        for (auto e = begin; e != end; ++e) {
            if (e->tick != lastTick) {
                lastTick = e->tick;
                lastSeconds = tempoMap.seconds(lastTick);
            }
            e->seconds = lastSeconds;
        }
        for (auto run = begin; run != end;) {
            auto runEnd = run + 1;
            while (runEnd != end && runEnd->seconds == run->seconds) ++runEnd;
            if (runEnd - run > 1) std::sort(run, runEnd, comesBefore);
            run = runEnd;
        }
    }
    std::vector<TimedMidiEvent> timed;
    timed.reserve(events.size());
    mergeTracks(events, trackStarts, timed);
    return timed;
}

}  // namespace quillora
