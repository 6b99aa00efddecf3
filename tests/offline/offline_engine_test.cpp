/*
 * Exercises the engine that makeOfflineEngine builds around an instrument: which sample rate it
 * picks, how it reports failures and how it mixes to stereo. A typical test configures a fake
 * instrument, wraps it, schedules MIDI through midiEventBlock and then renders into a
 * RenderBuffer. Results are read from that buffer or from a TestInstrumentLog, which the test
 * shares with the instrument because the instrument itself is handed over to the engine. Problems
 * during construction surface as PianoHostError of kind io, while a render hands back the
 * instrument's own status or exception.
 */
#include "offline/offline_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/midi_scheduling.hpp"
#include "offline_test_support.hpp"

namespace quillora::testing {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// A requested rate wins over the instrument's own. Without a request the instrument's rate is
// used, with 48000 Hz standing in for zero, negative and NaN values. Infinity does not get this
// fallback: the next test expects it to be refused.
TEST(OfflineEngine, RateRule) {
    struct Case {
        std::optional<double> requested;
        double instrumentRate;
        double chosen;
    };
    for (const Case& c : {Case{std::nullopt, 44100, 44100}, Case{std::nullopt, 0, 48000}, Case{std::nullopt, -5, 48000},
                          Case{std::nullopt, std::nan(""), 48000}, Case{96000, 44100, 96000}, Case{22050.5, 0, 22050.5},
                          Case{768000, 0, 768000}}) {
        TestInstrumentConfig config;
        config.nativeSampleRate = c.instrumentRate;
        auto log = std::make_shared<TestInstrumentLog>();
        auto engine = makeOfflineEngine(makeTestInstrument(config, log), c.requested);
        EXPECT_EQ(engine->sampleRate(), c.chosen);
        EXPECT_EQ(log->allocatedRate, c.chosen);
        EXPECT_EQ(log->allocatedMaximumFrames, 4096u);
        EXPECT_TRUE(log->offline);
        EXPECT_EQ(engine->maximumFrameCount(), 4096u);
    }
}

TEST(OfflineEngine, RejectsRatesWithoutAStereoFormat) {
    struct Case {
        std::optional<double> requested;
        double instrumentRate;
        const char* message;
    };
    // A requested 0 is refused although the instrument offers 44100, because only a missing
    // request falls back to the instrument.
    for (const Case& c : {
             Case{-1.0, 0, "Could not create a -1.0 Hz stereo format"},
             Case{0.0, 44100, "Could not create a 0.0 Hz stereo format"},
             Case{768000.5, 0, "Could not create a 768000.5 Hz stereo format"},
             Case{1e6, 0, "Could not create a 1000000.0 Hz stereo format"},
             Case{1e300, 0, "Could not create a 1e+300 Hz stereo format"},
             Case{inf, 0, "Could not create a inf Hz stereo format"},
             Case{std::nullopt, inf, "Could not create a inf Hz stereo format"},
             Case{-0.1, 0, "Could not create a -0.1 Hz stereo format"},
         }) {
        auto log = std::make_shared<TestInstrumentLog>();
        TestInstrumentConfig config;
        config.nativeSampleRate = c.instrumentRate;
        try {
            makeOfflineEngine(makeTestInstrument(config, log), c.requested);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
            EXPECT_EQ(error.errorDescription(), c.message);
        }
        // The rate has to be checked before allocateRenderResources is called, so the log still
        // shows a rate of 0.
        EXPECT_EQ(log->allocatedRate, 0) << "resources allocated for a rejected rate";
    }
    // Whole rates keep a trailing .0, and others print with enough digits to tell them apart, so
    // 0.1 + 0.2 does not shrink to 0.3.
    EXPECT_EQ(formatSampleRate(48000), "48000.0");
    EXPECT_EQ(formatSampleRate(44100.5), "44100.5");
    EXPECT_EQ(formatSampleRate(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(formatSampleRate(std::nan("")), "nan");
}

TEST(OfflineEngine, AllocationFailureIsAnIoError) {
    // An instrument whose other methods do nothing, so that the throw from allocateRenderResources
    // is the only failure it brings.
    class Refusing : public Instrument {
    public:
        std::optional<PlistDictionary> fullState() override { return std::nullopt; }
        void setFullState(const PlistDictionary&) override {}
        void scheduleMidiEvent(int64_t, uint8_t, int32_t, const uint8_t*) noexcept override {}
        uint64_t droppedMidiEvents() const noexcept override { return 0; }
        AudioFormat outputFormat() const override { return {2, 0}; }
        void setOfflineRender(bool) override {}
        void allocateRenderResources(double, uint32_t) override { throw PianoHostError::instantiate("no voices"); }
        void deallocateRenderResources() override {}
        void reset() override {}
        RenderResult render(uint32_t, float* const*) override { return {}; }
    };
    try {
        makeOfflineEngine(std::make_unique<Refusing>(), 48000.0);
        FAIL();
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
        // rfind with position 0 succeeds only for a match at the very start, so this tests the
        // prefix and leaves the rest of the text open.
        EXPECT_EQ(error.text().rfind("Could not start offline rendering: ", 0), 0u) << error.text();
    }
}

// The mixer: instrument channels become the stereo render format.
TEST(OfflineEngine, MixesAnyChannelCountToStereo) {
    struct Case {
        uint32_t channels;
        float left, right;
    };
    // A held note of level 0.25 on every channel of the instrument.
    // Beyond 64 outputs as well: the live engine mixes the same way (one downmix for both).
    for (const Case& c : {Case{0, 0.0f, 0.0f}, Case{1, 0.25f, 0.25f}, Case{2, 0.25f, 0.25f}, Case{4, 0.25f, 0.25f},
                          Case{3, 0.25f * 2 * 2 / 3, 0.25f * 2 / 3}, Case{100, 0.25f, 0.25f},
                          Case{1024, 0.25f, 0.25f}}) {
        TestInstrumentConfig config;
        config.channelCount = c.channels;
        config.sound = TestSound::sustained;
        config.noteLevel = [](uint8_t, uint8_t) { return 0.25f; };
        auto engine = makeOfflineEngine(makeTestInstrument(config), 48000.0);
        const uint8_t on[3] = {0x90, 60, 100};
        scheduleMIDIEvent(std::span<const uint8_t>(on), 0, engine->midiEventBlock());
        RenderBuffer buffer;
        ASSERT_EQ(engine->render(4096, buffer), renderStatus::success);
        ASSERT_EQ(buffer.frameLength, 4096u);
        for (uint32_t i : {0u, 4095u}) {
            EXPECT_NEAR(buffer.channel(0)[i], c.left, 1e-6) << c.channels << " channels, frame " << i;
            EXPECT_NEAR(buffer.channel(1)[i], c.right, 1e-6) << c.channels << " channels, frame " << i;
        }
    }
    TestInstrumentConfig config;
    config.channelCount = 1025;
    try {
        makeOfflineEngine(makeTestInstrument(config), 48000.0);
        ADD_FAILURE() << "an instrument with 1025 outputs was taken";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription(),
                  "Could not start offline rendering: the instrument reports 1025 output channels; at most 1024 are "
                  "mixed");
    }
}

TEST(OfflineEngine, ZeroChannelInstrumentStillRendersSilenceOverOldSamples) {
    auto engine = makeOfflineEngine(makeImpulseInstrument(0), 48000.0);
    RenderBuffer buffer;
    // Without these old values a render that never wrote to the buffer could pass as silence.
    std::fill_n(buffer.channel(0), 4096, 0.7f);
    std::fill_n(buffer.channel(1), 4096, 0.7f);
    ASSERT_EQ(engine->render(512, buffer), renderStatus::success);
    EXPECT_EQ(buffer.frameLength, 512u);
    EXPECT_EQ(bufferPeak(buffer), 0.0f);
}

TEST(OfflineEngine, PassesEveryRenderStatusThroughAndRendersNothingUnlessSuccessful) {
    for (int32_t status : {renderStatus::insufficientDataFromInputNode, renderStatus::cannotDoInCurrentContext,
                           renderStatus::error, int32_t{7}, int32_t{-10863}}) {
        auto engine = makeOfflineEngine(makeFailingInstrument(status), 48000.0);
        RenderBuffer buffer;
        // A stale length, so that the 0 expected below must have been written by the failing
        // render.
        buffer.frameLength = 99;
        EXPECT_EQ(engine->render(4096, buffer), status);
        EXPECT_EQ(buffer.frameLength, 0u);
    }
}

TEST(OfflineEngine, InstrumentExceptionsPassThroughUnchanged) {
    TestInstrumentConfig config;
    // Unlike the allocation failure above, an exception from inside render keeps its kind and its
    // status of -50 instead of being wrapped as io.
    config.status = [](uint64_t) -> int32_t { throw PianoHostError::audio("Rendering", -50); };
    auto engine = makeOfflineEngine(makeTestInstrument(config), 48000.0);
    RenderBuffer buffer;
    try {
        engine->render(4096, buffer);
        FAIL();
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::audio);
        EXPECT_EQ(error.status(), -50);
    }
}

TEST(OfflineEngine, RendersAtMostOneBlockAndForwardsMidiAtItsOffset) {
    auto log = std::make_shared<TestInstrumentLog>();
    auto engine = makeOfflineEngine(makeImpulseInstrument(2, log), 44100.0);
    const uint8_t on[3] = {0x90, 64, 127};
    scheduleMIDIEvent(std::span<const uint8_t>(on), 300, engine->midiEventBlock());
    // The event reaches the instrument as soon as it is scheduled, before any render call, with
    // its block offset added to eventSampleTimeImmediate.
    ASSERT_EQ(log->midi.size(), 1u);
    EXPECT_EQ(log->midi[0].sampleTime, eventSampleTimeImmediate + 300);
    EXPECT_EQ(log->midi[0].bytes, (std::vector<uint8_t>{0x90, 64, 127}));

    RenderBuffer buffer;
    // The request for 10000 frames is cut to the 4096 of maximumFrameCount, so a caller has to
    // read frameLength and loop.
    ASSERT_EQ(engine->render(10000, buffer), renderStatus::success);
    EXPECT_EQ(buffer.frameLength, 4096u);
    EXPECT_EQ(buffer.channel(0)[299], 0.0f);
    EXPECT_EQ(buffer.channel(0)[300], 0.5f);
    EXPECT_EQ(buffer.channel(1)[300], 0.5f);
    EXPECT_EQ(bufferPeak(buffer), 0.5f);
}

}  // namespace
}  // namespace quillora::testing
