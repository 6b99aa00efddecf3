// The reference piano as the host's `vsl` entry: found by its component codes, driven through the
// host's LV2 instrument, its settings carried in the host's state dictionary.
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "core/catalog.hpp"
#include "core/instrument.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// Drives the piano through the host's own lookup, instantiation, render and state calls, with the
// search path narrowed to the bundle directory set at build time. strikePeak is the audible probe,
// setProperty and property reach into the nested state dictionary, and patchSet builds the message
// the last test sends while rendering. Zones load in the background once allocateRenderResources
// is called, so saved settings that must govern loading go in before that call.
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
    // Clears whatever an earlier strike left sounding, so the peak belongs to this note alone and
    // repeated calls can be compared.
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
    // Keeps the number kind the piano saved: an integer entry given 7 stores the integer 7, while
    // 1.25 goes into a real entry unchanged. A fraction written to an integer entry would lose its
    // fractional part.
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
    // Bounds the wait: if no sound comes within 60 seconds the loop ends and the EXPECT_GT below
    // reports it, instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    float peak = 0;
    while (peak <= 1e-3f && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        // A note struck before its zone arrives is not started later, so each poll must strike
        // again rather than just render on.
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
    // Must precede allocateRenderResources: a piano starts at its default speed, and zones loaded
    // before the 0 arrived could make the strikes below sound.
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

/// A patch:Set of one of the piano's settings, as its editor sends it.
std::vector<uint8_t> patchSet(const char* property, float value) {
    auto& table = UridMap::shared();
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, table.mapFeature());
    std::vector<uint8_t> buffer(256);
    // With a plain buffer the forge returns addresses inside it, which is why the reference below
    // can be cast to an atom pointer.
    lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
    LV2_Atom_Forge_Frame frame;
    auto* atom = reinterpret_cast<LV2_Atom*>(lv2_atom_forge_object(&forge, &frame, 0, table.map(LV2_PATCH__Set)));
    lv2_atom_forge_key(&forge, table.map(LV2_PATCH__property));
    lv2_atom_forge_urid(&forge, table.map(property));
    lv2_atom_forge_key(&forge, table.map(LV2_PATCH__value));
    lv2_atom_forge_float(&forge, value);
    lv2_atom_forge_pop(&forge, &frame);
    // Atom header 8 bytes, object body header 8, and two properties of 24 each (key, context,
    // value atom, padding) give 64, so the 256-byte buffer shrinks to 64.
    buffer.resize(lv2_atom_total_size(atom));
    return buffer;
}

TEST(ReferencePianoInProjectHost, ItsStateIsReadWhileItRendersAndChangesItsSettings) {
    auto instrument = instantiate(vsl(), shippedOnly());
    auto& piano = dynamic_cast<Lv2Instrument&>(*instrument);
    // The loop below reads the state while another thread renders, which is only allowed when the
    // instrument reports this.
    ASSERT_TRUE(piano.stateReadableWhileRendering());
    piano.allocateRenderResources(48000, 256);
    const uint32_t midiIn = piano.portIndex("midi_in");
    const uint32_t eventTransfer = UridMap::shared().map(LV2_ATOM__eventTransfer);
    // The render thread plays and takes tone changes (from 0.00 to 0.99) from the editor link.
    std::atomic<bool> done{false};
    std::thread render([&] {
        std::vector<float> left(256), right(256);
        float* channels[] = {left.data(), right.data()};
        for (int block = 0; !done.load(); ++block) {
            if (block % 3 == 0) {
                // Blocks 0, 3, 6 and so on send block % 100 hundredths; block 102 sends 0.02.
                // Because 3 and 100 share no factor, the tone runs through all hundredths in 300
                // blocks.
                const auto message =
                    patchSet("urn:quillora:reference-piano#tone", static_cast<float>(block % 100) / 100);
                piano.writeFromUi(midiIn, eventTransfer, static_cast<uint32_t>(message.size()), message.data());
            }
            if (block % 50 == 0) {
                const uint8_t on[] = {0x90, static_cast<uint8_t>(40 + block % 40), 90};
                piano.scheduleMidiEvent(eventSampleTimeImmediate, 0, 3, on);
            }
            piano.render(256, channels);
        }
    });
    // Meanwhile the control thread saves: every save holds one of the tones the editor set.
    std::set<double> tones;
    for (int i = 0; i < 300; ++i) {
        const auto state = piano.fullState();
        ASSERT_TRUE(state.has_value());
        const double tone = property(*state, "tone");
        // The tolerance absorbs float rounding in a value such as 0.07f. A save made before the
        // first message also passes, as the default tone 0.5 gives 50.
        EXPECT_NEAR(tone * 100, std::round(tone * 100), 1e-3) << tone;
        tones.insert(tone);
        std::this_thread::sleep_for(1ms);
    }
    // Must come before join, since the render loop ends only when it sees this flag; the join then
    // keeps the captured locals alive until the thread has stopped using them.
    done = true;
    render.join();
    EXPECT_GT(tones.size(), 5u) << "the saves saw the tone change";
}

TEST(ReferencePianoInProjectHost, ASaveNeverMixesTheSettingsOfTwoBlocks) {
    auto instrument = instantiate(vsl(), shippedOnly());
    auto& piano = dynamic_cast<Lv2Instrument&>(*instrument);
    piano.allocateRenderResources(48000, 64);
    const uint32_t midiIn = piano.portIndex("midi_in");
    const uint32_t eventTransfer = UridMap::shared().map(LV2_ATOM__eventTransfer);
    // Each block sets tone and volume to the same new value, so every settings state the piano was
    // ever in after a block has them equal; a save that mixes two blocks' settings does not.
    std::vector<float> left(64), right(64);
    float* channels[] = {left.data(), right.data()};
    auto renderBlock = [&](int block) {
        const float value = static_cast<float>(block % 100) / 100;
        for (const char* name : {"urn:quillora:reference-piano#tone", "urn:quillora:reference-piano#volume"}) {
            const auto message = patchSet(name, value);
            piano.writeFromUi(midiIn, eventTransfer, static_cast<uint32_t>(message.size()), message.data());
        }
        piano.render(64, channels);
    };
    renderBlock(0);
    std::atomic<bool> done{false};
    std::thread render([&] {
        for (int block = 1; !done.load(); ++block) renderBlock(block);
    });
    int mixed = 0;
    std::set<double> values;
    // At least 5000 saves, and on until they have seen the settings change a few times: on a busy
    // machine the render thread may not run at all during the first thousands.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 5000 || (values.size() <= 5 && std::chrono::steady_clock::now() < giveUp); ++i) {
        const auto state = piano.fullState();
        ASSERT_TRUE(state.has_value());
        const double tone = property(*state, "tone");
        if (tone != property(*state, "volume")) ++mixed;
        values.insert(tone);
    }
    done = true;
    render.join();
    EXPECT_EQ(mixed, 0) << "saves that held the tone of one block and the volume of another";
    EXPECT_GT(values.size(), 5u) << "the saves saw the settings change";
}

}  // namespace
}  // namespace quillora
