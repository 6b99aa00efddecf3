// The worker, options, state properties and failure paths, shown through a small test plug-in
// built with the tests (the MDA plug-ins use none of these).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errors.hpp"
#include "lv2_test_support.hpp"
#include "platform/lv2/lv2_host.hpp"

namespace quillora {
namespace {

using testing::pianoteq;
using testing::renderBlocks;
using testing::TempDir;
using testing::writeBundle;
using testing::writeRegistration;

// Must equal the URI in the test synth's own descriptor, by which the host finds it in the binary.
constexpr const char* synthUri = "urn:quillora-test:worker-synth";
// blockLevels cuts a rendering into pieces of this length, so renders handed to it must use the
// same block size.
constexpr uint32_t blockFrames = 256;

/// A search path where the test synth (or another plug-in) serves `pianoteq`.
class SynthRegistry {
public:
    explicit SynthRegistry(const std::string& pluginUri = synthUri) {
        writeRegistration(user_.path(), "test.lv2", pluginUri, "Pt9q", "Mdrt");
    }
    // The user group holds the registration and the system group the plug-in itself. The path
    // names a folder that is deleted with this object, so it is of use only while the object
    // lives.
    Lv2SearchPath searchPath() const { return Lv2SearchPath{{user_.str()}, {QUILLORA_TEST_SYNTH_DIR}, {}}; }
    const TempDir& user() const { return user_; }

private:
    TempDir user_;
};

// The registration folder is gone when this returns, so the instance must not depend on it
// afterwards. Passing false leaves out the render resources, for tests of the state before
// allocation.
std::unique_ptr<Instrument> makeSynth(bool allocate = true) {
    SynthRegistry registry;
    auto synth = instantiate(pianoteq(), registry.searchPath());
    if (allocate) synth->allocateRenderResources(48000, maximumRenderFrames);
    return synth;
}

// Returns a reference into the given state, which must outlive it.
const PlistDictionary& properties(const PlistDictionary& state) {
    return state.at("properties").as<PlistDictionary>();
}

PlistValue propertyValue(const PlistDictionary& state, const std::string& name) {
    return properties(state).at("urn:quillora-test:" + name).as<PlistDictionary>().at("value");
}

/// The level of each rendered block (the synth renders constant blocks).
std::vector<float> blockLevels(const testing::Rendered& rendered) {
    std::vector<float> levels;
    // The frame count must be a multiple of blockFrames, or the inner loop would read past the
    // end. Comparing the whole block with its first sample shows that the level did not change in
    // the middle of it.
    for (size_t frame = 0; frame < rendered.channels[0].size(); frame += blockFrames) {
        levels.push_back(rendered.channels[0][frame]);
        for (size_t i = frame; i < frame + blockFrames; ++i) EXPECT_EQ(rendered.channels[0][i], levels.back());
    }
    return levels;
}

TEST(Lv2Synth, MonoOutputIsHandedOutAsItIs) {
    auto synth = makeSynth();
    EXPECT_EQ(synth->outputFormat().channelCount, 1u);
}

// Offline, a response to work scheduled in one run arrives at the start of the very next run.
TEST(Lv2Synth, OfflineWorkerResponsesArriveAtTheNextRun) {
    auto synth = makeSynth();
    synth->setOfflineRender(true);
    // Key 64 is played in block 0, whose output is still 0; the response gives 64 / 128 * 0.5 =
    // 0.25 from block 1 on. Key 32 in block 2 gives 0.125 in block 3. The offsets 10 and 200 have
    // no effect on the level.
    const auto levels = blockLevels(renderBlocks(*synth, blockFrames, 4, [&](int block) {
        if (block == 0) testing::noteOn(*synth, 10, 64);
        if (block == 2) testing::noteOn(*synth, 200, 32);
    }));
    // level = key / 128, times the default gain 0.5
    EXPECT_EQ(levels, (std::vector<float>{0.0f, 0.25f, 0.25f, 0.125f}));
}

// Live, the worker thread answers when it can; the response still lands on a block boundary.
TEST(Lv2Synth, LiveWorkerResponsesArriveAtTheStartOfARun) {
    auto synth = makeSynth();
    testing::noteOn(*synth, 0, 64);
    std::vector<float> levels;
    // The thread may take a while, so this renders up to 2000 blocks with a pause of at least 1 ms
    // after each and stops at the first level that is not zero.
    for (int block = 0; block < 2000 && (levels.empty() || levels.back() == 0.0f); ++block) {
        for (float level : blockLevels(renderBlocks(*synth, blockFrames, 1, [](int) {}))) levels.push_back(level);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(levels.back(), 0.25f);
    EXPECT_EQ(levels.front(), 0.0f);
}

TEST(Lv2Synth, StateCarriesTypedPropertiesOptionsAndMadeFiles) {
    auto synth = makeSynth();
    const PlistDictionary state = *synth->fullState();
    EXPECT_EQ(state.at("plugin"), PlistValue(synthUri));
    EXPECT_EQ(state.at("ports"), PlistValue(PlistDictionary{{"gain", 0.5}}));
    const std::string atom = "http://lv2plug.in/ns/ext/atom#";
    // Flags 3 is the sum of the POD and portable flags, 1 and 2, which the synth gives with its
    // properties.
    EXPECT_EQ(properties(state).at("urn:quillora-test:label"),
              PlistValue(PlistDictionary{{"type", atom + "String"}, {"flags", int64_t{3}}, {"value", "initial"}}));
    // The atom types become plist types: Float a real, Chunk data, Int and Long an integer, Bool a
    // boolean. A URID is saved as its URI, since the number has meaning only within one running
    // host.
    EXPECT_EQ(propertyValue(state, "level"), PlistValue(0.0));
    EXPECT_EQ(propertyValue(state, "blob"), PlistValue(PlistData{1, 2, 3}));
    EXPECT_EQ(propertyValue(state, "counter"), PlistValue(int64_t{0}));
    EXPECT_EQ(propertyValue(state, "flag"), PlistValue(false));
    EXPECT_EQ(propertyValue(state, "choice"), PlistValue("urn:quillora-test:choice#first"));
    // The options the host offers.
    EXPECT_EQ(propertyValue(state, "optionSampleRate"), PlistValue(48000.0));
    EXPECT_EQ(propertyValue(state, "optionMaxBlock"), PlistValue(int64_t{maximumRenderFrames}));

    // makePath gave the plug-in a file in the host's own folder, and mapPath kept it absolute.
    const std::filesystem::path file = propertyValue(state, "file").as<std::string>();
    ASSERT_TRUE(file.is_absolute()) << file;
    EXPECT_NE(file.string().find("quillora-piano-host"), std::string::npos) << file;
    std::stringstream contents;
    contents << std::ifstream(file).rdbuf();
    EXPECT_EQ(contents.str(), "initial");
}

// Changes the value and keeps the type and flags, so a value of another kind yields an entry that
// contradicts its own type. The nested dictionaries are copied, edited and put back into the
// state, and the property must be there already.
PlistDictionary withProperty(PlistDictionary state, const std::string& name, PlistValue value) {
    auto props = state.at("properties").as<PlistDictionary>();
    auto entry = props.at("urn:quillora-test:" + name).as<PlistDictionary>();
    entry["value"] = std::move(value);
    props["urn:quillora-test:" + name] = entry;
    state["properties"] = props;
    return state;
}

TEST(Lv2Synth, RestoresPropertiesBeforeAndAfterRenderResourcesExist) {
    PlistDictionary changed = *makeSynth()->fullState();
    changed = withProperty(changed, "label", "changed");
    changed = withProperty(changed, "level", 0.75);
    changed = withProperty(changed, "blob", PlistData{9, 8});
    // 2 to the power of 40 does not fit in 32 bits, so a cut-off value would show.
    changed = withProperty(changed, "counter", int64_t{1} << 40);
    changed = withProperty(changed, "flag", true);
    changed = withProperty(changed, "choice", "urn:quillora-test:choice#second");
    changed["ports"] = PlistDictionary{{"gain", 0.25}};

    // Everything saved comes back, except the file, which each save makes anew with the label.
    auto expectRestored = [&](Instrument& synth) {
        PlistDictionary state = *synth.fullState();
        EXPECT_EQ(withProperty(state, "file", ""), withProperty(changed, "file", ""));
    };

    auto early = makeSynth(false);
    early->setFullState(changed);
    EXPECT_EQ(*early->fullState(), changed) << "kept as given until an instance exists";
    early->allocateRenderResources(48000, maximumRenderFrames);
    expectRestored(*early);
    // No note is played, so the sound comes from the restored values alone: level 0.75 times gain
    // 0.25 is 0.1875.
    EXPECT_EQ(blockLevels(renderBlocks(*early, blockFrames, 1, [](int) {})), std::vector<float>{0.75f * 0.25f});

    auto late = makeSynth();
    late->setFullState(changed);
    expectRestored(*late);

    // A new instance at another rate keeps the properties of the previous one.
    late->deallocateRenderResources();
    late->allocateRenderResources(44100, 512);
    const PlistDictionary reallocated = *late->fullState();
    EXPECT_EQ(propertyValue(reallocated, "label"), PlistValue("changed"));
    // The synth does not read this property back on restore, so it shows the rate of the new
    // instance, not the saved 48000.
    EXPECT_EQ(propertyValue(reallocated, "optionSampleRate"), PlistValue(44100.0));
}

TEST(Lv2Synth, PropertiesOfTheWrongShapeAreLeftOut) {
    auto synth = makeSynth();
    PlistDictionary state = *synth->fullState();
    state = withProperty(state, "label", int64_t{5});  // a number where a string belongs
    state = withProperty(state, "level", 0.5);
    synth->setFullState(state);
    const PlistDictionary after = *synth->fullState();
    // The label is left out of the restore and keeps its starting value, while the level beside it
    // still gets through.
    EXPECT_EQ(propertyValue(after, "label"), PlistValue("initial"));
    EXPECT_EQ(propertyValue(after, "level"), PlistValue(0.5));
}

// Plug-ins described in Turtle that cannot be instantiated, each registered as `pianoteq`.
struct BrokenPluginCase {
    const char* name;
    std::string turtle;
    // Compared as a prefix, because the text may go on with details such as the loader's own
    // message.
    std::string expectedDescription;
};

class Lv2BrokenPlugin : public ::testing::TestWithParam<BrokenPluginCase> {};

TEST_P(Lv2BrokenPlugin, FailsWithAClearReason) {
    TempDir system;
    writeBundle(system.path(), "broken.lv2", GetParam().turtle);
    SynthRegistry registry("urn:quillora-test:broken");
    // Registration and description lie in separate folders. Both are found, so the failure comes
    // from instantiation and not from the lookup.
    const Lv2SearchPath searchPath{{registry.user().str()}, {system.str()}, {}};
    try {
        instantiate(pianoteq(), searchPath);
        FAIL() << "instantiated a broken plug-in";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::instantiate);
        EXPECT_EQ(error.errorDescription().substr(0, GetParam().expectedDescription.size()),
                  GetParam().expectedDescription);
    }
}

/// A plug-in with a MIDI input (port 0) and `extra` statements.
std::string brokenPlugin(const std::string& extra, const std::string& binary = QUILLORA_TEST_SYNTH_BINARY) {
    return "<urn:quillora-test:broken> a lv2:Plugin ; lv2:binary <file://" + binary +
           "> ; lv2:port [ a lv2:InputPort , atom:AtomPort ; atom:bufferType atom:Sequence ; "
           "atom:supports <http://lv2plug.in/ns/ext/midi#MidiEvent> ; lv2:index 0 ; lv2:symbol \"in\" ; "
           "lv2:name \"In\" ] " +
           extra + " .\n";
}

// With the default binary, the second case loads the test synth's library, which describes
// worker-synth at index 0 and nothing after it, so the broken URI is not found there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lv2BrokenPlugin,
    ::testing::Values(BrokenPluginCase{"RequiresAnUnknownFeature",
                                       brokenPlugin("; lv2:requiredFeature <urn:quillora-test:feature#teleport>"),
                                       "Audio Unit instantiation failed: the plug-in requires the LV2 feature "
                                       "urn:quillora-test:feature#teleport, which this host does not offer"},
                      BrokenPluginCase{"BinaryDoesNotDescribeIt", brokenPlugin(""),
                                       "Audio Unit instantiation failed: returned no Audio Unit"},
                      BrokenPluginCase{"BinaryIsMissing", brokenPlugin("", "/nonexistent/broken.so"),
                                       "Audio Unit instantiation failed: could not load /nonexistent/broken.so: "},
                      BrokenPluginCase{
                          "UnsupportedPortType",
                          brokenPlugin("; lv2:port [ a lv2:InputPort , <urn:quillora-test:port#Odd> ; lv2:index 1 ; "
                                       "lv2:symbol \"odd\" ; lv2:name \"Odd\" ]"),
                          "Audio Unit instantiation failed: the port odd of urn:quillora-test:broken has a type"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillora
