/*
 * Turns incoming MIDI, either universal packets or a byte stream, into MIDI 1.0 channel messages,
 * and limits how many events are reported per second. Packets are translated one at a time without
 * memory, while the byte filter keeps running status and partial data between calls. Both paths
 * build their results with the same `message` helpers and agree on how many data bytes a status
 * takes. The rate limiter is independent of them: it works on the times passed to it and a ring of
 * the times already told.
 */
#include "core/midi_input.hpp"

#include <algorithm>

namespace quillora {
namespace {

constexpr int64_t nanosecondsPerSecond = 1000000000;

Midi1Message message(uint8_t status, uint8_t data1, uint8_t data2) noexcept {
    // Masking to 7 bits keeps a data byte from ever reading as a status byte.
    return Midi1Message{3, {status, static_cast<uint8_t>(data1 & 0x7F), static_cast<uint8_t>(data2 & 0x7F)}};
}

Midi1Message message(uint8_t status, uint8_t data1) noexcept {
    return Midi1Message{2, {status, static_cast<uint8_t>(data1 & 0x7F), 0}};
}

// MIDI 2.0 to 1.0 scales down by keeping the high bits.
uint8_t seven(uint32_t value32) noexcept {
    // Keeps the top 7 of 32 bits: 0x80000000 gives 64 and 0xFFFFFFFF gives 127.
    return static_cast<uint8_t>(value32 >> 25);
}
uint8_t velocitySeven(uint32_t velocity16) noexcept {
    return static_cast<uint8_t>((velocity16 & 0xFFFF) >> 9);
}

size_t translateMidi2ChannelVoice(uint32_t word0, uint32_t word1, std::span<Midi1Message, maximumMidi1PerUmp> out) {
    const uint8_t opcode = static_cast<uint8_t>((word0 >> 20) & 0xF);
    const uint8_t channel = static_cast<uint8_t>((word0 >> 16) & 0xF);
    const uint8_t index = static_cast<uint8_t>((word0 >> 8) & 0x7F);  // note, controller, bank
    const uint8_t index2 = static_cast<uint8_t>(word0 & 0x7F);        // registered controller's index
    switch (opcode) {
        case 0x8:  // note off
            out[0] = message(static_cast<uint8_t>(0x80 | channel), index, velocitySeven(word1 >> 16));
            return 1;
        case 0x9: {  // note on: velocity 0 would turn it into a note-off
            // Any 16-bit velocity below 0x0200 scales to 0: 0x01FF >> 9 is 0, which is raised to 1
            // here.
            const uint8_t velocity = std::max<uint8_t>(velocitySeven(word1 >> 16), 1);
            out[0] = message(static_cast<uint8_t>(0x90 | channel), index, velocity);
            return 1;
        }
        case 0xA:  // poly pressure
            out[0] = message(static_cast<uint8_t>(0xA0 | channel), index, seven(word1));
            return 1;
        case 0xB:  // control change
            out[0] = message(static_cast<uint8_t>(0xB0 | channel), index, seven(word1));
            return 1;
        case 0xC: {  // program change, with Bank Select first when the bank is valid
            const uint8_t status = static_cast<uint8_t>(0xB0 | channel);
            size_t count = 0;
            // The bank messages must come before the program change, because a receiver applies
            // the selected bank when the program change arrives. With them the packet yields three
            // messages, otherwise one.
            if ((word0 & 0x1) != 0) {
                out[count++] = message(status, 0, static_cast<uint8_t>((word1 >> 8) & 0x7F));
                out[count++] = message(status, 32, static_cast<uint8_t>(word1 & 0x7F));
            }
            out[count++] = message(static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>((word1 >> 24) & 0x7F));
            return count;
        }
        case 0xD:  // channel pressure
            out[0] = message(static_cast<uint8_t>(0xD0 | channel), seven(word1));
            return 1;
        case 0xE: {  // pitch bend: 14 bits, LSB first
            // The centre value 0x80000000 becomes 0x2000, sent as low byte 0 and high byte 64,
            // which is the MIDI 1.0 centre.
            const uint32_t bend = word1 >> 18;
            out[0] = message(static_cast<uint8_t>(0xE0 | channel), static_cast<uint8_t>(bend & 0x7F),
                             static_cast<uint8_t>(bend >> 7));
            return 1;
        }
        case 0x2:    // registered controller (RPN)
        case 0x3: {  // assignable controller (NRPN)
            const uint8_t status = static_cast<uint8_t>(0xB0 | channel);
            const bool registered = opcode == 0x2;
            // Controllers 6 and 38 act on whichever parameter was selected last, so the two
            // selecting controllers go out first. A value of 0x80000000 becomes 0x2000: 64 for
            // controller 6 and 0 for controller 38.
            const uint32_t value14 = word1 >> 18;
            out[0] = message(status, registered ? 101 : 99, index);
            out[1] = message(status, registered ? 100 : 98, index2);
            out[2] = message(status, 6, static_cast<uint8_t>(value14 >> 7));
            out[3] = message(status, 38, static_cast<uint8_t>(value14 & 0x7F));
            return 4;
        }
        default:  // per-note controllers and management, relative controllers: no MIDI 1.0 form
            return 0;
    }
}

}  // namespace

uint32_t umpWordCount(uint32_t firstWord) noexcept {
    static constexpr uint8_t words[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
    return words[firstWord >> 28];
}

size_t translateUmp(std::span<const uint32_t> words, std::span<Midi1Message, maximumMidi1PerUmp> out) noexcept {
    // Type 4 packets take two words, so this check is what makes reading `words[1]` below valid.
    if (words.empty() || words.size() < umpWordCount(words[0])) return 0;
    const uint32_t word0 = words[0];
    switch (word0 >> 28) {
        case 0x2: {  // MIDI 1.0 channel voice
            const uint8_t status = static_cast<uint8_t>((word0 >> 16) & 0xFF);
            const uint8_t dataBytes = channelMessageDataBytes(status);
            // Zero means the status byte is not a channel status (0x80 to 0xEF), so the packet
            // yields nothing.
            if (dataBytes == 0) return 0;
            const uint8_t data1 = static_cast<uint8_t>((word0 >> 8) & 0x7F);
            const uint8_t data2 = static_cast<uint8_t>(word0 & 0x7F);
            if (dataBytes == 1) {
                out[0] = message(status, data1);
            } else if ((status & 0xF0) == 0x90 && data2 == 0) {
                // As on a MIDI 1.0 byte stream: the note-off it means.
                out[0] = message(static_cast<uint8_t>(0x80 | (status & 0x0F)), data1, 64);
            } else {
                out[0] = message(status, data1, data2);
            }
            return 1;
        }
        case 0x4:
            return translateMidi2ChannelVoice(word0, words[1], out);
        default:
            return 0;
    }
}

uint8_t channelMessageDataBytes(uint8_t status) noexcept {
    if (status < 0x80 || status >= 0xF0) return 0;
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

std::optional<Midi1Message> MidiByteStreamFilter::take(uint8_t byte) noexcept {
    // Returns before touching any state, so a clock byte inside a message does no harm: 90 3C F8
    // 40 still completes the note-on.
    if (byte >= 0xF8) return std::nullopt;  // real time: anywhere, changes nothing
    if (byte >= 0x80) {
        // Any status byte other than real time ends a system exclusive message.
        inSysex_ = byte == 0xF0;
        inCommon_ = false;
        // A new status byte discards a half-received message instead of mixing its data into the
        // next one.
        have_ = 0;
        if (byte >= 0xF0) {
            // System exclusive and system common end running status; their data is skipped.
            status_ = 0;
            inCommon_ = byte != 0xF0 && byte != 0xF7;
            return std::nullopt;
        }
        status_ = byte;
        expected_ = channelMessageDataBytes(byte);
        return std::nullopt;
    }
    // Past this point `status_` is a channel status and `expected_` is 1 or 2, so `have_` stays
    // within the two bytes of `data_`.
    if (inSysex_ || inCommon_ || status_ == 0) return std::nullopt;
    data_[have_++] = byte;
    if (have_ < expected_) return std::nullopt;
    // For example, 90 3C 40 3E 40 gives two note-ons, for 3C and 3E, from a single status byte.
    have_ = 0;  // running status: the next data bytes start a message of the same status
    if (expected_ == 1) return message(status_, data_[0]);
    if ((status_ & 0xF0) == 0x90 && data_[1] == 0)
        return message(static_cast<uint8_t>(0x80 | (status_ & 0x0F)), data_[0], 64);
    return message(status_, data_[0], data_[1]);
}

// A limit of 0 is raised to 1 so that the ring has a slot. `told_` is sized from the raised
// `perSecond_`, which relies on that member being declared first.
MidiInRateLimit::MidiInRateLimit(uint32_t perSecond)
    : perSecond_(std::max<uint32_t>(perSecond, 1)), told_(new int64_t[perSecond_]()) {}

// Once the ring is full, `next_` is both the slot to overwrite and the oldest time. With a limit
// of 2 and events told at 0 and 0.4 s, there is no room at 0.9 s but there is at 1.0 s.
bool MidiInRateLimit::room(int64_t nanoseconds) const noexcept {
    // The oldest of the last `perSecond_` told must be a second old or more.
    return count_ < perSecond_ || nanoseconds - told_[next_] >= nanosecondsPerSecond;
}

void MidiInRateLimit::record(int64_t nanoseconds) noexcept {
    told_[next_] = nanoseconds;
    next_ = next_ + 1 == perSecond_ ? 0 : next_ + 1;
    // Stops at `perSecond_`; from then on `room` decides by the times alone.
    count_ = std::min(count_ + 1, perSecond_);
}

// While events are left out, the count has to be told before another event can be. With a limit of
// 2, events at 0 and 0.1 s are told and one at 0.2 s is left out. An event at 1.0 s has room for
// the count only and is itself left out, starting a new count; had it come at 1.1 s, both would
// fit.
MidiInRateLimit::Decision MidiInRateLimit::take(int64_t nanoseconds) noexcept {
    Decision decision;
    if (leftOut_ != 0) {
        if (!room(nanoseconds)) {
            ++leftOut_;
            return decision;
        }
        decision.leftOut = leftOut_;
        leftOut_ = 0;
        record(nanoseconds);
    }
    if (room(nanoseconds)) {
        decision.tell = true;
        record(nanoseconds);
    } else {
        ++leftOut_;
    }
    return decision;
}

// The returned count is cleared here and its time recorded as a told event, so the caller must
// report a nonzero result or the number is lost.
uint64_t MidiInRateLimit::flush(int64_t nanoseconds) noexcept {
    if (leftOut_ == 0 || !room(nanoseconds)) return 0;
    const uint64_t leftOut = leftOut_;
    leftOut_ = 0;
    record(nanoseconds);
    return leftOut;
}

}  // namespace quillora
