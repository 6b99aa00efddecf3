// Volume, cancelling controllers and device-name matching.
#include "core/live_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillora {
namespace {

// Checks the live host's rules as plain function calls, with no audio stream, device or thread
// involved. Most tests walk a table of inputs and expected results, and stream the inputs into the
// assertion so that a failing row can be told from the others. The output rules fit together: a
// request has a kind, a named device has a presence that steps from one lookup to the next, and
// kind and presence are both inputs of the restart decision. Whether delayed MIDI is cancelled is
// a separate decision, based on whether the output moved. The tests share no state, so their order
// does not matter.
TEST(LiveRules, VolumeClampsAndSquaresInSinglePrecision) {
    struct Case {
        double percent;
        double clamped;
        float gain;
    };
    // The product is formed in float because the gain is compared exactly below. Squaring in
    // double and narrowing afterwards may round to a different last bit.
    const float seventy = 0.7f * 0.7f;
    // Out-of-range input goes to the nearer end, so 150 and infinity give 100, and -5 gives 0. NaN
    // has no nearer end and must come out as silence. In range, 50 percent gives 0.5 * 0.5 = 0.25.
    for (const auto& c : std::vector<Case>{{150, 100, 1.0f},
                                           {100, 100, 1.0f},
                                           {70, 70, seventy},
                                           {50, 50, 0.25f},
                                           {0, 0, 0.0f},
                                           {-5, 0, 0.0f},
                                           {std::numeric_limits<double>::quiet_NaN(), 0, 0.0f},
                                           {std::numeric_limits<double>::infinity(), 100, 1.0f}}) {
        EXPECT_EQ(clampedVolumePercent(c.percent), c.clamped) << c.percent;
        EXPECT_EQ(volumeGain(clampedVolumePercent(c.percent)), c.gain) << c.percent;
    }
    // Anchors the curve to a literal, since the table's value for 70 is itself computed. The
    // comparison allows a few units of float rounding.
    EXPECT_FLOAT_EQ(volumeGain(70), 0.49f);
}

TEST(LiveRules, CancellingControllersAreAllNotesOffAndAllSoundOffOnAnyChannel) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool cancels;
    };
    // The high half of the first byte must be 0xB (control change) and the low half, the channel,
    // may be anything. The second byte must be 0x7B (123) or 0x78 (120). The value byte is ignored
    // and may be missing, but a lone status byte does not count. In 0x90 0x7B the same number is a
    // key, and in 0xC0 0x78 a program.
    for (const auto& c : std::vector<Case>{{{0xB0, 0x7B, 0x00}, true},
                                           {{0xB5, 0x78, 0x00}, true},
                                           {{0xBF, 0x7B, 0x7F}, true},
                                           {{0xB0, 0x7B}, true},
                                           {{0xB0}, false},
                                           {{0xB0, 0x07, 0x64}, false},
                                           {{0x90, 0x7B, 0x00}, false},
                                           {{0xC0, 0x78}, false},
                                           {{}, false}}) {
        EXPECT_EQ(isCancellingController(c.bytes), c.cancels) << testing::PrintToString(c.bytes);
    }
}

TEST(LiveRules, ARequestFindsItsDeviceByNameOrUidThenByNormalisedNameAndBlankNamesFindNone) {
    // The order matters: "Speakers" is the uid of device 3 and also the name of device 4, which
    // comes later.
    const std::vector<AudioOutputDevice> devices = {
        {7, "sink.default", "Headphones", true},
        {3, "Speakers", "MacBook Pro Speakers (Built-in)", false},
        {4, "sink.usb", "Speakers", false},
        {5, "sink.lower", "Monitor (built-in)", false},
    };
    struct Case {
        std::optional<std::string> name;
        // Empty means that no device matched, not that the default was chosen. Falling back to the
        // default is left to the caller, as FakeAudioDeviceSystem::outputDeviceID does.
        std::optional<uint32_t> id;
    };
    // "macbook pro speakers " reaches device 3 although its case, trailing space and missing
    // "(Built-in)" differ. The lower-case "(built-in)" of device 5 is not dropped in the same way,
    // so "Monitor" finds nothing while the full name in another case does.
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                           {"", std::nullopt},
                                           {"   ", std::nullopt},
                                           {"Headphones", 7},
                                           {"sink.usb", 4},
                                           // The uid of an earlier device beats the name of a later one.
                                           {"Speakers", 3},
                                           {"MacBook Pro Speakers", 3},
                                           {"macbook pro speakers ", 3},
                                           {"headphones", 7},
                                           {"Monitor", std::nullopt},
                                           {"monitor (built-in)", 5},
                                           {"Nothing like it", std::nullopt}}) {
        const auto found = findNamedOutputDevice(devices, c.name);
        EXPECT_EQ(found, c.id) << c.name.value_or("<absent>");
    }
}

TEST(LiveRules, OnlyAnAbsentNameFollowsTheDefaultAndANameOfBlanksKeepsItWhereItPlays) {
    EXPECT_EQ(outputRequestKind(std::nullopt), OutputRequestKind::followDefault);
    EXPECT_EQ(outputRequestKind(""), OutputRequestKind::defaultAsIs);
    // U+3000 is the ideographic space, so blank covers more than ASCII white space.
    EXPECT_EQ(outputRequestKind(" \t\u3000"), OutputRequestKind::defaultAsIs);
    EXPECT_EQ(outputRequestKind("Headphones"), OutputRequestKind::named);

    using P = NamedOutputPresence;
    using K = OutputRequestKind;
    struct Case {
        K kind;
        P previous;
        bool foundNow;
        uint32_t current;
        // The device the request leads to now. For a named device that is missing this is the
        // default, as in the row that goes from 3 to 1.
        uint32_t resolved;
        bool stopped;
        bool restarts;
    };
    // A differing device id is not enough to restart: with the named device already gone or
    // absent, a default that moves from 1 to 2 is ignored. A stopped stream restarts even when the
    // id stays 1.
    for (const Case& c : std::vector<Case>{
             {K::followDefault, P::present, true, 1, 2, false, true},   // a new default
             {K::followDefault, P::present, true, 1, 1, false, false},  // the same one
             {K::defaultAsIs, P::present, true, 1, 2, false, false},    // blanks: stay
             {K::named, P::present, true, 3, 3, false, false},
             {K::named, P::present, false, 3, 1, false, true},      // its device went: to the default
             {K::named, P::gone, false, 1, 2, false, false},        // gone: no following meanwhile
             {K::named, P::absent, false, 1, 2, false, false},      // never there: likewise
             {K::named, P::gone, true, 1, 3, false, true},          // back
             {K::named, P::absent, true, 1, 3, false, true},        // there now
             {K::defaultAsIs, P::present, true, 1, 1, true, true},  // a stopped stream restarts
         }) {
        EXPECT_EQ(restartsAfterAudioSystemChange(c.kind, c.previous, c.foundNow, c.current, c.resolved, c.stopped),
                  c.restarts)
            << static_cast<int>(c.kind) << " " << static_cast<int>(c.previous) << " found " << c.foundNow << " "
            << c.current << "->" << c.resolved << " stopped " << c.stopped;
    }
}

// Delayed MIDI goes with a playing output that moves, but not with a move while the server's return
// settles: what the parent sent during the outage was answered ok and keeps its time.
TEST(LiveRules, ReroutingCancelsDelayedMidiOnlyForAPlayingOutputThatMovesOutsideTheServersReturn) {
    using std::chrono::milliseconds;
    struct Case {
        bool stopped;
        bool moved;
        // Empty when there has been no server return to measure from.
        std::optional<std::chrono::nanoseconds> sinceServerReturn;
        bool cancels;
    };
    // The settling time excludes its end: one millisecond less keeps the messages, exactly the
    // full time cancels them. The 300 ms row also requires the constant to be longer than that.
    for (const Case& c : std::vector<Case>{
             {false, true, std::nullopt, true},                    // a playing output moves
             {false, false, std::nullopt, false},                  // restarted where it was
             {true, true, std::nullopt, false},                    // it had stopped
             {false, true, milliseconds(300), false},              // the default settles after a return
             {false, true, serverReturnSettling - milliseconds(1), false},
             {false, true, serverReturnSettling, true},            // a later move is a move
             {false, true, std::chrono::hours(1), true},
         }) {
        EXPECT_EQ(reroutingCancelsDelayedMidi(c.stopped, c.moved, c.sinceServerReturn), c.cancels)
            << "stopped " << c.stopped << " moved " << c.moved << " since the return "
            << (c.sinceServerReturn ? std::to_string(c.sinceServerReturn->count()) + " ns" : "none");
    }
}

TEST(LiveRules, ANamedOutputIsBackOnlyAfterItWasThereAndGone) {
    using P = NamedOutputPresence;
    using N = NamedOutputNotice;
    // A first lookup can only give present or absent, because gone requires that the device was
    // seen before.
    EXPECT_EQ(requestedOutputPresence(true), P::present);
    EXPECT_EQ(requestedOutputPresence(false), P::absent);
    struct Case {
        P previous;
        bool found;
        P next;
        N notice;
    };
    // Gone and absent both mean not found, but they stay apart across repeated misses so that a
    // later find is announced as back or as appeared. A notice comes only with a change of
    // presence, so repeated lookups with the same result stay quiet.
    for (const Case& c : std::vector<Case>{{P::present, true, P::present, N::none},
                                           {P::present, false, P::gone, N::gone},
                                           {P::gone, false, P::gone, N::none},
                                           {P::gone, true, P::present, N::back},
                                           {P::absent, false, P::absent, N::none},
                                           {P::absent, true, P::present, N::appeared}}) {
        const NamedOutputStep step = nextOutputPresence(c.previous, c.found);
        EXPECT_EQ(step.presence, c.next) << static_cast<int>(c.previous) << " " << c.found;
        EXPECT_EQ(step.notice, c.notice) << static_cast<int>(c.previous) << " " << c.found;
    }
    EXPECT_EQ(namedOutputNoticeLine(N::gone, "USB DAC"),
              "output device \"USB DAC\" is gone; playing on the default output until it returns\n");
    EXPECT_EQ(namedOutputNoticeLine(N::back, "USB DAC"), "output device \"USB DAC\" is back; playing on it again\n");
    EXPECT_EQ(namedOutputNoticeLine(N::appeared, "USB DAC"), "output device \"USB DAC\" is there now; playing on it\n");
    // No notice gives no text at all, not even a line feed.
    EXPECT_EQ(namedOutputNoticeLine(N::none, "USB DAC"), "");
    // A name with a line feed still makes one line.
    EXPECT_EQ(namedOutputNoticeLine(N::back, "a\nb"),
              "output device \"a\xEF\xBF\xBD"
              "b\" is back; playing on it again\n");
}

}  // namespace
}  // namespace quillora
