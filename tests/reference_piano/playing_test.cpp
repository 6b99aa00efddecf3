// Playing the fully loaded reference piano: every key and layer, pitch, pedal, stealing, determinism.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>

#include "hosted_piano.hpp"
#include "instruments/reference_piano/zone_layout.hpp"

namespace quillora::refpiano::testing {
namespace {

using namespace std::chrono_literals;

// Peak level that separates sound from silence, 60 dB below full scale.
constexpr float audible = 1e-3f;

/// One fully loaded piano shared by the suite; every test starts from a reset with default sound.
class ReferencePianoPlaying : public ::testing::Test {
protected:
    // Loading is slow, so it happens once for the suite. The outcome is kept in loaded_ so that
    // each test can fail with a clear message instead of playing a half-loaded piano.
    static void SetUpTestSuite() {
        shared_ = std::make_unique<HostedPiano>();
        shared_->restore({{propertyUri("loadZonesPerSecond"), 1e6f}});
        shared_->activate();
        loaded_ = shared_->waitForLoadedZones(zoneCount, 60s);
    }
    static void TearDownTestSuite() { shared_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(loaded_) << "the piano did not finish loading";
        // The instance is shared, so settings changed by an earlier test, such as the raised tone
        // in the all-sound-off test, must be put back here. The reset then clears its voices and
        // queued messages.
        piano().restore({{propertyUri("tone"), 0.5f},
                         {propertyUri("dynamics"), 0.5f},
                         {propertyUri("release"), 0.35f},
                         {propertyUri("volume"), 1.0f}});
        piano().reset();
    }

    static HostedPiano& piano() { return *shared_; }

private:
    static inline std::unique_ptr<HostedPiano> shared_;
    static inline bool loaded_ = false;
};

/// The fundamental of a steady block, from the first strong peak of its autocorrelation.
double fundamentalHz(const std::vector<float>& x, double sampleRate) {
    // Searches periods for pitches from 2000 Hz down to 60 Hz, which at 48000 Hz means lags 24 to
    // 800.
    const size_t minLag = static_cast<size_t>(sampleRate / 2000);
    const size_t maxLag = static_cast<size_t>(sampleRate / 60);
    // Every lag compares the same number of samples, and the longest lag still stays inside x. The
    // input must therefore be longer than maxLag + 1 samples.
    const size_t n = x.size() - maxLag - 1;
    std::vector<double> r(maxLag + 2, 0.0);
    // Goes one lag beyond each end so that the peak test below has a neighbour on both sides.
    for (size_t lag = minLag - 1; lag <= maxLag + 1; ++lag) {
        double num = 0, e0 = 0, e1 = 0;
        for (size_t i = 0; i < n; ++i) {
            num += static_cast<double>(x[i]) * x[i + lag];
            e0 += static_cast<double>(x[i]) * x[i];
            e1 += static_cast<double>(x[i + lag]) * x[i + lag];
        }
        // Dividing by the energy of both windows makes lags comparable while the note decays. The
        // tiny constant avoids 0/0 on silence.
        r[lag] = num / std::sqrt(e0 * e1 + 1e-30);
    }
    double best = 0;
    for (size_t lag = minLag; lag <= maxLag; ++lag) best = std::max(best, r[lag]);
    for (size_t lag = minLag; lag <= maxLag; ++lag) {
        // Multiples of the period correlate almost as well as the period itself, so taking the
        // highest peak could report an octave too low. The first local peak above 90 % of the best
        // is taken instead.
        if (r[lag] > 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
            const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            // Fits a parabola through the three points to find the peak between whole lags. With a
            // = 0.90, b = 1.00 and c = 0.96 the shift is 0.5 * -0.06 / -0.14, about 0.21 of a
            // sample towards c.
            const double shift = 0.5 * (a - c) / (a - 2 * b + c);
            return sampleRate / (static_cast<double>(lag) + shift);
        }
    }
    // No periodic peak was found; a ratio of 0 then fails the pitch test.
    return 0;
}

std::vector<float> sustainedLeft(HostedPiano& piano, int key, int velocity) {
    piano.reset();
    piano.noteOn(key, velocity);
    piano.render(4096);  // skip the hammer attack
    // Three blocks give 12288 samples, well above the longest lag of 1600 that fundamentalHz tries
    // at 96000 Hz.
    std::vector<float> left;
    for (int i = 0; i < 3; ++i) {
        const auto block = piano.render(4096);
        left.insert(left.end(), block.left.begin(), block.left.end());
    }
    return left;
}

TEST_F(ReferencePianoPlaying, EveryKeyAndVelocityLayerSounds) {
    for (int key = lowestKey; key <= highestKey; ++key) {
        for (int velocity : {20, 80, 127}) {
            piano().reset();
            piano().noteOn(key, velocity);
            EXPECT_GT(piano().render(2048).peak(), audible) << "key " << key << " velocity " << velocity;
        }
    }
}

TEST_F(ReferencePianoPlaying, HarderStrikesAreLouder) {
    float previous = 0;
    for (int velocity : {20, 50, 80, 110, 127}) {
        piano().reset();
        piano().noteOn(60, velocity);
        const float peak = piano().render(4096).peak();
        // Each step must be at least 10 % louder than the last. The first merely has to be above
        // zero.
        EXPECT_GT(peak, previous * 1.1f) << "velocity " << velocity;
        previous = peak;
    }
}

struct PitchCase {
    int key;
    double sampleRate;
    friend void PrintTo(const PitchCase& c, std::ostream* os) { *os << "key " << c.key << " at " << c.sampleRate; }
};

class ReferencePianoPitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(ReferencePianoPitch, KeysBetweenSampledRootsAreResampledToTheirPitch) {
    const auto [key, rate] = GetParam();
    // The sample rate is fixed when a plug-in is instantiated, so these cases cannot use the
    // shared piano.
    HostedPiano piano(rate);
    piano.restore({{propertyUri("loadZonesPerSecond"), 1e6f}});
    piano.activate();
    // This strike goes out with the first block rendered while waiting. The measured note is a new
    // one, since sustainedLeft resets and strikes again.
    piano.noteOn(key, 80);  // asks for this zone first
    ASSERT_TRUE(piano.waitForLoadedZones(2, 60s));
    // Equal temperament around key 69 at 440 Hz: key 45 is 24 semitones lower, so 440 / 4 = 110
    // Hz.
    const double expected = 440.0 * std::exp2((key - 69) / 12.0);
    // Stiff strings sound a little sharp; a semitone away would be about 6 % off.
    EXPECT_NEAR(fundamentalHz(sustainedLeft(piano, key, 80), rate) / expected, 1.0, 0.012);
}

// 69 is a sampled root; 68 and 70 are played from it a semitone down and up.
INSTANTIATE_TEST_SUITE_P(Keys, ReferencePianoPitch,
                         ::testing::Values(PitchCase{69, 48000}, PitchCase{68, 48000}, PitchCase{70, 48000},
                                           PitchCase{45, 48000}, PitchCase{69, 44100}, PitchCase{70, 96000}));

TEST_F(ReferencePianoPlaying, SameNotesAfterResetRenderBitIdentical) {
    // Covers the pedal, strikes in mid-block and a release and a new note between blocks, so a
    // voice or controller state left over from the first run would show up in the second.
    auto play = [&] {
        piano().reset();
        piano().controlChange(64, 127);
        piano().noteOn(48, 70);
        piano().noteOn(60, 100, 100);
        piano().noteOn(64, 40, 333);
        std::vector<StereoBlock> blocks;
        blocks.push_back(piano().render(1024));
        piano().noteOff(60);
        piano().noteOn(91, 127, 17);
        for (int i = 0; i < 6; ++i) blocks.push_back(piano().render(1024));
        return blocks;
    };
    const auto first = play();
    const auto second = play();
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        // Guards against a false pass in which both runs are silent.
        EXPECT_GT(first[i].peak(), audible);
        // Compares bits rather than values, so even 0.0 against -0.0 counts as a difference.
        EXPECT_EQ(std::memcmp(first[i].left.data(), second[i].left.data(), first[i].left.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(first[i].right.data(), second[i].right.data(), first[i].right.size() * sizeof(float)), 0);
    }
}

struct HoldCase {
    const char* name;
    std::vector<std::vector<uint8_t>> afterStrike;
    bool stillSounding;
    friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class ReferencePianoHold : public ReferencePianoPlaying, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(ReferencePianoHold, NoteSoundsAfterTheseMessagesOnlyWhenHeld) {
    const HoldCase& c = GetParam();
    piano().noteOn(52, 90);
    piano().render(2048);
    // All go out at frame 0 of the next block, in the listed order, which render keeps.
    for (const auto& message : c.afterStrike) piano().send(message);
    // The default release falls 60 dB in 0.35 s; a held note still rings after a second.
    EXPECT_EQ(piano().renderFor(1.2) > audible, c.stillSounding);
}

// Raw messages on the first MIDI channel: controller 64 is the sustain pedal and 123 is all notes
// off. The key-up must name key 52, the one the test strikes.
const std::vector<uint8_t> pedalDown{0xB0, 64, 127};
const std::vector<uint8_t> pedalUp{0xB0, 64, 0};
const std::vector<uint8_t> keyUp{0x80, 52, 0};
const std::vector<uint8_t> allNotesOff{0xB0, 123, 0};

INSTANTIATE_TEST_SUITE_P(
    Messages, ReferencePianoHold,
    ::testing::Values(HoldCase{"nothing", {}, true}, HoldCase{"keyUp", {keyUp}, false},
                      HoldCase{"pedalThenKeyUp", {pedalDown, keyUp}, true},
                      HoldCase{"pedalKeyUpPedalUp", {pedalDown, keyUp, pedalUp}, false},
                      HoldCase{"velocityZeroNoteOn", {{0x90, 52, 0}}, false},
                      HoldCase{"allNotesOff", {allNotesOff}, false},
                      HoldCase{"pedalThenAllNotesOff", {pedalDown, allNotesOff}, true},
                      HoldCase{"pedalKeyUpResetControllers", {pedalDown, keyUp, {0xB0, 121, 0}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReferencePianoPlaying, AllSoundOffSilencesAtOnceEvenWithPedalAndTone) {
    piano().restore({{propertyUri("tone"), 0.9f}});
    piano().controlChange(64, 127);
    for (int key : {40, 52, 64, 76}) piano().noteOn(key, 110);
    ASSERT_GT(piano().render(1024).peak(), audible);
    // Sent at frame 100 so that the test can tell exact timing from silencing the whole block.
    piano().controlChange(120, 0, 100);
    const StereoBlock block = piano().render(1024);
    // The notes must still sound before the message takes effect.
    EXPECT_GT(*std::max_element(block.left.begin(), block.left.begin() + 100), 0.0f);
    // From frame 100 on the output must be exactly zero, which leaves no room for a fade or a
    // ringing tail.
    for (size_t t = 100; t < block.left.size(); ++t) {
        ASSERT_EQ(block.left[t], 0.0f) << "frame " << t;
        ASSERT_EQ(block.right[t], 0.0f) << "frame " << t;
    }
}

class ReferencePianoStealing : public ReferencePianoPlaying, public ::testing::WithParamInterface<int> {};

// The first note is held; `others` notes follow and are let go. With 32 voices the first note
// survives 31 others and is stolen, being the oldest, by the 32nd.
TEST_P(ReferencePianoStealing, OldestNoteIsStolenBeyondThePolyphony) {
    const int others = GetParam();
    piano().noteOn(30, 80);
    piano().render(256);
    // Keys run from 40 up to 71 at most, so each is distinct and none strikes the held key 30
    // again.
    for (int i = 0; i < others; ++i) piano().noteOn(40 + i, 80);
    piano().render(256);
    for (int i = 0; i < others; ++i) piano().noteOff(40 + i);
    // After a second the released notes have died away, so any sound left comes from key 30, which
    // was never released.
    EXPECT_EQ(piano().renderFor(1.0) > audible, others < 32);
}

// The two sides of the limit: 1 + 31 notes fill the 32 voices, and 1 + 32 need one more.
INSTANTIATE_TEST_SUITE_P(Others, ReferencePianoStealing, ::testing::Values(31, 32));

TEST_F(ReferencePianoPlaying, NewestNoteSurvivesAFloodOfNotes) {
    // Steps of 7 modulo 88 visit every key from 21 to 108 before repeating. Velocities run from 1
    // to 100 and so never reach 0, which would mean note-off. The offsets place all of them before
    // the note at frame 200.
    for (int i = 0; i < 100; ++i) piano().noteOn(21 + (i * 7) % 88, 1 + i % 127, static_cast<uint32_t>(i));
    piano().noteOn(90, 100, 200);
    piano().render(1024);
    // Releases everything but key 90, so that what still sounds a second later can be credited to
    // the newest note.
    for (int key = lowestKey; key <= highestKey; ++key) {
        if (key != 90) piano().noteOff(key);
    }
    piano().render(1024);
    EXPECT_GT(piano().renderFor(1.0), audible);
    piano().noteOff(90);
    // Shows that the sound was key 90 and that its release still works after the stealing, with no
    // voice left hanging.
    EXPECT_LT(piano().renderFor(1.0), audible);
}

}  // namespace
}  // namespace quillora::refpiano::testing
