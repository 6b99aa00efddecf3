/*
 * Checks the figures and JSON forms that describe a finished offline render. The wall limit is
 * worked out from the duration, and the peak is turned into decibels or into no value at all. One
 * sample report is then written both as an event and as a stored record, which treat a missing
 * peak differently. The record is also read back, with missing or mistyped fields refused.
 */
#include "core/render_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quillora {
namespace {

TEST(OfflineRenderWallLimit, IsTwiceTheDurationPlusAMinuteWithATwoMinuteFloor) {
    // Twice 30 plus 60 is exactly the floor of 120, so longer durations start to raise the limit:
    // 100 gives 260. NaN gets the floor, while positive infinity stays unlimited.
    EXPECT_EQ(offlineRenderWallLimit(0), 120);
    EXPECT_EQ(offlineRenderWallLimit(30), 120);
    EXPECT_DOUBLE_EQ(offlineRenderWallLimit(30.0001), 120.0002);
    EXPECT_EQ(offlineRenderWallLimit(100), 260);
    EXPECT_EQ(offlineRenderWallLimit(-5), 120);
    EXPECT_EQ(offlineRenderWallLimit(-std::numeric_limits<double>::infinity()), 120);
    EXPECT_EQ(offlineRenderWallLimit(std::numeric_limits<double>::quiet_NaN()), 120);
    EXPECT_EQ(offlineRenderWallLimit(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(PeakDecibels, ConvertsFinitePositivePeaksToDbfs) {
    EXPECT_EQ(peakDecibels(1.0f), 0.0);
    EXPECT_DOUBLE_EQ(*peakDecibels(0.5f), -6.020599913279624);
    EXPECT_DOUBLE_EQ(*peakDecibels(2.0f), 6.020599913279624);  // above full scale: reported, not clamped
    EXPECT_DOUBLE_EQ(*peakDecibels(0.25f), -12.041199826559248);
    const auto subnormal = peakDecibels(std::numeric_limits<float>::denorm_min());
    ASSERT_TRUE(subnormal.has_value());
    // The smallest subnormal float is 2 to the power of -149, and each halving costs about 6.02
    // dB, which gives about -897.07.
    EXPECT_NEAR(*subnormal, -897.07, 0.01);
    for (const float none : {0.0f, -0.0f, -0.5f, std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(peakDecibels(none).has_value()) << none;
    }
}

// The fractions used are exact in binary, so they survive a round trip and print as written.
OfflineRenderReport sampleReport(std::optional<double> peakDb) {
    return OfflineRenderReport{"vsl", 12.5, 3.25, peakDb, 42, "/tmp/out.wav"};
}

TEST(RenderedEvent, HasSevenKeysWithNullPeakWhenAbsent) {
    const nlohmann::json event = renderedEvent(sampleReport(-3.5));
    EXPECT_EQ(event, nlohmann::json::parse(R"({"event":"rendered","seconds":12.5,"peakDb":-3.5,"wallSeconds":3.25,
        "eventCount":42,"plugin":"vsl","outputPath":"/tmp/out.wav"})"));
    // The comparison above treats 42 and 42.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(event["eventCount"].is_number_integer());

    // The event keeps the peakDb key and sets it to null, so its set of keys is fixed; the stored
    // record leaves the key out.
    const nlohmann::json silent = renderedEvent(sampleReport(std::nullopt));
    EXPECT_EQ(silent.size(), 7u);
    ASSERT_TRUE(silent.contains("peakDb"));
    EXPECT_TRUE(silent["peakDb"].is_null());
}

TEST(OfflineRenderReportRecord, WritesKeysInOrderAndOmitsAbsentPeak) {
    // Comparing the dumped text checks key order, which ordered_json keeps as inserted and plain
    // json would sort by name.
    EXPECT_EQ(
        nlohmann::ordered_json(sampleReport(-1.5)).dump(),
        R"({"plugin":"vsl","seconds":12.5,"wallSeconds":3.25,"peakDb":-1.5,"eventCount":42,"outputPath":"/tmp/out.wav"})");
    EXPECT_EQ(nlohmann::ordered_json(sampleReport(std::nullopt)).dump(),
              R"({"plugin":"vsl","seconds":12.5,"wallSeconds":3.25,"eventCount":42,"outputPath":"/tmp/out.wav"})");
    EXPECT_FALSE(nlohmann::json(sampleReport(std::nullopt)).contains("peakDb"));
}

TEST(OfflineRenderReportRecord, ReadsBackAndRequiresAllButPeak) {
    for (const auto& report : {sampleReport(-1.5), sampleReport(std::nullopt)}) {
        EXPECT_EQ(nlohmann::json(report).get<OfflineRenderReport>(), report);
        EXPECT_EQ(nlohmann::ordered_json(report).get<OfflineRenderReport>(), report);
    }
    const auto withNullPeak = nlohmann::json::parse(
        R"({"plugin":"vsl","seconds":12.5,"wallSeconds":3.25,"peakDb":null,"eventCount":42,"outputPath":"/tmp/out.wav"})");
    // A null peak, as the event form writes it, reads the same as an absent one.
    EXPECT_EQ(withNullPeak.get<OfflineRenderReport>(), sampleReport(std::nullopt));

    for (const char* key : {"plugin", "seconds", "wallSeconds", "eventCount", "outputPath"}) {
        nlohmann::json missing = nlohmann::json(sampleReport(-1.5));
        missing.erase(key);
        // The reader must raise std::invalid_argument itself, as the JSON library's own exceptions
        // do not derive from it.
        EXPECT_THROW(missing.get<OfflineRenderReport>(), std::invalid_argument) << key;
    }
    const std::vector<std::pair<const char*, nlohmann::json>> wrongKinds = {
        {"plugin", 1},       {"seconds", "1"},     {"peakDb", "loud"},
        {"eventCount", 1.5}, {"eventCount", -1.0}, {"outputPath", nullptr}};
    for (const auto& [key, value] : wrongKinds) {
        nlohmann::json wrong = nlohmann::json(sampleReport(-1.5));
        wrong[key] = value;
        EXPECT_THROW(wrong.get<OfflineRenderReport>(), std::invalid_argument) << key << " = " << value;
    }
}

}  // namespace
}  // namespace quillora
