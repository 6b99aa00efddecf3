// Volume, cancelling controllers and device-name matching.
#include "core/live_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillora {
namespace {

TEST(LiveRules, VolumeClampsAndSquaresInSinglePrecision) {
    struct Case {
        double percent;
        double clamped;
        float gain;
    };
    const float seventy = 0.7f * 0.7f;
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
    EXPECT_FLOAT_EQ(volumeGain(70), 0.49f);
}

TEST(LiveRules, CancellingControllersAreAllNotesOffAndAllSoundOffOnAnyChannel) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool cancels;
    };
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
    const std::vector<AudioOutputDevice> devices = {
        {7, "sink.default", "Headphones", true},
        {3, "Speakers", "MacBook Pro Speakers (Built-in)", false},
        {4, "sink.usb", "Speakers", false},
        {5, "sink.lower", "Monitor (built-in)", false},
    };
    struct Case {
        std::optional<std::string> name;
        std::optional<uint32_t> id;
    };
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

}  // namespace
}  // namespace quillora
