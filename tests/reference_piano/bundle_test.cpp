// The reference piano bundle as LV2 hosts see it: registration data, ports, and broken bundles.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "hosted_piano.hpp"
#include "instruments/reference_piano/zone_layout.hpp"

namespace quillora::refpiano::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a lilv world into which just the piano's bundle is loaded, so the tests read its Turtle
// data without instantiating the plug-in. Plug-in pointers taken from it belong to the world and
// end with this object.
class LilvBundle {
public:
    LilvBundle() : world_(lilv_world_new()) {
        // The slash is needed because lilv expects a bundle URI to name a directory, and relative
        // file names in the manifest resolve against it.
        LilvNode* bundle = lilv_new_file_uri(world_, nullptr, (HostedPiano::defaultBundle() + "/").c_str());
        lilv_world_load_bundle(world_, bundle);
        lilv_node_free(bundle);
    }
    ~LilvBundle() { lilv_world_free(world_); }
    LilvWorld* world() const { return world_; }
    const LilvPlugin* plugin() const {
        LilvNode* uri = lilv_new_uri(world_, pianoUri);
        // Null when the bundle did not load or declares another URI, so tests assert on the result
        // before using it. The URI node is just the search key and can be freed at once.
        const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
        return p;
    }
    /// The one literal value of `predicate` on the plug-in, or "" when there is none.
    std::string value(const char* predicate) const {
        LilvNode* subject = lilv_new_uri(world_, pianoUri);
        LilvNode* pred = lilv_new_uri(world_, predicate);
        // The null object is a wildcard that asks for a value of this predicate. The returned node
        // belongs to the caller, and its text must be copied into a string before the node is
        // freed.
        LilvNode* found = lilv_world_get(world_, subject, pred, nullptr);
        std::string text = found != nullptr ? lilv_node_as_string(found) : "";
        lilv_node_free(found);
        lilv_node_free(pred);
        lilv_node_free(subject);
        return text;
    }

private:
    LilvWorld* world_;
};

TEST(ReferencePianoBundle, DeclaresTheComponentCodesOfTheStreamingPianoEntry) {
    LilvBundle bundle;
    ASSERT_NE(bundle.plugin(), nullptr);
    EXPECT_EQ(bundle.value("urn:quillora-piano-host:component#type"), "aumu");
    EXPECT_EQ(bundle.value("urn:quillora-piano-host:component#subtype"), "VSP0");
    EXPECT_EQ(bundle.value("urn:quillora-piano-host:component#manufacturer"), "VSLS");
}

TEST(ReferencePianoBundle, IsAnInstrumentWithMidiInAndStereoOutAndState) {
    LilvBundle bundle;
    const LilvPlugin* plugin = bundle.plugin();
    ASSERT_NE(plugin, nullptr);
    LilvWorld* w = bundle.world();
    LilvNode* input = lilv_new_uri(w, LV2_CORE__InputPort);
    LilvNode* output = lilv_new_uri(w, LV2_CORE__OutputPort);
    LilvNode* audio = lilv_new_uri(w, LV2_CORE__AudioPort);
    LilvNode* atomPort = lilv_new_uri(w, LV2_ATOM__AtomPort);
    LilvNode* midiEvent = lilv_new_uri(w, LV2_MIDI__MidiEvent);
    LilvNode* stateInterface = lilv_new_uri(w, "http://lv2plug.in/ns/ext/state#interface");
    // A port counts when it has all the classes listed, and the null ends the variable argument
    // list.
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(plugin, output, audio, nullptr), 2u);
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(plugin, input, audio, nullptr), 0u);
    // Asserted rather than expected, because the next line looks at port 0 and needs an atom input
    // to exist.
    ASSERT_EQ(lilv_plugin_get_num_ports_of_class(plugin, input, atomPort, nullptr), 1u);
    EXPECT_TRUE(lilv_port_supports_event(plugin, lilv_plugin_get_port_by_index(plugin, 0), midiEvent));
    EXPECT_TRUE(lilv_plugin_has_extension_data(plugin, stateInterface));
    LilvNode* rdfType = lilv_new_uri(w, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    LilvNode* instrument = lilv_new_uri(w, LV2_CORE__InstrumentPlugin);
    EXPECT_TRUE(lilv_world_ask(w, lilv_plugin_get_uri(plugin), rdfType, instrument));
    // Nodes made with lilv_new_uri belong to the caller. The plug-in's own URI node is not in this
    // list, as the plug-in owns it.
    for (LilvNode* n : {input, output, audio, atomPort, midiEvent, stateInterface, rdfType, instrument}) {
        lilv_node_free(n);
    }
}

/// A copy of the bundle's binary and Turtle files in a temporary folder, to break on purpose.
class BrokenBundle : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test runs in parallel processes out of each other's
        // folders. Anything left there by an earlier run is removed first.
        dir_ = fs::temp_directory_path() / ("quillora-piano-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& entry : fs::directory_iterator(HostedPiano::defaultBundle())) {
            // Subfolders are skipped, so the copy starts without "samples". One test relies on
            // that absence and the other builds its own folder.
            if (entry.is_regular_file()) fs::copy_file(entry.path(), dir_ / entry.path().filename());
        }
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(BrokenBundle, WithoutSamplesFolderInstantiationFails) {
    EXPECT_FALSE(HostedPiano::instantiates(dir_.string()));
}

TEST_F(BrokenBundle, UnreadableSampleLeavesOnlyItsZoneSilent) {
    const fs::path samples = dir_ / "samples";
    fs::create_directories(samples);
    // Asks the layout which zone plays key 60 at velocity 80, so the test still breaks the right
    // file if zones are renumbered.
    const int broken = zoneOfNote(60, 80);
    for (int zone = 0; zone < zoneCount; ++zone) {
        const fs::path file = samples / zoneFileName(zone);
        if (zone == broken) {
            std::ofstream(file) << "not a sound file";
        } else {
            // Links spare copying the good samples, while the broken zone gets a real file of its
            // own in the temporary folder.
            fs::create_symlink(fs::path(HostedPiano::defaultBundle()) / "samples" / zoneFileName(zone), file);
        }
    }
    HostedPiano piano(48000, dir_.string());
    piano.restore({{propertyUri("loadZonesPerSecond"), 1e6f}});
    piano.activate();
    // The broken zone never counts as loaded, so waiting for the full zoneCount would run into the
    // timeout.
    ASSERT_TRUE(piano.waitForLoadedZones(zoneCount - 1, 60s));
    // Keys 60 at 80 and 61 at 70 fall in the broken zone and must be silent. Key 60 at 120 uses
    // another velocity layer and key 63 another zone, so both must sound.
    for (auto [key, velocity, sounds] :
         {std::tuple{60, 80, false}, std::tuple{61, 70, false}, std::tuple{60, 120, true}, std::tuple{63, 80, true}}) {
        piano.reset();
        piano.noteOn(key, velocity);
        EXPECT_EQ(piano.render(2048).peak() > 1e-3f, sounds) << "key " << key << " velocity " << velocity;
    }
    EXPECT_EQ(piano.loadedZones(), zoneCount - 1);
}

}  // namespace
}  // namespace quillora::refpiano::testing
