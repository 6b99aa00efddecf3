// MIDI from the graph's input: UMP to MIDI 1.0, the byte-stream filter, the midiIn rate limit.
#include "core/midi_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/live_rules.hpp"

namespace quillora {
namespace {

// Takes the words by value so that a case can pass a brace list straight in. translateUmp fills a
// fixed array and returns how many entries it wrote; copying just that many keeps the untouched,
// zeroed entries out of the comparison.
std::vector<Midi1Message> translated(std::vector<uint32_t> words) {
    std::array<Midi1Message, maximumMidi1PerUmp> out{};
    const size_t count = translateUmp(words, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count)};
}

Midi1Message m3(uint8_t a, uint8_t b, uint8_t c) {
    return {3, {a, b, c}};
}
// The third byte is filler: length 2 keeps text() from printing it, so a two-byte message compares
// by its status and one data byte.
Midi1Message m2(uint8_t a, uint8_t b) {
    return {2, {a, b, 0}};
}

// Turns messages into hex so that a failed comparison shows the bytes themselves. The space closes
// each message, which keeps boundaries visible: two-byte C1 05 and C1 06 give "C105 C106 ", and no
// messages give an empty string.
std::string text(const std::vector<Midi1Message>& messages) {
    std::string result;
    char buffer[16];
    for (const auto& m : messages) {
        for (uint8_t i = 0; i < m.length; ++i) {
            std::snprintf(buffer, sizeof buffer, "%02X", m.bytes[i]);
            result += buffer;
        }
        result += ' ';
    }
    return result;
}

TEST(Ump, WordCountFollowsTheMessageType) {
    const uint32_t expected[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
    // The message type sits in the top four bits of the first word. The low bits are arbitrary
    // filler that must not change the count.
    for (uint32_t type = 0; type < 16; ++type) EXPECT_EQ(umpWordCount(type << 28 | 0x123456), expected[type]) << type;
}

TEST(Ump, TranslatesChannelVoiceMessagesToMidi1) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        std::vector<Midi1Message> expected;
    };
    // MIDI 2.0 values are expected to keep their top bits. Velocity 0x1234 has 16 bits, and
    // shifted right by 9 it gives 0x09. Controller value 0x7FFFFFFF has 32 bits, and shifted by 25
    // it gives 0x3F. Pitch bend and registered controllers keep 14 bits: 0x80040000 shifted by 18
    // is 0x2001, so the high seven bits are 0x40 and the low seven 0x01. Pitch bend sends the low
    // part first, controllers 6 and 38 the high part first. A note-on that scales to 0 is raised
    // to 1, because MIDI 1.0 reads velocity 0 as a note-off.
    const Case cases[] = {
        // MIDI 1.0 channel voice in a packet: as it is, whatever the group.
        {"midi1 note on", {0x2A913C64}, {m3(0x91, 0x3C, 0x64)}},
        {"midi1 note on velocity 0 is a note-off", {0x20913C00}, {m3(0x81, 0x3C, 0x40)}},
        {"midi1 program change", {0x20C50700}, {m2(0xC5, 0x07)}},
        {"midi1 channel pressure", {0x20D24500}, {m2(0xD2, 0x45)}},
        {"midi1 with a system status", {0x20F80000}, {}},
        // MIDI 2.0 channel voice.
        {"note on full velocity", {0x40903C00, 0xFFFF0000}, {m3(0x90, 0x3C, 0x7F)}},
        {"note on mid velocity", {0x40953C00, 0x80000000}, {m3(0x95, 0x3C, 0x40)}},
        {"note on velocity that scales to 0 stays a note-on", {0x40903C00, 0x01FF0000}, {m3(0x90, 0x3C, 0x01)}},
        {"note on velocity 0 stays a note-on", {0x40903C00, 0x00000000}, {m3(0x90, 0x3C, 0x01)}},
        {"note on with an attribute ignores it", {0x40903C03, 0x8000ABCD}, {m3(0x90, 0x3C, 0x40)}},
        {"note off", {0x40813C00, 0x12340000}, {m3(0x81, 0x3C, 0x09)}},
        {"note off velocity 0", {0x40803C00, 0x00000000}, {m3(0x80, 0x3C, 0x00)}},
        {"poly pressure", {0x40A23C00, 0xFE000000}, {m3(0xA2, 0x3C, 0x7F)}},
        {"control change", {0x40B34000, 0x7FFFFFFF}, {m3(0xB3, 0x40, 0x3F)}},
        {"control change max", {0x40B00700, 0xFFFFFFFF}, {m3(0xB0, 0x07, 0x7F)}},
        {"all notes off", {0x40B07B00, 0x00000000}, {m3(0xB0, 0x7B, 0x00)}},
        {"program change without bank", {0x40C00000, 0x05000000}, {m2(0xC0, 0x05)}},
        {"program change with bank",
         {0x40C10001, 0x05000203},
         {m3(0xB1, 0x00, 0x02), m3(0xB1, 0x20, 0x03), m2(0xC1, 0x05)}},
        {"channel pressure", {0x40D40000, 0x80000000}, {m2(0xD4, 0x40)}},
        {"pitch bend centre", {0x40E00000, 0x80000000}, {m3(0xE0, 0x00, 0x40)}},
        {"pitch bend max", {0x40E00000, 0xFFFFFFFF}, {m3(0xE0, 0x7F, 0x7F)}},
        {"pitch bend low bits", {0x40E00000, 0x00040000}, {m3(0xE0, 0x01, 0x00)}},
        {"registered controller",
         {0x40200001, 0x80040000},
         {m3(0xB0, 101, 0), m3(0xB0, 100, 1), m3(0xB0, 6, 0x40), m3(0xB0, 38, 0x01)}},
        {"assignable controller",
         {0x40320305, 0xFFFFFFFF},
         {m3(0xB2, 99, 3), m3(0xB2, 98, 5), m3(0xB2, 6, 0x7F), m3(0xB2, 38, 0x7F)}},
        // No MIDI 1.0 channel message.
        {"per-note controller", {0x40003C01, 0x12345678}, {}},
        {"relative registered controller", {0x40400001, 0x12345678}, {}},
        {"per-note pitch bend", {0x40603C00, 0x80000000}, {}},
        {"per-note management", {0x40F03C00, 0x00000000}, {}},
        {"utility (JR timestamp)", {0x00201234}, {}},
        {"system real time (clock)", {0x10F80000}, {}},
        {"sysex 7", {0x30160102, 0x03040506}, {}},
        {"data 128", {0x50000000, 0, 0, 0}, {}},
        {"midi2 packet cut short", {0x40903C00}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(text(translated(c.words)), text(c.expected)) << c.name;
}

// The filter comes by reference, so running status and a half-received message carry over to the
// next call. take() yields a message on the byte that completes it and nothing on the others.
std::vector<Midi1Message> filtered(MidiByteStreamFilter& filter, std::vector<uint8_t> bytes) {
    std::vector<Midi1Message> out;
    for (uint8_t byte : bytes)
        if (auto m = filter.take(byte)) out.push_back(*m);
    return out;
}

TEST(MidiByteStreamFilter, KeepsChannelMessagesOnly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<Midi1Message> expected;
    };
    // Real time bytes (0xF8 and up) leave the state alone: in 90 FE 60 FA 100 the note still
    // completes, and 61 101 later reuses its status. System exclusive and system common clear the
    // running status instead, so data bytes after them are dropped until a new channel status
    // arrives.
    const Case cases[] = {
        {"note on and off", {0x90, 60, 100, 0x80, 60, 64}, {m3(0x90, 60, 100), m3(0x80, 60, 64)}},
        {"running status", {0x93, 60, 100, 62, 90, 64, 80}, {m3(0x93, 60, 100), m3(0x93, 62, 90), m3(0x93, 64, 80)}},
        {"note on velocity 0 is a note-off", {0x92, 60, 100, 60, 0}, {m3(0x92, 60, 100), m3(0x82, 60, 64)}},
        {"two-byte messages with running status", {0xC1, 5, 6, 0xD0, 7}, {m2(0xC1, 5), m2(0xC1, 6), m2(0xD0, 7)}},
        {"real time between and inside messages",
         {0xF8, 0x90, 0xFE, 60, 0xFA, 100, 0xFC, 0xFF, 61, 0xF8, 101},
         {m3(0x90, 60, 100), m3(0x90, 61, 101)}},
        {"system exclusive skipped", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xB0, 7, 100}, {m3(0xB0, 7, 100)}},
        {"system exclusive ends running status", {0x90, 60, 100, 0xF0, 1, 2, 0xF7, 61, 100}, {m3(0x90, 60, 100)}},
        {"system exclusive ended by a status byte", {0xF0, 1, 2, 0x90, 60, 100}, {m3(0x90, 60, 100)}},
        {"real time inside system exclusive", {0xF0, 1, 0xF8, 2, 0xF7, 0x80, 1, 2}, {m3(0x80, 1, 2)}},
        {"system common skipped with its data", {0xF2, 0x10, 0x20, 0xF1, 0x33, 0xF6, 0xB0, 1, 2}, {m3(0xB0, 1, 2)}},
        {"system common ends running status", {0xE0, 0, 64, 0xF3, 1, 0, 64}, {m3(0xE0, 0, 64)}},
        {"stray data bytes skipped", {1, 2, 3, 0x90, 60, 100}, {m3(0x90, 60, 100)}},
        {"a status byte abandons a partial message", {0x90, 60, 0xB0, 123, 0}, {m3(0xB0, 123, 0)}},
        {"all sound off", {0xB5, 120, 0}, {m3(0xB5, 120, 0)}},
    };
    for (const auto& c : cases) {
        // A new filter for each row, so that no running status or open system exclusive leaks from
        // one case into the next.
        MidiByteStreamFilter filter;
        EXPECT_EQ(text(filtered(filter, c.bytes)), text(c.expected)) << c.name;
    }
}

TEST(MidiByteStreamFilter, CarriesStateAcrossCallsUntilReset) {
    MidiByteStreamFilter filter;
    EXPECT_EQ(text(filtered(filter, {0x90, 60})), "");
    EXPECT_EQ(text(filtered(filter, {100})), text({m3(0x90, 60, 100)}));
    EXPECT_EQ(text(filtered(filter, {61, 99})), text({m3(0x90, 61, 99)})) << "running status across calls";
    EXPECT_EQ(text(filtered(filter, {0xF0, 1})), "");
    EXPECT_EQ(text(filtered(filter, {0x90, 1})), "") << "system exclusive across calls ends at a status byte";
    // At this point the filter holds status 0x90 and one data byte, 1. Without the reset, the 2
    // below would complete that note and 62, 90 would follow as a second one by running status.
    filter.reset();
    EXPECT_EQ(text(filtered(filter, {2, 62, 90})), "") << "no running status after a reset";
}

TEST(MidiByteStreamFilter, CancellingControllersAreSeenInTheFilteredStream) {
    // All Notes Off and All Sound Off reach the cancellation rule whether sent with their own status
    // or with running status.
    MidiByteStreamFilter filter;
    // One status byte followed by four controller and value pairs: 64, 123, 120 and 7. The two in
    // the middle are the cancelling ones.
    const auto out = filtered(filter, {0xB2, 64, 0, 123, 0, 120, 0, 7, 100});
    // Must be an assertion that stops the test: the loop indexes expected, which has four entries,
    // by the size of out.
    ASSERT_EQ(out.size(), 4u);
    const bool expected[] = {false, true, true, false};
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(isCancellingController(std::span<const uint8_t>(out[i].bytes.data(), out[i].length)), expected[i])
            << i;
}

// Times are in nanoseconds, so 1000 * ms is one second.
constexpr int64_t ms = 1000000;

TEST(MidiInRateLimit, TellsAtMostTheLimitInAnySecondThenHowManyWereLeftOut) {
    MidiInRateLimit limit(2000);
    const int64_t start = 5000 * ms;
    // 3000 events within 300 ms: the first 2000 told, the rest counted.
    uint64_t told = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto decision = limit.take(start + i * 100000);
        EXPECT_EQ(decision.leftOut, 0u);
        told += decision.tell ? 1 : 0;
    }
    EXPECT_EQ(told, 2000u);
    EXPECT_EQ(limit.pendingLeftOut(), 1000u);
    EXPECT_EQ(limit.flush(start + 999 * ms), 0u) << "a second has not passed since the first told";
    // Once the first told is a second old, the count is told in one event, which takes a slot.
    EXPECT_EQ(limit.take(start + 1000 * ms), (MidiInRateLimit::Decision{1000, false}))
        << "the report took the one free slot: this event is counted for the next report";
    // By now the events told at 0.1 ms and 0.2 ms after the start are a second old too. That frees
    // two slots: one for the report of the single event left out just before, one for this event.
    EXPECT_EQ(limit.take(start + 1000 * ms + 200000), (MidiInRateLimit::Decision{1, true}));
    EXPECT_EQ(limit.pendingLeftOut(), 0u);
}

TEST(MidiInRateLimit, FlushTellsTheCountWhenNoEventComes) {
    MidiInRateLimit limit(3);
    // Events at 0, 1 and 2 ms use up the three slots; those at 3 and 4 ms are counted. The first
    // slot frees at 1000 ms, which is when flush can tell the 2.
    for (int i = 0; i < 5; ++i) limit.take(i * ms);
    EXPECT_EQ(limit.pendingLeftOut(), 2u);
    EXPECT_EQ(limit.flush(500 * ms), 0u);
    EXPECT_EQ(limit.flush(1000 * ms), 2u);
    EXPECT_EQ(limit.flush(3000 * ms), 0u) << "told once";
    // A steady rate under the limit is never cut.
    MidiInRateLimit steady(2000);
    // One event per millisecond is 1000 a second, half the limit.
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(steady.take(10000 * ms + i * ms).tell) << i;
}

TEST(MidiInRateLimit, TheLimitHoldsOverEverySlidingSecond) {
    // Bursts at the edge of a second: a fixed window would let twice the limit through.
    MidiInRateLimit limit(100);
    std::vector<int64_t> told;
    for (int burst = 0; burst < 6; ++burst) {
        const int64_t at = burst * 500 * ms + 499 * ms;
        for (int i = 0; i < 150; ++i) {
            const auto decision = limit.take(at + i * 1000);
            // A report takes a slot just as an event does, so both go into the list, with the
            // report first. One take() can add two entries with the same time.
            if (decision.leftOut != 0) told.push_back(at + i * 1000);
            if (decision.tell) told.push_back(at + i * 1000);
        }
    }
    // Any 101 tellings in a row must span at least a second, which is the same as at most 100 in
    // every sliding second.
    for (size_t i = 100; i < told.size(); ++i) EXPECT_GE(told[i] - told[i - 100], 1000 * ms) << i;
    // Keeps the check above from passing on an empty list. The bursts at 499, 1499 and 2499 ms can
    // each fill 100 slots, while those at 999, 1999 and 2999 ms find them still taken: 300 in all.
    EXPECT_GE(told.size(), 300u) << "about the limit each second over three seconds";
}

}  // namespace
}  // namespace quillora
