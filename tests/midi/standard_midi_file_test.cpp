#include "core/standard_midi_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "midi_file_builder.hpp"

namespace quillora {

void PrintTo(const TimedMidiEvent& e, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{%.9f, %02X %02X %02X}", e.seconds, e.bytes[0], e.bytes[1], e.bytes[2]);
    *os << text;
}

namespace {

using namespace quillora::test;

/// Exact bytes and order; times within a nanosecond (they go through floating-point tempo arithmetic).
void expectEvents(const std::vector<TimedMidiEvent>& actual, const std::vector<TimedMidiEvent>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].bytes, expected[i].bytes) << "event " << i << ": " << ::testing::PrintToString(actual);
        EXPECT_NEAR(actual[i].seconds, expected[i].seconds, 1e-9) << "event " << i;
    }
}

std::vector<TimedMidiEvent> parse(const Bytes& bytes) {
    return parseStandardMidiFile(bytes);
}

// 480 ticks per quarter note at the default 120 bpm: one tick is 1/960 s.
constexpr uint16_t ppq480 = 480;

TEST(StandardMidiFile, ProbeFileIsOneHalfSecondMiddleC) {
    const Bytes probe{0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01,
                      0x01, 0xE0, 0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x90,
                      0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    ASSERT_EQ(probe.size(), 35u);
    expectEvents(parse(probe), {{0.0, {0x90, 60, 100}}, {0.5, {0x80, 60, 0}}});
}

TEST(StandardMidiFile, RunningStatusCarriesThroughDataBytesAndMetaEvents) {
    const Bytes file = midiFile(0, ppq480,
                                {track({
                                    event(0, {0x91, 60, 90}),
                                    event(0, {64, 80}),                      // running status: second note-on
                                    event(240, {60, 0}),                     // velocity 0 ends key 60
                                    event(0, {0xFF, 0x01, 0x02, 'h', 'i'}),  // text leaves it in place
                                    event(240, {64, 0}),
                                    event(0, {0xC1, 5}),
                                    event(0, {7}),  // running program change: one data byte
                                    endOfTrack(),
                                })});
    expectEvents(parse(file), {{0.0, {0x91, 60, 90}},
                               {0.0, {0x91, 64, 80}},
                               {0.25, {0x81, 60, 0}},
                               {0.5, {0x81, 64, 0}},
                               {0.5, {0xC1, 5, 0}},
                               {0.5, {0xC1, 7, 0}}});
}

TEST(StandardMidiFile, NoteOffFollowsTempoChangesInsideTheNote) {
    // Note held from beat 0 to beat 2; at beat 1 the tempo halves to 60 bpm.
    const Bytes file = midiFile(0, ppq480,
                                {track({
                                    event(0, {0x90, 60, 100}),
                                    tempo(480, 1000000),
                                    event(480, {0x80, 60, 64}),
                                    event(480, {0x90, 62, 100}),
                                    endOfTrack(480),
                                })});
    expectEvents(parse(file),
                 {{0.0, {0x90, 60, 100}}, {1.5, {0x80, 60, 0}}, {2.5, {0x90, 62, 100}}, {3.5, {0x80, 62, 0}}});
}

TEST(StandardMidiFile, NotePairingAtOneInstantPutsTheEndingBeforeTheStartButAZeroLengthNoteInOrder) {
    // A zero-length note: its own note-off follows its note-on, or the note would sound to the end.
    // Then key 64 struck again before its first note ends (first in, first out: the first note-off
    // ends the first strike, and it sorts before the new strike); then a note-off with nothing
    // sounding, dropped; then a chord whose notes end together in reverse order (their note-offs keep
    // note order) and, at the chord's start, a zero-length note that comes after the chord's note-ons
    // while the note ending there still comes first.
    const Bytes file = midiFile(0, ppq480,
                                {track({
                                    event(0, {0x90, 60, 10}),
                                    event(0, {0x80, 60, 0}),
                                    event(0, {0x90, 64, 20}),
                                    event(480, {0x90, 64, 30}),
                                    event(0, {0x80, 64, 0}),
                                    event(480, {0x80, 64, 0}),
                                    event(0, {0x80, 64, 0}),
                                    event(0, {0x80, 65, 0}),
                                    event(0, {0x90, 67, 1}),
                                    event(0, {0x90, 72, 1}),
                                    event(0, {0x91, 70, 5}),
                                    event(0, {0x90, 70, 0}),  // velocity 0 on another channel ends nothing
                                    event(0, {0x81, 70, 0}),
                                    event(480, {0x80, 72, 0}),
                                    event(0, {0x80, 67, 0}),
                                    endOfTrack(480),
                                })});
    expectEvents(parse(file), {{0.0, {0x90, 60, 10}},
                               {0.0, {0x80, 60, 0}},
                               {0.0, {0x90, 64, 20}},
                               {0.5, {0x80, 64, 0}},
                               {0.5, {0x90, 64, 30}},
                               {1.0, {0x80, 64, 0}},
                               {1.0, {0x90, 67, 1}},
                               {1.0, {0x90, 72, 1}},
                               {1.0, {0x91, 70, 5}},
                               {1.0, {0x81, 70, 0}},
                               {1.5, {0x80, 67, 0}},
                               {1.5, {0x80, 72, 0}}});
}

TEST(StandardMidiFile, NotesArePairedWithinTheirTrackAndEndWithIt) {
    // Track 1's note is never ended in its own track: the note-off in track 2 does not end it, and
    // it lasts until track 1's end-of-track event. Channel 2's note on the same key is separate.
    const Bytes file = midiFile(
        1, ppq480,
        {
            track({event(0, {0x90, 60, 100}), event(0, {0x92, 60, 100}), event(480, {0x82, 60, 0}), endOfTrack(960)}),
            track({event(240, {0x80, 60, 0}), endOfTrack()}),
        });
    expectEvents(parse(file),
                 {{0.0, {0x90, 60, 100}}, {0.0, {0x92, 60, 100}}, {0.5, {0x82, 60, 0}}, {1.5, {0x80, 60, 0}}});
}

TEST(StandardMidiFile, FormatOneTempoMapComesFromEveryTrack) {
    // The notes are in track 1. At tick 0 tracks 0 and 2 both set a tempo: the later track's 60 bpm
    // wins. At beat 2 track 2 sets 240 bpm.
    const Bytes file = midiFile(
        1, 96,
        {
            track({tempo(0, 2000000), endOfTrack()}),
            track({event(96, {0x90, 60, 100}), event(192, {0x80, 60, 0}), event(0, {0xB0, 64, 127}), endOfTrack()}),
            track({tempo(0, 1000000), tempo(192, 250000), endOfTrack()}),
        });
    // Beat 1 = 1 s; beat 3 = 2 s + 1 beat at 0.25 s = 2.25 s.
    expectEvents(parse(file), {{1.0, {0x90, 60, 100}}, {2.25, {0x80, 60, 0}}, {2.25, {0xB0, 64, 127}}});
}

TEST(StandardMidiFile, SmpteDivisionCountsTicksInSecondsAndIgnoresTempo) {
    struct Case {
        int8_t framesCode;
        uint8_t ticksPerFrame;
        double secondsPer100Ticks;
    };
    for (const Case& c : {Case{-25, 40, 0.1}, Case{-24, 100, 100.0 / 2400}, Case{-30, 4, 100.0 / 120},
                          Case{-29, 10, 100.0 / (10 * 30000.0 / 1001)}}) {
        const auto division = static_cast<uint16_t>((static_cast<uint8_t>(c.framesCode) << 8) | c.ticksPerFrame);
        const Bytes file =
            midiFile(0, division,
                     {track({tempo(0, 1000000), event(100, {0x90, 60, 1}), event(100, {0x80, 60, 0}), endOfTrack()})});
        SCOPED_TRACE(static_cast<int>(c.framesCode));
        expectEvents(parse(file), {{c.secondsPer100Ticks, {0x90, 60, 1}}, {2 * c.secondsPer100Ticks, {0x80, 60, 0}}});
    }
}

TEST(StandardMidiFile, SkipsSysexMetaAndUnknownChunks) {
    // Unknown chunks before, between and after the tracks do not count as tracks.
    const Bytes sequencerSpecific(128, 0x55);  // a two-byte length: 0x81 0x00
    const Bytes body = cat({event(0, {0xF0, 0x03, 0x43, 0x12, 0xF7}), event(0, {0xF7, 0x02, 0x01, 0x02}),
                            event(0, {0xFF, 0x03, 0x04, 'P', 'i', 'a', 'n'}), event(0, {0xFF, 0x7F, 0x81, 0x00}),
                            sequencerSpecific, event(480, {0xE3, 0x00, 0x40}), endOfTrack()});
    const Bytes file = cat({header(1, 2, ppq480), chunk("XFIH", {1, 2, 3, 4, 5}), chunk("MTrk", body),
                            chunk("XTRA", {0x90, 60, 100}), chunk("MTrk", {}), chunk("XEND", {9, 9})});
    expectEvents(parse(file), {{0.5, {0xE3, 0x00, 0x40}}});
}

TEST(StandardMidiFile, SortsByTimeThenStatusKeepingReadingOrderForTies) {
    const Bytes file =
        midiFile(1, ppq480,
                 {
                     track({event(0, {0xB1, 64, 127}), event(0, {0x91, 60, 100}), event(0, {0xE0, 0, 64}),
                            event(0, {0xD0, 30}), event(0, {0xA0, 60, 5}), event(0, {0xC0, 3}),
                            event(0, {0xB0, 7, 100}), event(0, {0x90, 60, 90}), endOfTrack()}),
                     track({event(0, {0xB0, 7, 50}), event(0, {0xB0, 10, 0}), endOfTrack()}),
                 });
    // Both notes last until their tracks end at time 0: zero-length notes, each note-off right after
    // its own note-on.
    expectEvents(parse(file), {{0, {0x90, 60, 90}},
                               {0, {0x80, 60, 0}},
                               {0, {0x91, 60, 100}},
                               {0, {0x81, 60, 0}},
                               {0, {0xA0, 60, 5}},
                               {0, {0xB0, 7, 100}},
                               {0, {0xB0, 7, 50}},
                               {0, {0xB0, 10, 0}},
                               {0, {0xB1, 64, 127}},
                               {0, {0xC0, 3, 0}},
                               {0, {0xD0, 30, 0}},
                               {0, {0xE0, 0, 64}}});
}

TEST(StandardMidiFile, FilesWithoutChannelMessagesYieldNothing) {
    EXPECT_TRUE(
        parse(midiFile(1, ppq480, {track({tempo(0, 400000), event(10, {0xFF, 0x06, 0x01, 'A'}), endOfTrack()})}))
            .empty());
    EXPECT_TRUE(parse(header(0, 0, ppq480)).empty());
    // Format 2, events after the end-of-track event and bytes after the announced tracks are ignored.
    EXPECT_TRUE(
        parse(cat({midiFile(2, ppq480, {track({endOfTrack(), event(0, {0x90, 60, 100})})}), {0x00, 0x01}})).empty());
}

TEST(StandardMidiFile, MalformedFilesFailWithTheirStatus) {
    const Bytes noteOn = event(0, {0x90, 60, 100});
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t status;
    };
    const Case cases[] = {
        {"empty", {}, midiFileStatus::notMidiFile},
        {"not a MIDI file", cat({chunk("RIFF", {0, 0, 0, 0, 0, 0}), track({noteOn})}), midiFileStatus::notMidiFile},
        {"short header chunk", chunk("MThd", {0, 0, 0, 1, 1}), midiFileStatus::notMidiFile},
        {"header cut off", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0}, midiFileStatus::truncatedChunk},
        {"format 3", midiFile(3, ppq480, {track({noteOn})}), midiFileStatus::invalidHeader},
        {"zero ticks per quarter", midiFile(0, 0, {track({noteOn})}), midiFileStatus::invalidHeader},
        {"SMPTE 26 fps", midiFile(0, 0xE628, {track({noteOn})}), midiFileStatus::invalidHeader},
        {"SMPTE zero ticks per frame", midiFile(0, 0xE700, {track({noteOn})}), midiFileStatus::invalidHeader},
        {"missing track", cat({header(1, 2, ppq480), track({noteOn})}), midiFileStatus::truncatedChunk},
        {"track header cut off", cat({header(0, 1, ppq480), Bytes{'M', 'T', 'r', 'k', 0, 0}}),
         midiFileStatus::truncatedChunk},
        {"track longer than file", cat({header(0, 1, ppq480), Bytes{'M', 'T', 'r', 'k', 0, 0, 0, 9, 0, 0x90, 60}}),
         midiFileStatus::truncatedChunk},
        {"unknown chunk longer than file",
         cat({header(0, 1, ppq480), Bytes{'X', 'X', 'X', 'X', 0xFF, 0xFF, 0xFF, 0xFF}}),
         midiFileStatus::truncatedChunk},
        {"note cut by chunk end", midiFile(0, ppq480, {track({event(0, {0x90, 60})}), track({event(0, {100})})}),
         midiFileStatus::eventPastTrackEnd},
        {"delta with no event", midiFile(0, ppq480, {track({noteOn, vlq(5)})}), midiFileStatus::eventPastTrackEnd},
        {"meta longer than chunk", midiFile(0, ppq480, {track({event(0, {0xFF, 0x01, 0x05, 'a'})})}),
         midiFileStatus::eventPastTrackEnd},
        {"sysex longer than chunk", midiFile(0, ppq480, {track({event(0, {0xF0, 0x7F, 0x01})})}),
         midiFileStatus::eventPastTrackEnd},
        {"five-byte delta", midiFile(0, ppq480, {track({Bytes{0x81, 0x80, 0x80, 0x80, 0x00}, {0x90, 60, 100}})}),
         midiFileStatus::overlongVariableLength},
        {"five-byte meta length", midiFile(0, ppq480, {track({event(0, {0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01})})}),
         midiFileStatus::overlongVariableLength},
        {"data byte first", midiFile(0, ppq480, {track({event(0, {60, 100})})}), midiFileStatus::missingRunningStatus},
        {"running status does not cross tracks",
         midiFile(1, ppq480, {track({noteOn, endOfTrack()}), track({event(0, {62, 100})})}),
         midiFileStatus::missingRunningStatus},
        {"status byte as data", midiFile(0, ppq480, {track({event(0, {0x90, 60, 0x80})})}),
         midiFileStatus::invalidDataByte},
        {"two-byte tempo", midiFile(0, ppq480, {track({event(0, {0xFF, 0x51, 0x02, 0x07, 0xA1})})}),
         midiFileStatus::invalidTempo},
        {"tempo of zero", midiFile(0, ppq480, {track({noteOn, tempo(10, 0), event(10, {0x80, 60, 0})})}),
         midiFileStatus::invalidTempo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse(c.bytes);
            ADD_FAILURE() << "parsed without error";
        } catch (const MidiFileError& error) {
            EXPECT_EQ(error.status(), c.status) << error.what();
        }
    }
}

}  // namespace
}  // namespace quillora
