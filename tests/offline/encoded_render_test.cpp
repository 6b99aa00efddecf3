// Renders into the encoded formats: the rate checks that come before any loading or waiting, and the
// report of a render whose file is encoded.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/errors.hpp"
#include "offline_test_support.hpp"

namespace quillora::testing {
namespace {

using Format = AudioFileFormat;

std::string renderError(const OfflineRenderOptions& options, const OfflineRenderServices& services) {
    try {
        renderOffline(options, services);
    } catch (const PianoHostError& error) {
        return error.errorDescription();
    }
    ADD_FAILURE() << "the render succeeded";
    return {};
}

TEST(EncodedRender, AGivenRateTheFormatDoesNotTakeIsRefusedBeforeTheInstrumentIsMade) {
    struct Case {
        const char* file;
        Format format;
        double rate;
        const char* message;
    };
    const Case cases[] = {
        {"out.opus", Format::opus, 44100,
         "Sample rate 44100 Hz is not supported for Ogg Opus: Ogg Opus takes only 48000 Hz"},
        {"out.mp3", Format::mp3, 96000,
         "Sample rate 96000 Hz is not supported for MP3: MP3 takes 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
         "44100 or 48000 Hz"},
        {"out.flac", Format::flac, 768000,
         "Sample rate 768000 Hz is not supported for FLAC: FLAC takes 1 to 655350 Hz"},
        {"out.ogg", Format::vorbis, 384000,
         "Sample rate 384000 Hz is not supported for Ogg Vorbis: Ogg Vorbis takes 1 to 200000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDirectory dir;
        ManualClock clock;
        auto options = renderOptions(dir.file(c.file), vsl());  // a streaming instrument would wait first
        options.outputFormat = c.format;
        options.sampleRate = c.rate;
        bool instantiated = false;
        auto services = testServices(
            {noteOn(0)},
            [&] {
                instantiated = true;
                return makeImpulseInstrument();
            },
            clock);
        bool midiRead = false;
        services.readMidi = [&](const std::string&) {
            midiRead = true;
            return std::vector<TimedMidiEvent>{noteOn(0)};
        };
        EXPECT_EQ(renderError(options, services), c.message);
        EXPECT_FALSE(midiRead);
        EXPECT_FALSE(instantiated);
        EXPECT_FALSE(std::filesystem::exists(options.outputPath));
    }
}

// Without a rate in the options the instrument's own rate is the render rate: it is known only once
// the instrument exists, and is checked before the readiness wait, any block and the file.
TEST(EncodedRender, TheInstrumentsOwnRateIsCheckedBeforeWaitingOrRendering) {
    ScratchDirectory dir;
    ManualClock clock;
    auto options = renderOptions(dir.file("own.opus"), vsl());
    options.outputFormat = Format::opus;
    options.sampleRate.reset();
    auto log = std::make_shared<TestInstrumentLog>();
    TestInstrumentConfig config;
    config.nativeSampleRate = 44100;
    EXPECT_EQ(renderError(options, testServices(
                                       {noteOn(0)}, [&] { return makeTestInstrument(config, log); }, clock)),
              "Sample rate 44100 Hz is not supported for Ogg Opus: Ogg Opus takes only 48000 Hz");
    EXPECT_EQ(log->renderCalls, 0u);
    EXPECT_FALSE(std::filesystem::exists(options.outputPath));

    // An instrument without a rate of its own renders at 48000 Hz, which Opus takes.
    config.nativeSampleRate = 0;
    options.tailSeconds = 0.5;
    renderOffline(options, testServices(
                               {noteOn(0)}, [&] { return makeTestInstrument(config); }, clock));
    EXPECT_EQ(readWav(options.outputPath).sampleRate, 48000);
}

// The peak comes from the samples as rendered, before they are clipped and encoded: a held note at
// 0.5 raised by 12 dB reports +6 dB in every format.
TEST(EncodedRender, EveryFormatReportsThePeakOfTheRenderedSamples) {
    ScratchDirectory dir;
    ManualClock clock;
    TestInstrumentConfig config;
    config.sound = TestSound::sustained;
    for (const auto& [name, format] :
         {std::pair{"out.wav", Format::wav}, std::pair{"out.flac", Format::flac}, std::pair{"out.ogg", Format::vorbis},
          std::pair{"out.opus", Format::opus}, std::pair{"out.mp3", Format::mp3}}) {
        SCOPED_TRACE(name);
        auto options = renderOptions(dir.file(name));
        options.outputFormat = format;
        options.gainDb = 20 * std::log10(4.0);
        options.tailSeconds = 0.5;
        const auto report =
            renderOffline(options, testServices(
                                       {noteOn(0), noteOff(0.5)}, [&] { return makeTestInstrument(config); }, clock));
        ASSERT_TRUE(report.peakDb.has_value());
        EXPECT_NEAR(*report.peakDb, 20 * std::log10(2.0), 1e-4);
        EXPECT_EQ(report.outputPath, options.outputPath);
        EXPECT_EQ(report.eventCount, 2);
        const WavContents file = readWav(options.outputPath);
        EXPECT_EQ(file.channels, 2);
        // The file holds the signal clipped at full scale (lossy codecs overshoot a step by some 25 %),
        // not the level of 2.0 that was rendered.
        EXPECT_LT(file.peak(), 1.5f);
        EXPECT_GT(file.peak(), 0.9f);
    }
}

}  // namespace
}  // namespace quillora::testing
