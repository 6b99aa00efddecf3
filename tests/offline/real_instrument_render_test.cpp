// Renders the probe MIDI file through the real pianos (the MDA Piano behind pianoteq, the reference
// sample-streaming piano behind vsl) with the default services.
#if QUILLORA_TEST_WITH_LV2

#include <gtest/gtest.h>

#include <fstream>

#include "core/render_guards.hpp"
#include "offline_test_support.hpp"

namespace quillora::testing {
namespace {

// One track, 480 ticks per quarter: middle C at velocity 100 for one beat (0.5 s at the default tempo).
constexpr uint8_t probeMidiFile[35] = {0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01,
                                       0x01, 0xE0, 0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x90,
                                       0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

std::string writeProbeMidi(const ScratchDirectory& dir) {
    const std::string midiPath = dir.file("probe.mid");
    std::ofstream(midiPath, std::ios::binary).write(reinterpret_cast<const char*>(probeMidiFile), sizeof probeMidiFile);
    return midiPath;
}

// The loudest sample of the first 10 ms at 48000 Hz.
float onsetPeak(const WavContents& wav) {
    float onset = 0;
    for (int64_t i = 0; i < 480 && i < wav.frames; ++i) {
        onset = std::max({onset, std::abs(wav.sample(i, 0)), std::abs(wav.sample(i, 1))});
    }
    return onset;
}

TEST(RealInstrumentRender, MdaPianoRendersTheProbeNoteFromTheStart) {
    ScratchDirectory dir;
    const std::string midiPath = writeProbeMidi(dir);

    const OfflineRenderOptions options{pianoteq(), midiPath, std::nullopt, dir.file("probe.wav"), 2.0,
                                       48000.0,    0.0,      90.0,         std::nullopt};
    const OfflineRenderReport report = renderOffline(options, defaultOfflineRenderServices());

    EXPECT_EQ(report.plugin, "pianoteq");
    EXPECT_DOUBLE_EQ(report.seconds, 2.5);
    EXPECT_EQ(report.eventCount, 2);
    ASSERT_TRUE(report.peakDb.has_value());
    EXPECT_GT(*report.peakDb, 20 * std::log10(renderAudibleFloor));

    const WavContents wav = readWav(options.outputPath);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 48000);
    ASSERT_EQ(wav.frames, 120000);
    // The note is struck at frame 0: sound within the first 10 ms, and the file's peak matches the report.
    EXPECT_GT(onsetPeak(wav), renderAudibleFloor);
    EXPECT_NEAR(20 * std::log10(wav.peak()), *report.peakDb, 0.01);
}

// The MDA Piano takes 1024 messages per run. A note-off after thousands of controller messages at one
// instant, all in one block, must still end its note where it belongs: the render with 5000 sustain-
// off messages sounds exactly like the one with 10.
TEST(RealInstrumentRender, MdaPianoEndsANoteOnTimeAfterThousandsOfControllersInOneBlock) {
    ScratchDirectory dir;
    std::vector<WavContents> renders;
    for (const int controllers : {10, 5000}) {
        std::vector<TimedMidiEvent> events{noteOn(0.0, 60, 100)};
        for (int i = 0; i < controllers; ++i) events.push_back({0.01, {0xB0, 64, 0}});
        events.push_back(noteOff(0.05));
        auto services = defaultOfflineRenderServices();
        services.readMidi = [events](const std::string&) { return events; };
        const std::string output = dir.file("cc" + std::to_string(controllers) + ".wav");
        const OfflineRenderOptions options{pianoteq(), "dense.mid", std::nullopt, output,      0.5,
                                           48000.0,    0.0,         90.0,         std::nullopt};
        renderOffline(options, services);
        renders.push_back(readWav(output));
    }
    ASSERT_EQ(renders[0].frames, renders[1].frames);
    EXPECT_GT(renders[0].peak(), renderAudibleFloor);
    EXPECT_EQ(renders[0].samples, renders[1].samples);
}

#if QUILLORA_TEST_WITH_REFERENCE_PIANO
TEST(RealInstrumentRender, ReferencePianoIsProbedUntilStreamedAndThenSoundsFromTheStart) {
    ScratchDirectory dir;
    const OfflineRenderOptions options{
        vsl(), writeProbeMidi(dir), std::nullopt, dir.file("probe.wav"), 2.0, 48000.0, 0.0, 90.0, std::nullopt};
    OfflineRenderServices services = defaultOfflineRenderServices();
    std::vector<std::string> lines;
    services.diagnosticLine = [&lines](std::string_view line) { lines.emplace_back(line); };
    const OfflineRenderReport report = renderOffline(options, services);

    ASSERT_GE(lines.size(), 2u) << "a note needs two audible sweeps to be verified";
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("QUILLORA_PROBE_SWEEP n=")) << line;
    EXPECT_NE(lines.back().find(" sounded=1/1 verified=1 "), std::string::npos) << lines.back();

    EXPECT_EQ(report.plugin, "vsl");
    ASSERT_TRUE(report.peakDb.has_value());
    const WavContents wav = readWav(options.outputPath);
    ASSERT_EQ(wav.frames, 120000);
    // Ready before the render: the piece's first note is not lost to streaming.
    EXPECT_GT(onsetPeak(wav), renderAudibleFloor);
}
#endif

}  // namespace
}  // namespace quillora::testing

#endif
