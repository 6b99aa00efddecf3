/*
 * Exercises the LV2-hosted piano through the Instrument interface, covering render resources, MIDI
 * timing, reset, saved state and parameter changes. The tests build their own instances, so none
 * depends on another having run. MIDI and parameter changes are queued first and take effect in a
 * later render call, so most tests queue, render, then judge the audio by its peak, its first
 * non-zero frame or exact sample equality.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "lv2_test_support.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/lv2/lv2_instrument.hpp"

namespace quillora {
namespace {

using testing::noteOn;
using testing::pianoteq;
using testing::renderBlocks;
using testing::Rendered;

constexpr uint32_t blockFrames = 512;

// A rate of 0 skips the allocation, leaving an instance that can hold state but cannot render
// until the caller allocates resources itself.
std::unique_ptr<Instrument> makePiano(double sampleRate = 48000) {
    auto piano = instantiate(pianoteq(), testing::shippedSearchPath());
    if (sampleRate > 0) piano->allocateRenderResources(sampleRate, maximumRenderFrames);
    return piano;
}

/// Plays middle C at frame 100 of the first block and renders `blocks` blocks.
Rendered playNote(Instrument& piano, int blocks = 8) {
    // The callback runs before its block is rendered, so offset 100 counts from the start of block
    // 0. The default 8 blocks of 512 give 4096 frames, about 85 ms at 48 kHz.
    return renderBlocks(piano, blockFrames, blocks, [&](int block) {
        if (block == 0) noteOn(piano, 100);
    });
}

TEST(Lv2Instrument, HasNoRateUntilRenderResourcesAreAllocated) {
    auto piano = makePiano(0);
    EXPECT_EQ(piano->outputFormat().channelCount, 2u);
    EXPECT_EQ(piano->outputFormat().sampleRate, 0.0);
    float left[16], right[16];
    float* channels[] = {left, right};
    EXPECT_EQ(piano->render(16, channels).status, renderStatus::error);

    piano->allocateRenderResources(44100, maximumRenderFrames);
    EXPECT_EQ(piano->outputFormat().sampleRate, 44100.0);
    EXPECT_EQ(piano->render(16, channels).status, renderStatus::success);
    piano->deallocateRenderResources();
    EXPECT_EQ(piano->outputFormat().sampleRate, 0.0);
    // Deallocating brings back the starting condition: the rate reads 0 and rendering reports an
    // error status rather than throwing.
    EXPECT_EQ(piano->render(16, channels).status, renderStatus::error);
    // A zero rate passed explicitly throws, unlike makePiano(0), which never makes this call.
    EXPECT_THROW(piano->allocateRenderResources(0, maximumRenderFrames), PianoHostError);
}

// A note-on scheduled at a frame offset sounds from exactly that frame of the next block.
struct OnsetCase {
    // Becomes part of the generated test name, so it must be unique and use only letters and
    // digits.
    const char* name;
    int64_t sampleTime;
    long expectedFrame;  // within the second block
};

class Lv2InstrumentOnset : public ::testing::TestWithParam<OnsetCase> {};

TEST_P(Lv2InstrumentOnset, StartsAtTheScheduledFrame) {
    auto piano = makePiano();
    const uint8_t on[3] = {0x90, 60, 110};
    const Rendered rendered = renderBlocks(*piano, blockFrames, 3, [&](int block) {
        if (block == 1) piano->scheduleMidiEvent(GetParam().sampleTime, 0, 3, on);
    });
    // Block 0 has to be exactly silent, because the search starts at its first frame. An offset of
    // 300 in block 1 is expected at 512 + 300 = 812.
    EXPECT_EQ(rendered.firstSoundingFrame(), static_cast<long>(blockFrames) + GetParam().expectedFrame);
    EXPECT_GT(rendered.peak(), 0.01f);
}

// An offset of 5000 is clamped to 511, so it sounds at overall frame 1023, the same as LastFrame.
// The bare 12345 lacks the immediate base and starts at frame 512.
INSTANTIATE_TEST_SUITE_P(
    Offsets, Lv2InstrumentOnset,
    ::testing::Values(OnsetCase{"Immediate", eventSampleTimeImmediate, 0},
                      OnsetCase{"InsideTheBlock", eventSampleTimeImmediate + 300, 300},
                      OnsetCase{"LastFrame", eventSampleTimeImmediate + blockFrames - 1, blockFrames - 1},
                      OnsetCase{"BeyondTheBlockIsClamped", eventSampleTimeImmediate + 5000, blockFrames - 1},
                      OnsetCase{"OtherSampleTimesMeanNow", 12345, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lv2Instrument, EventsQueuedOutOfOrderAreDeliveredInTimeOrder) {
    auto piano = makePiano();
    const uint8_t off[3] = {0x80, 60, 0};
    // Note-off queued first, at a later frame than the note-on: the note must still sound.
    const Rendered rendered = renderBlocks(*piano, blockFrames, 2, [&](int block) {
        if (block != 0) return;
        piano->scheduleMidiEvent(eventSampleTimeImmediate + 400, 0, 3, off);
        noteOn(*piano, 200);
    });
    EXPECT_EQ(rendered.firstSoundingFrame(), 200);
}

TEST(Lv2Instrument, ResetSilencesAndDropsQueuedMidi) {
    auto piano = makePiano();
    // The silence checked after the reset proves something only if the note was audible before it.
    ASSERT_GT(playNote(*piano, 4).peak(), 0.01f);
    piano->reset();
    // Compares with exactly zero, so not even a decaying tail may survive the reset.
    EXPECT_EQ(renderBlocks(*piano, blockFrames, 4, [](int) {}).peak(), 0.0f);

    // This note is still queued when the reset comes; if the queue were kept, it would sound in
    // the next block.
    noteOn(*piano, 0);
    piano->reset();
    EXPECT_EQ(renderBlocks(*piano, blockFrames, 4, [](int) {}).peak(), 0.0f);
    // And it still plays afterwards.
    EXPECT_GT(playNote(*piano, 4).peak(), 0.01f);
}

TEST(Lv2Instrument, FullStateHoldsThePluginAndEveryControlInput) {
    auto piano = makePiano();
    const PlistDictionary state = *piano->fullState();
    EXPECT_EQ(state.at("plugin"), PlistValue(testing::mdaPianoUri));
    const auto& ports = state.at("ports").as<PlistDictionary>();
    EXPECT_EQ(ports.size(), 12u);
    // The tolerance is needed because 0.803 has no exact binary form and a float widened to double
    // differs slightly from the literal.
    EXPECT_NEAR(ports.at("muffling_filter").as<double>(), 0.803, 1e-6);  // the plug-in's default
    EXPECT_TRUE(state.at("properties").as<PlistDictionary>().empty());
    EXPECT_EQ(*piano->fullState(), state);
}

// Works on copies, so the caller's dictionary stays unchanged and calls can be nested to alter
// several ports. The edited ports must be stored back, since they were copied out of the state.
PlistDictionary withPort(PlistDictionary state, const std::string& symbol, double value) {
    auto ports = state.at("ports").as<PlistDictionary>();
    ports[symbol] = value;
    state["ports"] = ports;
    return state;
}

TEST(Lv2Instrument, StateChangesTheSoundAndRestoresExactly) {
    auto piano = makePiano();
    const PlistDictionary defaults = *piano->fullState();
    const Rendered plain = playNote(*piano);

    // A darker, detuned piano.
    const PlistDictionary changed = withPort(withPort(defaults, "muffling_filter", 0.125), "fine_tuning", 0.75);
    // A second instance keeps the tail of the first piano's note out of the comparison.
    auto altered = makePiano();
    altered->setFullState(changed);
    // Exact equality holds for the changed values because 0.125 and 0.75 are representable in
    // binary without rounding.
    EXPECT_EQ(*altered->fullState(), changed);
    const Rendered alteredSound = playNote(*altered);
    EXPECT_NE(alteredSound.channels, plain.channels);

    // A fresh instance given the saved state sounds the same, sample for sample, also when the
    // state arrives before render resources exist.
    auto restored = makePiano(0);
    restored->setFullState(*altered->fullState());
    // The rate has to match makePiano's default, or the sample-for-sample comparison below would
    // fail.
    restored->allocateRenderResources(48000, maximumRenderFrames);
    EXPECT_EQ(*restored->fullState(), changed);
    EXPECT_EQ(playNote(*restored).channels, alteredSound.channels);
}

TEST(Lv2Instrument, IgnoresTheStateOfAnotherPlugin) {
    auto piano = makePiano();
    const PlistDictionary before = *piano->fullState();
    // 0.0 differs from the default of about 0.803, so a wrongly applied state would show up in the
    // final comparison.
    PlistDictionary foreign = withPort(before, "muffling_filter", 0.0);
    foreign["plugin"] = "http://drobilla.net/plugins/mda/EPiano";
    piano->setFullState(foreign);
    // A state that names no plug-in at all must be ignored too.
    piano->setFullState(PlistDictionary{{"ports", PlistDictionary{{"muffling_filter", 0.0}}}});
    EXPECT_EQ(*piano->fullState(), before);
}

TEST(Lv2Instrument, CountsMidiDroppedWhenTheQueueIsFull) {
    auto piano = makePiano();
    const uint8_t on[3] = {0x90, 60, 1};
    // Nothing is rendered in between, so the queue never drains: 1030 events with 6 dropped means
    // 1024 were accepted.
    for (int i = 0; i < 1030; ++i) piano->scheduleMidiEvent(eventSampleTimeImmediate, 0, 3, on);
    EXPECT_EQ(piano->droppedMidiEvents(), 6u);
}

// What the editor writes to a control port is what `parameters` reads after the next block (the
// source of the parameter events), and a change the parent queued is taken at the start of a block.
TEST(Lv2Instrument, ParametersReadEditorWritesAndQueuedChangesAfterTheNextBlock) {
    auto piano = instantiate(pianoteq(), testing::shippedSearchPath());
    // The editor-side calls are made on Lv2Instrument; the reference cast throws if the instance
    // is of another type.
    auto& lv2 = dynamic_cast<Lv2Instrument&>(*piano);
    piano->allocateRenderResources(48000, maximumRenderFrames);
    std::vector<float> left(256), right(256);
    float* channels[] = {left.data(), right.data()};
    const uint32_t decay = lv2.portIndex("env_decay");
    const float fromEditor = 0.125f;
    ASSERT_TRUE(lv2.writeFromUi(decay, 0, sizeof fromEditor, &fromEditor));
    EXPECT_EQ(findParameter(piano->parameters(), "env_decay")->value, 0.5) << "read before the block that takes it";
    piano->render(256, channels);
    EXPECT_EQ(findParameter(piano->parameters(), "env_decay")->value, 0.125);

    // The port index also serves as the parameter's identifier here.
    ASSERT_TRUE(piano->scheduleParameterChange(decay, 0.875f));
    piano->render(256, channels);
    EXPECT_EQ(findParameter(piano->parameters(), "env_decay")->value, 0.875);
    // And the state holds it.
    const auto state = piano->fullState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->at("ports").as<PlistDictionary>().at("env_decay").as<double>(), 0.875);
}

}  // namespace
}  // namespace quillora
