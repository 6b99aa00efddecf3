// The reference piano as the host's `vsl` entry: found by its component codes, driven through the
// host's LV2 instrument, its settings carried in the host's state dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/catalog.hpp"
#include "core/instrument.hpp"
#include "platform/lv2/lv2_host.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

Lv2SearchPath shippedOnly() {
    Lv2SearchPath path;
    path.bundledDirectories = {QUILLORA_BUNDLE_DIR};
    return path;
}

const SupportedPlugin& vsl() {
    static const SupportedPlugin plugin = *SupportedPlugin::fromId("vsl");
    return plugin;
}

/// Peak of two blocks after a reset and a note-on of `key` at `velocity`.
float strikePeak(Instrument& piano, int key, int velocity) {
    piano.reset();
    const uint8_t on[] = {0x90, static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)};
    piano.scheduleMidiEvent(eventSampleTimeImmediate, 0, 3, on);
    std::vector<float> left(maximumRenderFrames), right(maximumRenderFrames);
    float* channels[] = {left.data(), right.data()};
    float peak = 0;
    for (int block = 0; block < 2; ++block) {
        const RenderResult result = piano.render(maximumRenderFrames, channels);
        EXPECT_EQ(result.status, renderStatus::success);
        EXPECT_EQ(result.frames, maximumRenderFrames);
        for (float v : left) peak = std::max(peak, std::fabs(v));
        for (float v : right) peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

/// Sets one of the piano's saved properties inside the host's state dictionary.
void setProperty(PlistDictionary& state, const std::string& name, double value) {
    auto& properties = std::get<PlistDictionary>(state.at("properties").value);
    auto& entry = std::get<PlistDictionary>(properties.at("urn:quillora:reference-piano#" + name).value);
    if (entry.at("value").is<int64_t>()) {
        entry["value"] = static_cast<int64_t>(value);
    } else {
        entry["value"] = value;
    }
}

double property(const PlistDictionary& state, const std::string& name) {
    const auto& properties = state.at("properties").as<PlistDictionary>();
    const auto& value = properties.at("urn:quillora:reference-piano#" + name).as<PlistDictionary>().at("value");
    return value.is<int64_t>() ? static_cast<double>(value.as<int64_t>()) : value.as<double>();
}

TEST(ReferencePianoInProjectHost, ServesTheStreamingEntry) {
    EXPECT_EQ(servingPluginUri(vsl(), shippedOnly()), "urn:quillora:reference-piano");
    const auto available = installedPlugins(shippedOnly());
    ASSERT_FALSE(available.empty());
    EXPECT_EQ(available.front(), (PluginAvailability{"vsl", vsl().name, true}));
}

TEST(ReferencePianoInProjectHost, FirstStrikeIsSilentThenTheNoteSoundsOnceStreamed) {
    auto piano = instantiate(vsl(), shippedOnly());
    piano->allocateRenderResources(48000, maximumRenderFrames);
    EXPECT_EQ(piano->outputFormat().channelCount, 2u);
    EXPECT_EQ(strikePeak(*piano, 60, 100), 0.0f);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    float peak = 0;
    while (peak <= 1e-3f && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        peak = strikePeak(*piano, 60, 100);
    }
    EXPECT_GT(peak, 1e-3f);
    // Once loaded, a reset piano plays the same note the same way.
    EXPECT_EQ(strikePeak(*piano, 60, 100), peak);
}

TEST(ReferencePianoInProjectHost, SettingsTravelThroughTheHostStateAndApplyBeforeLoading) {
    auto first = instantiate(vsl(), shippedOnly());
    first->allocateRenderResources(48000, maximumRenderFrames);
    auto state = first->fullState();
    ASSERT_TRUE(state.has_value());
    setProperty(*state, "loadZonesPerSecond", 0);
    setProperty(*state, "maxLoadedZones", 7);
    setProperty(*state, "release", 1.25);

    auto second = instantiate(vsl(), shippedOnly());
    second->setFullState(*state);
    second->allocateRenderResources(48000, maximumRenderFrames);
    const auto restored = second->fullState();
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(property(*restored, "loadZonesPerSecond"), 0.0);
    EXPECT_EQ(property(*restored, "maxLoadedZones"), 7.0);
    EXPECT_EQ(property(*restored, "release"), 1.25);
    // Nothing loads at speed 0, so the note stays silent however long we wait.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(strikePeak(*second, 60, 100), 0.0f);
    }
}

}  // namespace
}  // namespace quillora
