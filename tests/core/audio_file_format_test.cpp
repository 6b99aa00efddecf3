/*
 * Pins down how an output path selects an audio format, which sample rates each format accepts,
 * and how the render options apply those rate rules. The path and rate tests run tables of cases
 * through the functions under test and compare exact results, including the full error text. The
 * render options test instead changes one options object step by step, so its order matters: each
 * expectation relies on the fields set before it.
 */
#include "core/audio_file_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/render_report.hpp"

namespace quillora {
namespace {

using Format = AudioFileFormat;

TEST(AudioFileFormat, ChosenByTheLastComponentsExtensionInAnyCase) {
    struct Case {
        const char* path;
        Format format;
    };
    // WAV is the fallback for an unknown, empty or missing extension. Only the text after the last
    // slash counts, so "takes.flac/render" has no extension, and there the last dot decides:
    // "a.wav.flac" is FLAC. A name that merely starts with its only dot, such as ".flac", has no
    // extension either.
    const Case cases[] = {
        {"out.wav", Format::wav},
        {"out.flac", Format::flac},
        {"OUT.FLAC", Format::flac},
        {"take.Flac", Format::flac},
        {"a.ogg", Format::vorbis},
        {"a.OGG", Format::vorbis},
        {"a.oga", Format::vorbis},
        {"a.opus", Format::opus},
        {"a.OpUs", Format::opus},
        {"/music/a.mp3", Format::mp3},
        {"a.MP3", Format::mp3},
        {"a.wav.flac", Format::flac},
        {"a.flac.wav", Format::wav},
        {"a.aiff", Format::wav},
        {"a.flacx", Format::wav},
        {"a.", Format::wav},
        {"noextension", Format::wav},
        {"", Format::wav},
        {".flac", Format::wav},
        {"dir/.mp3", Format::wav},
        {"takes.flac/render", Format::wav},
        {"takes.d/render.opus", Format::opus},
        {"./a..ogg", Format::vorbis},
    };
    for (const Case& c : cases) EXPECT_EQ(audioFileFormatForPath(c.path), c.format) << c.path;
}

TEST(AudioFileFormat, RatesEachEncoderTakes) {
    struct Case {
        Format format;
        double rate;
        const char* error;  // null: taken
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The range limits are inclusive: 655350 is taken for FLAC and 655351 is refused. Rates are
    // not rounded before the check, so 48000.5 fails for Opus. The message shows six significant
    // digits, which is why 44100.25 appears as 44100.2.
    const Case cases[] = {
        {Format::wav, 1e12, nullptr},
        {Format::flac, 1, nullptr},
        {Format::flac, 655350, nullptr},
        {Format::flac, 655351, "Sample rate 655351 Hz is not supported for FLAC: FLAC takes 1 to 655350 Hz"},
        {Format::flac, 0.5, "Sample rate 0.5 Hz is not supported for FLAC: FLAC takes 1 to 655350 Hz"},
        {Format::vorbis, 200000, nullptr},
        {Format::vorbis, 200001,
         "Sample rate 200001 Hz is not supported for Ogg Vorbis: Ogg Vorbis takes 1 to 200000 Hz"},
        {Format::opus, 48000, nullptr},
        {Format::opus, 44100, "Sample rate 44100 Hz is not supported for Ogg Opus: Ogg Opus takes only 48000 Hz"},
        {Format::opus, 48000.5, "Sample rate 48000.5 Hz is not supported for Ogg Opus: Ogg Opus takes only 48000 Hz"},
        {Format::opus, 24000, "Sample rate 24000 Hz is not supported for Ogg Opus: Ogg Opus takes only 48000 Hz"},
        {Format::mp3, 8000, nullptr},
        {Format::mp3, 11025, nullptr},
        {Format::mp3, 32000, nullptr},
        {Format::mp3, 44100, nullptr},
        {Format::mp3, 48000, nullptr},
        {Format::mp3, 96000,
         "Sample rate 96000 Hz is not supported for MP3: MP3 takes 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
         "44100 or 48000 Hz"},
        {Format::mp3, 44100.25,
         "Sample rate 44100.2 Hz is not supported for MP3: MP3 takes 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
         "44100 or 48000 Hz"},
    };
    for (const Case& c : cases) {
        const auto error = audioFileRateError(c.format, c.rate);
        if (c.error == nullptr) {
            // The streamed text is evaluated only when the expectation fails, which is when
            // `error` holds a value, so `*error` never reads an empty optional.
            EXPECT_FALSE(error) << audioFileFormatName(c.format) << " " << c.rate << ": " << *error;
        } else {
            // A rate accepted by mistake shows up as "(taken)" in the failure instead of
            // dereferencing an empty optional.
            EXPECT_EQ(error.value_or("(taken)"), c.error);
        }
    }
    // NaN compares false with every bound, so a check written as "below the minimum or above the
    // maximum" would let it through. WAV is not part of this loop.
    for (const Format format : {Format::flac, Format::vorbis, Format::opus, Format::mp3}) {
        EXPECT_TRUE(audioFileRateError(format, nan)) << audioFileFormatName(format);
    }
}

TEST(AudioFileFormat, RenderOptionsRefuseAGivenRateTheFormatDoesNotTake) {
    OfflineRenderOptions options;
    options.outputPath = "piece.opus";
    options.sampleRate = 44100.0;
    options.outputFormat = Format::opus;
    EXPECT_EQ(renderOptionsError(options).value_or("(none)"),
              "Sample rate 44100 Hz is not supported for Ogg Opus: Ogg Opus takes only 48000 Hz");
    // A rate the general range refuses is named by the format that cannot take it.
    options.sampleRate = -1;
    EXPECT_EQ(renderOptionsError(options).value_or("(none)"),
              "Sample rate -1 Hz is not supported for Ogg Opus: Ogg Opus takes only 48000 Hz");
    options.sampleRate = 48000;
    EXPECT_FALSE(renderOptionsError(options));
    // Without a rate the instrument's own rate is checked once it is known.
    options.sampleRate.reset();
    EXPECT_FALSE(renderOptionsError(options));
    // The gain is checked first, whatever the format.
    options.gainDb = std::nan("");
    // With a start position of 0, `rfind` can match only at the beginning, so a result of 0 means
    // the message starts with this prefix.
    EXPECT_EQ(renderOptionsError(options).value_or("(none)").rfind("Gain of nan dB", 0), 0u);
}

}  // namespace
}  // namespace quillora
