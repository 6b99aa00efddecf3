/*
 * Renders a note with one instance, changes two port values, saves its state to a file and loads
 * that into a second instance, whose state and samples must match exactly.
 */
#include <gtest/gtest.h>

#include "lv2_test_support.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/plist/plugin_state.hpp"

namespace quillora {
namespace {

using testing::renderBlocks;

// A changed piano saved to a state file sounds the same after loading it into a fresh instance.
TEST(Lv2StateFile, SavedStateLoadsIntoAFreshInstance) {
    testing::TempDir folder;
    // The state folder does not exist yet, so saving has to create it.
    const std::string path = (folder.path() / "state" / "piano.plist").string();
    auto play = [](Instrument& piano) {
        return renderBlocks(piano, 512, 8, [&](int block) {
            if (block == 0) testing::noteOn(piano, 64);
        });
    };

    auto original = instantiate(testing::pianoteq(), testing::shippedSearchPath());
    original->allocateRenderResources(48000, maximumRenderFrames);
    const testing::Rendered defaultSound = play(*original);
    PlistDictionary state = *original->fullState();
    auto ports = state.at("ports").as<PlistDictionary>();
    ports["hardness_offset"] = 0.875;
    ports["stereo_width"] = 1.0;
    state["ports"] = ports;
    original->setFullState(state);
    // Keeps the end of the first note out of the second render, which must match a fresh instance.
    original->reset();
    const testing::Rendered changedSound = play(*original);
    // Without a change in the sound, the last comparison would pass even if loading did nothing.
    ASSERT_NE(changedSound.channels, defaultSound.channels);
    savePluginState(*original, path);

    auto fresh = instantiate(testing::pianoteq(), testing::shippedSearchPath());
    // Loaded before render resources exist, so the values must survive until allocation.
    loadPluginState(path, *fresh);
    fresh->allocateRenderResources(48000, maximumRenderFrames);
    EXPECT_EQ(*fresh->fullState(), state);
    EXPECT_EQ(play(*fresh).channels, changedSound.channels);
}

}  // namespace
}  // namespace quillora
