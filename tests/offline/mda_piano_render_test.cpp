// Renders through the real MDA Piano behind the pianoteq entry, with the default services.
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

TEST(MdaPianoRender, ProbeFileRendersAnAudibleNoteFromTheStart) {
    ScratchDirectory dir;
    const std::string midiPath = dir.file("probe.mid");
    std::ofstream(midiPath, std::ios::binary).write(reinterpret_cast<const char*>(probeMidiFile), sizeof probeMidiFile);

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
    float onset = 0;
    for (int64_t i = 0; i < 480; ++i) onset = std::max({onset, std::abs(wav.sample(i, 0)), std::abs(wav.sample(i, 1))});
    EXPECT_GT(onset, renderAudibleFloor);
    EXPECT_NEAR(20 * std::log10(wav.peak()), *report.peakDb, 0.01);
}

}  // namespace
}  // namespace quillora::testing

#endif
