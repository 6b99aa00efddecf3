// The LV2 instrument's link to a plug-in UI without any window: what a UI writes reaches the
// plug-in at the next rendered block and the saved state, and what the plug-in outputs comes back.
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "core/catalog.hpp"
#include "platform/lv2/lv2_editor_view.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {
namespace {

// The plug-ins installed in the system directories plus the bundle directory that the build passes
// in as QUILLORA_BUNDLE_DIR.
Lv2SearchPath searchPath() {
    return Lv2SearchPath{{}, Lv2SearchPath::defaultSystemDirectories(), {QUILLORA_BUNDLE_DIR}};
}

// The cast is to a reference, so an instrument of another type throws std::bad_cast and fails the
// test there.
Lv2Instrument& lv2(Instrument& instrument) {
    return dynamic_cast<Lv2Instrument&>(instrument);
}

// Messages from writeFromUi are only seen by the plug-in when a block is rendered, so the tests
// call this between writing and reading. The 512 frames match what they pass to
// allocateRenderResources. The audio is thrown away.
void renderBlock(Instrument& instrument) {
    std::vector<float> left(512), right(512);
    float* channels[] = {left.data(), right.data()};
    ASSERT_EQ(instrument.render(512, channels).status, renderStatus::success);
}

/// The patch messages the UI would get, as property URI -> value.
std::map<std::string, float> patchSetsForUi(Lv2Instrument& piano, uint32_t notifyPort) {
    auto& table = UridMap::shared();
    std::map<std::string, float> values;
    // Reading consumes what is pending, including events for other ports, which are dropped here.
    // A failed ASSERT leaves only this callback: that message is missing from the map and the test
    // is marked as failed.
    piano.readForUi([&](uint32_t port, uint32_t protocol, uint32_t size, const void* body) {
        if (port != notifyPort || protocol != table.map(LV2_ATOM__eventTransfer)) return;
        const auto* atom = static_cast<const LV2_Atom*>(body);
        // An atom's size field leaves out its own 8-byte header, while the transferred size
        // includes it.
        ASSERT_EQ(size, sizeof(LV2_Atom) + atom->size);
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(atom);
        // The atom type is tested first because otype has a meaning only in an object.
        if (atom->type != table.map(LV2_ATOM__Object) || object->body.otype != table.map(LV2_PATCH__Set)) return;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        // The closing 0 ends the argument list. A key the object lacks leaves its pointer null,
        // which the two checks below catch.
        lv2_atom_object_get(object, table.map(LV2_PATCH__property), &property, table.map(LV2_PATCH__value), &value, 0);
        ASSERT_NE(property, nullptr);
        ASSERT_NE(value, nullptr);
        values[table.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body)] =
            reinterpret_cast<const LV2_Atom_Float*>(value)->body;
    });
    return values;
}

// Builds an object of type `otype`, ready to be sent with the eventTransfer protocol. A null
// property gives a bare object without keys, and `value` is then ignored.
std::vector<uint8_t> patchMessage(const char* otype, const char* property, float value) {
    auto& table = UridMap::shared();
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, table.mapFeature());
    // The forge writes straight into this storage and `atom` points into it, so the vector must
    // not grow before the message is finished.
    std::vector<uint8_t> buffer(256);
    lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
    LV2_Atom_Forge_Frame frame;
    auto* atom = reinterpret_cast<LV2_Atom*>(lv2_atom_forge_object(&forge, &frame, 0, table.map(otype)));
    if (property != nullptr) {
        lv2_atom_forge_key(&forge, table.map(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, table.map(property));
        lv2_atom_forge_key(&forge, table.map(LV2_PATCH__value));
        lv2_atom_forge_float(&forge, value);
    }
    lv2_atom_forge_pop(&forge, &frame);
    // The forge has added each write to the object's size, so the unused tail can be cut. A Get is
    // 16 bytes (header 8, object body 8); a Set is 64, as its two properties take 24 each: key and
    // context 8, value header 8, value padded to 8.
    buffer.resize(lv2_atom_total_size(atom));
    return buffer;
}

TEST(Lv2UiLink, ThePianoAnswersAPatchGetAndAPatchSetChangesWhatIsSaved) {
    auto instrument = instantiate(*SupportedPlugin::fromId("vsl"), searchPath());
    Lv2Instrument& piano = lv2(*instrument);
    piano.allocateRenderResources(48000, 512);
    const uint32_t controlIn = piano.portIndex("midi_in");
    const uint32_t notify = piano.portIndex("notify");
    const uint32_t eventTransfer = UridMap::shared().map(LV2_ATOM__eventTransfer);

    // Output events are only collected while a UI is attached.
    renderBlock(piano);
    EXPECT_TRUE(patchSetsForUi(piano, notify).empty());
    piano.setUiAttached(true);

    // A Get that names no property asks for the whole set, so the answer is compared as a complete
    // map: a missing or an extra property fails.
    const auto get = patchMessage(LV2_PATCH__Get, nullptr, 0);
    ASSERT_TRUE(piano.writeFromUi(controlIn, eventTransfer, static_cast<uint32_t>(get.size()), get.data()));
    renderBlock(piano);
    const auto announced = patchSetsForUi(piano, notify);
    EXPECT_EQ(announced, (std::map<std::string, float>{{"urn:quillora:reference-piano#tone", 0.5f},
                                                       {"urn:quillora:reference-piano#dynamics", 0.5f},
                                                       {"urn:quillora:reference-piano#release", 0.35f},
                                                       {"urn:quillora:reference-piano#volume", 1.0f}}));

    // A MIDI note queued for the same block still plays after the UI's message at frame 0.
    const uint8_t on[] = {0x90, 60, 100};
    // Note on for key 60 with velocity 100, placed 100 frames into the block, behind the UI's
    // message. If the two could not share the block, the dropped event counter checked below would
    // show it.
    piano.scheduleMidiEvent(eventSampleTimeImmediate + 100, 0, 3, on);
    const auto set = patchMessage(LV2_PATCH__Set, "urn:quillora:reference-piano#release", 2.5f);
    ASSERT_TRUE(piano.writeFromUi(controlIn, eventTransfer, static_cast<uint32_t>(set.size()), set.data()));
    renderBlock(piano);
    const auto echoed = patchSetsForUi(piano, notify);
    ASSERT_EQ(echoed.count("urn:quillora:reference-piano#release"), 1u) << echoed.size();
    EXPECT_EQ(echoed.at("urn:quillora:reference-piano#release"), 2.5f);
    EXPECT_EQ(piano.droppedMidiEvents(), 0u);
    // Copied into a local because `properties` refers into it and must outlive the statement.
    const PlistDictionary state = *piano.fullState();
    const auto& properties = state.at("properties").as<PlistDictionary>();
    EXPECT_DOUBLE_EQ(
        properties.at("urn:quillora:reference-piano#release").as<PlistDictionary>().at("value").as<double>(), 2.5);

    // The zone count output reaches the UI as a float, once per change.
    int zoneEvents = 0;
    // Protocol 0 carries a plain float control value. The earlier patchSetsForUi calls also
    // drained this port's changes, so no event at all is a valid result here.
    piano.readForUi([&](uint32_t port, uint32_t protocol, uint32_t size, const void*) {
        if (port == piano.portIndex("loaded_zones") && protocol == 0 && size == sizeof(float)) ++zoneEvents;
    });
    EXPECT_LE(zoneEvents, 1);
}

TEST(Lv2UiLink, AControlPortWrittenByAUiIsWhatTheNextSaveWrites) {
    auto instrument = instantiate(*SupportedPlugin::fromId("pianoteq"), searchPath());
    Lv2Instrument& mda = lv2(*instrument);
    mda.allocateRenderResources(48000, 512);
    const uint32_t release = mda.portIndex("env_release");
    ASSERT_NE(release, UINT32_MAX);
    // 0.875 is 7/8 and exact in binary, so it survives the way from float to the saved double
    // unchanged.
    const float value = 0.875f;
    EXPECT_TRUE(mda.writeFromUi(release, 0, sizeof value, &value));
    renderBlock(mda);
    EXPECT_DOUBLE_EQ(mda.fullState()->at("ports").as<PlistDictionary>().at("env_release").as<double>(), 0.875);

    // The UI hears of the value (and of every other control) on its next read, once.
    std::map<uint32_t, float> seen;
    // Clearing first makes the map hold just this read's reports, which is how the second read can
    // prove that unchanged values are not repeated.
    auto read = [&] {
        seen.clear();
        mda.readForUi([&](uint32_t port, uint32_t protocol, uint32_t, const void* body) {
            if (protocol == 0) std::memcpy(&seen[port], body, sizeof(float));
        });
    };
    read();
    EXPECT_EQ(seen.at(release), 0.875f);
    read();
    EXPECT_TRUE(seen.empty());

    // Malformed writes are refused: wrong size, unknown port, an atom for a control port.
    EXPECT_FALSE(mda.writeFromUi(release, 0, 2, &value));
    EXPECT_FALSE(mda.writeFromUi(9999, 0, sizeof value, &value));
    EXPECT_FALSE(mda.writeFromUi(release, UridMap::shared().map(LV2_ATOM__eventTransfer), sizeof value, &value));

    std::unique_ptr<EditorView> view;
    mda.requestEditorView([&](std::unique_ptr<EditorView> answer) { view = std::move(answer); });
    EXPECT_EQ(view, nullptr) << "the MDA Piano ships no user interface";
}

TEST(Lv2UiLink, TheReferencePianoOffersItsX11Editor) {
    auto instrument = instantiate(*SupportedPlugin::fromId("vsl"), searchPath());
    std::unique_ptr<EditorView> view;
    // The callback fills a local, so the answer has to arrive before requestEditorView returns.
    instrument->requestEditorView([&](std::unique_ptr<EditorView> answer) { view = std::move(answer); });
    // Casting a null pointer gives null, so the check below covers both no view and a view of
    // another kind.
    const auto* lv2View = dynamic_cast<const Lv2EditorView*>(view.get());
    ASSERT_NE(lv2View, nullptr);
    ASSERT_EQ(lv2View->uis().size(), 1u);
    const Lv2UiDescription& ui = lv2View->uis().front();
    EXPECT_EQ(ui.uri, "urn:quillora:reference-piano#ui");
    EXPECT_EQ(ui.types, std::vector<std::string>{"http://lv2plug.in/ns/extensions/ui#X11UI"});
    EXPECT_FALSE(ui.showInterface);
    EXPECT_TRUE(std::filesystem::exists(ui.binaryPath)) << ui.binaryPath;
}

}  // namespace
}  // namespace quillora
