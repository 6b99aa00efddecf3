// The reference piano's settings through the LV2 state interface: round trip, ranges, bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hosted_piano.hpp"

namespace quillora::refpiano::testing {
namespace {

// Checks what the piano saves and restores by comparing whole state maps. settings builds a full
// map in a fixed argument order, with the zone count as int32_t and the rest as float, the types a
// save is expected to return even when a restore supplied others.
StateMap settings(float tone, float dynamics, float release, float volume, int32_t maxZones, float speed) {
    return {{propertyUri("tone"), tone},
            {propertyUri("dynamics"), dynamics},
            {propertyUri("release"), release},
            {propertyUri("volume"), volume},
            {propertyUri("maxLoadedZones"), maxZones},
            {propertyUri("loadZonesPerSecond"), speed}};
}

TEST(ReferencePianoState, SavesEverySettingWithItsDefault) {
    HostedPiano piano;
    EXPECT_EQ(piano.save(), settings(0.5f, 0.5f, 0.35f, 1.0f, 90, 100.0f));
}

TEST(ReferencePianoState, RestoredSettingsRoundTripIntoAnotherInstance) {
    // Each value differs from its default, so a setting dropped on either way shows up.
    const StateMap custom = settings(0.25f, 0.75f, 1.5f, 0.5f, 12, 7.5f);
    HostedPiano first;
    ASSERT_EQ(first.restore(custom), LV2_STATE_SUCCESS);
    const StateMap saved = first.save();
    EXPECT_EQ(saved, custom);

    HostedPiano second;
    ASSERT_EQ(second.restore(saved), LV2_STATE_SUCCESS);
    EXPECT_EQ(second.save(), custom);
}

TEST(ReferencePianoState, ValuesOutsideTheirRangesAreClamped) {
    HostedPiano piano;
    // The two restores hit opposite ends of each range: release 0.0 becomes 0.02 here and 99.0
    // becomes 10.0 below, and infinity is clamped to 1e6 rather than ignored.
    ASSERT_EQ(piano.restore(settings(-1.0f, 7.0f, 0.0f, 100.0f, 1000, -5.0f)), LV2_STATE_SUCCESS);
    EXPECT_EQ(piano.save(), settings(0.0f, 1.0f, 0.02f, 4.0f, 90, 0.0f));
    ASSERT_EQ(piano.restore(settings(2.0f, -1.0f, 99.0f, -1.0f, -3, std::numeric_limits<float>::infinity())),
              LV2_STATE_SUCCESS);
    EXPECT_EQ(piano.save(), settings(1.0f, 0.0f, 10.0f, 0.0f, 0, 1e6f));
}

TEST(ReferencePianoState, OtherNumberTypesAreAcceptedAndMissingOrNanKeysKeepTheirValue) {
    HostedPiano piano;
    // NaN has no place in a range, so tone stays 0.5, while 40.0 becomes the integer 40 and the
    // integer 2 becomes 2.0f.
    ASSERT_EQ(piano.restore({{propertyUri("maxLoadedZones"), 40.0},
                             {propertyUri("release"), int32_t{2}},
                             {propertyUri("tone"), std::nanf("")}}),
              LV2_STATE_SUCCESS);
    EXPECT_EQ(piano.save(), settings(0.5f, 0.5f, 2.0f, 1.0f, 40, 100.0f));
}

TEST(ReferencePianoState, WrongTypeIsReportedAndTheOtherValuesStillApply) {
    HostedPiano piano;
    // The error does not undo the restore: volume becomes 2.0, tone keeps 0.5, and the foreign key
    // is passed over.
    EXPECT_EQ(piano.restore({{propertyUri("tone"), std::string("bright")},
                             {propertyUri("volume"), 2.0f},
                             {"urn:somebody-else#tone", 0.1f}}),
              LV2_STATE_ERR_BAD_TYPE);
    EXPECT_EQ(piano.save(), settings(0.5f, 0.5f, 0.35f, 2.0f, 90, 100.0f));
}

}  // namespace
}  // namespace quillora::refpiano::testing
