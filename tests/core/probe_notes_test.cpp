/*
 * Checks the helpers that pick probe notes from MIDI data and judge whether a probe was heard. Raw
 * messages or timed events are reduced to a sorted list of distinct pitch and velocity pairs, and
 * the number of probes stretches the ready timeout. A peak difference between two sample buffers
 * is then held against a threshold derived from the noise floor.
 */
#include "core/probe_notes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>
#include <vector>

namespace quillora {
namespace {

using Notes = std::vector<MidiProbeNote>;

TEST(ReadinessProbeNotes, KeepsDistinctNoteOnsWithVelocity) {
    // The same note on a second channel is a duplicate, because the channel is not part of a probe
    // note. A note-on with velocity 0 means note-off in MIDI, and the last message is too short to
    // have a velocity.
    EXPECT_EQ(readinessProbeNotes({{0x90, 60, 100}, {0x91, 60, 100}, {0x90, 60, 0}, {0x80, 60, 64}, {0x90, 62}}),
              (Notes{{60, 100}}));
    EXPECT_EQ(readinessProbeNotes({{0x9F, 21, 1, 0x55}, {0xB0, 64, 127}, {0xA0, 60, 10}, {}, {0x90}}),
              (Notes{{21, 1}}));
    // Bytes are taken whole, even out-of-range data bytes.
    EXPECT_EQ(readinessProbeNotes({{0x90, 200, 255}}), (Notes{{200, 255}}));
    EXPECT_TRUE(readinessProbeNotes(std::vector<std::vector<uint8_t>>{}).empty());
}

TEST(ReadinessProbeNotes, SortsByPitchThenVelocity) {
    EXPECT_EQ(readinessProbeNotes({{0x90, 64, 80}, {0x90, 60, 100}, {0x90, 60, 90}, {0x92, 64, 80}}),
              (Notes{{60, 90}, {60, 100}, {64, 80}}));
    // Event times play no part in the order: the note at 1.5 s comes first because its pitch, 36,
    // is lowest.
    const std::vector<TimedMidiEvent> events = {
        {0.5, {0x90, 64, 80}}, {0.0, {0x90, 60, 100}}, {1.0, {0x80, 60, 0}}, {1.5, {0x99, 36, 127}}};
    EXPECT_EQ(readinessProbeNotes(events), (Notes{{36, 127}, {60, 100}, {64, 80}}));
}

TEST(MidiProbeNoteHash, DistinguishesPitchFromVelocity) {
    const std::unordered_set<MidiProbeNote> set{{60, 100}, {100, 60}, {60, 100}};
    EXPECT_EQ(set.size(), 2u);
    // Swapped fields must hash apart, which a symmetric mix such as a plain sum or XOR would not
    // manage.
    EXPECT_NE(std::hash<MidiProbeNote>{}({1, 2}), std::hash<MidiProbeNote>{}({2, 1}));
}

TEST(ScaledReadyTimeout, AddsHalfASecondPerProbeUpToHalfAnHour) {
    // 60 s plus 10 probes at 0.5 s gives 65. With 4000 probes the sum would be 2060, so the cap of
    // 1800 applies; a negative count adds nothing.
    EXPECT_EQ(scaledReadyTimeout(60, 10), 65);
    EXPECT_EQ(scaledReadyTimeout(60, 4000), 1800);
    EXPECT_EQ(scaledReadyTimeout(60, -7), 60);
    EXPECT_EQ(scaledReadyTimeout(2000, 0), 1800);
    EXPECT_EQ(scaledReadyTimeout(std::numeric_limits<double>::quiet_NaN(), 3), readyTimeoutMaxSeconds);
    EXPECT_EQ(scaledReadyTimeout(std::numeric_limits<double>::infinity(), 3), readyTimeoutMaxSeconds);
    EXPECT_EQ(scaledReadyTimeout(0, std::numeric_limits<int64_t>::max()), readyTimeoutMaxSeconds);
}

TEST(SampleDiffPeak, TakesTheLargestDifferenceAndComparesTheOverhangWithSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // In the first row the shared sample differs by 0.125, but the unpaired 0.25 is compared with
    // silence and wins. A NaN difference is passed over wherever it stands, without hiding the
    // finite ones.
    const std::vector<Case> cases = {
        {{0.5f, 0.25f}, {0.375f}, 0.25f},
        {{0.25f, -0.75f}, {0.25f}, 0.75f},
        {{0.25f}, {0.25f, -0.75f}, 0.75f},
        {{}, {}, 0.0f},
        {{0.1f, -0.5f, 0.2f}, {0.1f, 0.5f, 0.2f}, 1.0f},
        {{nan, 0.5f}, {0.0f, 0.0f}, 0.5f},
        {{0.5f, nan}, {0.0f, 0.0f}, 0.5f},
        {{0.0f}, {0.0f, nan}, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(sampleDiffPeak(c.a, c.b), c.expected);
}

TEST(ProbeSoundThreshold, ScalesTheNoiseFloorWithAnAbsoluteMinimum) {
    // The threshold is four times the noise floor, so 0.25 gives 1.0, and at least 0.0001. A
    // negative or NaN floor falls back to that minimum.
    EXPECT_EQ(probeSoundThreshold(0), 0.0001f);
    EXPECT_EQ(probeSoundThreshold(0.25f), 1.0f);
    EXPECT_EQ(probeSoundThreshold(-1), 0.0001f);
    EXPECT_EQ(probeSoundThreshold(std::numeric_limits<float>::quiet_NaN()), 0.0001f);

    EXPECT_FALSE(probeSoundedByDifference(1.0f, 0.25f));  // equal to the threshold
    EXPECT_TRUE(probeSoundedByDifference(1.0001f, 0.25f));
    EXPECT_FALSE(probeSoundedByDifference(0.0001f, 0));
    EXPECT_TRUE(probeSoundedByDifference(0.00011f, 0));
    EXPECT_FALSE(probeSoundedByDifference(std::numeric_limits<float>::quiet_NaN(), 0));
}

}  // namespace
}  // namespace quillora
