// Background loading of the reference piano's zones, seen from a host: silence before a zone
// arrives, priority for requested zones, and the zone-count and speed limits from the state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hosted_piano.hpp"
#include "instruments/reference_piano/zone_layout.hpp"

namespace quillora::refpiano::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto loadTimeout = 60s;
constexpr float audible = 1e-3f;

bool strikeSounds(HostedPiano& piano, int key, int velocity) {
    piano.reset();
    piano.noteOn(key, velocity);
    const float peak = std::max(piano.render(1024).peak(), piano.render(1024).peak());
    piano.reset();
    return peak > audible;
}

int soundingZones(HostedPiano& piano) {
    int sounding = 0;
    for (int zone = 0; zone < zoneCount; ++zone) {
        const int key = rootKeyOfRange(rangeOfZone(zone));
        sounding += strikeSounds(piano, key, layerNominalVelocity[layerOfZone(zone)]) ? 1 : 0;
    }
    return sounding;
}

TEST(ReferencePianoStreaming, NoteStruckBeforeItsZoneLoadsStaysSilentAndIsNotRetried) {
    HostedPiano piano;
    ASSERT_EQ(piano.restore({{propertyUri("loadZonesPerSecond"), 10.0f}}), LV2_STATE_SUCCESS);
    piano.activate();
    // Key 100 at velocity 30 is far from where loading starts (middle C, middle layer).
    piano.noteOn(100, 30);
    EXPECT_EQ(piano.render(1024).peak(), 0.0f);

    ASSERT_TRUE(piano.waitForLoadedZones(2, loadTimeout));
    for (int block = 0; block < 8; ++block) {
        EXPECT_EQ(piano.render(1024).peak(), 0.0f) << "block " << block;
    }
    piano.noteOn(100, 30);
    EXPECT_GT(piano.render(1024).peak(), audible);
}

TEST(ReferencePianoStreaming, RequestedZoneLoadsBeforeTheRest) {
    HostedPiano piano;
    ASSERT_EQ(piano.restore({{propertyUri("loadZonesPerSecond"), 20.0f}}), LV2_STATE_SUCCESS);
    piano.activate();
    // The top key's softest layer comes last when nothing is asked for.
    piano.noteOn(highestKey, 20);
    piano.render(256);
    ASSERT_TRUE(piano.waitForLoadedZones(2, loadTimeout));
    piano.noteOn(highestKey, 20);
    EXPECT_GT(piano.render(1024).peak(), audible);
    // At most the zone already being read at activation came before it.
    EXPECT_LE(piano.loadedZones(), 3);
}

TEST(ReferencePianoStreaming, EveryZoneLoadsAndThenSounds) {
    HostedPiano piano;
    piano.activate();
    EXPECT_FALSE(strikeSounds(piano, 60, 80));
    ASSERT_TRUE(piano.waitForLoadedZones(zoneCount, loadTimeout));
    EXPECT_TRUE(strikeSounds(piano, 60, 80));
    EXPECT_EQ(piano.loadedZones(), zoneCount);
}

TEST(ReferencePianoStreaming, SpeedZeroLoadsNothingUntilRaised) {
    HostedPiano piano;
    ASSERT_EQ(piano.restore({{propertyUri("loadZonesPerSecond"), 0.0f}}), LV2_STATE_SUCCESS);
    piano.activate();
    for (int i = 0; i < 6; ++i) {
        piano.render(256);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(piano.loadedZones(), 0);
    EXPECT_FALSE(strikeSounds(piano, 60, 80));

    ASSERT_EQ(piano.restore({{propertyUri("loadZonesPerSecond"), 1e6f}}), LV2_STATE_SUCCESS);
    ASSERT_TRUE(piano.waitForLoadedZones(zoneCount, loadTimeout));
    EXPECT_TRUE(strikeSounds(piano, 60, 80));
}

TEST(ReferencePianoStreaming, LoweringTheSpeedToZeroStopsTheZonesNotLoadedYet) {
    HostedPiano piano;
    ASSERT_EQ(piano.restore({{propertyUri("loadZonesPerSecond"), 40.0f}}), LV2_STATE_SUCCESS);
    piano.activate();
    ASSERT_TRUE(piano.waitForLoadedZones(3, loadTimeout));
    ASSERT_EQ(piano.restore({{propertyUri("loadZonesPerSecond"), 0.0f}}), LV2_STATE_SUCCESS);
    piano.render(64);
    const int atRestore = piano.loadedZones();
    std::this_thread::sleep_for(300ms);
    piano.render(64);
    // A zone already being read when the state arrived may still complete.
    EXPECT_LE(piano.loadedZones(), atRestore + 1);
    EXPECT_LT(piano.loadedZones(), zoneCount);
}

class ReferencePianoZoneLimit : public ::testing::TestWithParam<int> {};

TEST_P(ReferencePianoZoneLimit, OnlyThatManyZonesEverLoad) {
    const int limit = GetParam();
    HostedPiano piano;
    ASSERT_EQ(
        piano.restore({{propertyUri("maxLoadedZones"), int32_t{limit}}, {propertyUri("loadZonesPerSecond"), 1e6f}}),
        LV2_STATE_SUCCESS);
    piano.activate();
    ASSERT_TRUE(piano.waitForLoadedZones(limit, loadTimeout));
    std::this_thread::sleep_for(200ms);
    // Striking every zone asks for all of them; the limit still holds.
    EXPECT_EQ(soundingZones(piano), limit);
    piano.render(64);
    EXPECT_EQ(piano.loadedZones(), limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReferencePianoZoneLimit, ::testing::Values(0, 1, 5));

}  // namespace
}  // namespace quillora::refpiano::testing
