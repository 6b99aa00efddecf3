// render and probe end to end through real LV2 plug-ins.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "subprocess.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::framedPayloads;
using testing::ProcessResult;
using testing::runProcess;
using testing::ScratchDirectory;
// A reference to the function, so the tests can call the shared parser under a shorter name.
const auto& events = testing::framedEvents;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
const fs::path demoMidi = fs::path(QUILLORA_SOURCE_DIR) / "demo" / "prelude.mid";

// The zero defaults double as the answer for a file that cannot be opened, which then fails the
// comparisons with real formats and rates.
struct WavInfo {
    sf_count_t frames = 0;
    int channels = 0;
    int sampleRate = 0;
    int format = 0;
};

// Only the header information is needed, so the file is closed before the fields are copied out of
// the separate SF_INFO. A missing or unreadable file gives zeros rather than an exception.
WavInfo inspect(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    sf_close(file);
    return {info.frames, info.channels, info.samplerate, info.format};
}

TEST(RenderCommand, ProbeThroughTheMdaPianoWritesTwoLinesAndATwoAndAHalfSecondWav) {
    ScratchDirectory tmp;
    // No output path is given, so TMPDIR steers the default probe file into the scratch directory.
    // The tail of 9 seconds is passed although the length expected below is still 2.5 seconds.
    const auto result = runProcess({hostPath, "probe", "--plugin", "pianoteq", "--tail", "9", "--gain-db", "6"},
                                   {{"TMPDIR", tmp.path.string()}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
    // The whole object is compared, so an added, missing or changed key in the ready event fails
    // here, not just a wrong value.
    EXPECT_EQ(lines[0],
              (nlohmann::json{{"event", "ready"}, {"mode", "render"}, {"plugin", "pianoteq"}, {"protocol", 1}}));
    const auto& rendered = lines[1];
    EXPECT_EQ(rendered["event"], "rendered");
    EXPECT_EQ(rendered["plugin"], "pianoteq");
    EXPECT_EQ(rendered["seconds"], 2.5);
    EXPECT_EQ(rendered["eventCount"], 2);
    const fs::path output = tmp.path / "quillora-pianoteq-probe.wav";
    EXPECT_EQ(rendered["outputPath"], output.string());
    // Checked with ASSERT because get<double>() below would throw on a value that is not a number,
    // such as null.
    ASSERT_TRUE(rendered["peakDb"].is_number());
    // The peak is bounded on both sides: above -40 dB shows that the probe made sound, below 0 dB
    // that it stayed under full scale.
    EXPECT_LT(rendered["peakDb"].get<double>(), 0.0);
    EXPECT_GT(rendered["peakDb"].get<double>(), -40.0);

    const WavInfo wav = inspect(output);
    EXPECT_EQ(wav.frames, 120000);  // 2.5 s at the MDA Piano's default 48000 Hz
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 48000);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
}

// The 12 second limit decides the length, not the piece or its 1 second tail, so the frame count
// can be exact: 12 * 44100 = 529200.
TEST(RenderCommand, DemoPieceRendersAtTheRequestedRate) {
    ScratchDirectory tmp;
    const fs::path output = tmp.path / "demo.wav";
    const auto result = runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi", demoMidi.string(), "--out",
                                    output.string(), "--sample-rate", "44100", "--max-seconds", "12", "--tail", "1"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["seconds"], 12.0);
    EXPECT_EQ(inspect(output).frames, 12 * 44100);
    EXPECT_EQ(inspect(output).sampleRate, 44100);
}

TEST(RenderCommand, StandardOutputCarriesOnlyFramesWhateverThePluginPrints) {
    // The chatty test piano, registered under `pianoteq` in a user LV2 directory, prints on
    // descriptor 1 through stdio and write(2) on every run.
    ScratchDirectory tmp;
    // HOME and LV2_PATH both point at the test home, so that the plug-in found for `pianoteq` is
    // the chatty one and not an installed piano.
    const fs::path home = QUILLORA_TEST_HOME;
    const fs::path output = tmp.path / "chatty.wav";
    const auto result = runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi", demoMidi.string(), "--out",
                                    output.string(), "--max-seconds", "3"},
                                   {{"HOME", home.string()}, {"LV2_PATH", (home / ".lv2").string()}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;

    const auto payloads = framedPayloads(result.standardOutput);
    ASSERT_EQ(payloads.size(), 2u);
    std::string expected;
    // Rebuilds the output from the extracted payloads alone. Stray text before, between or after
    // the frames is absent from this string and makes the comparison fail.
    for (const auto& payload : payloads) expected += "\nQUILLORA_JSON " + payload + "\n";
    EXPECT_EQ(result.standardOutput, expected);
    EXPECT_EQ(nlohmann::json::parse(payloads[1])["event"], "rendered");
    // The chatter must turn up on standard error: it is redirected, not dropped. The two messages
    // cover buffered stdio and direct write(2), which bypasses the stdio buffer.
    EXPECT_NE(result.standardError.find("chatty piano: stdio chatter, run 1\n"), std::string::npos);
    EXPECT_NE(result.standardError.find("chatty piano: raw chatter on descriptor 1\n"), std::string::npos);
}

TEST(RenderCommand, DensePieceAtZeroDecibelsLeavesOnlyTheTwoFramesOnStandardOutput) {
    // The MDA Piano prints a debug line through stdio whenever its mix passes 2.0; a dense piece
    // at 0 dB makes it print thousands of them.
    ScratchDirectory tmp;
    const fs::path output = tmp.path / "dense.wav";
    const auto result = runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi", QUILLORA_DENSE_PIECE, "--out",
                                    output.string(), "--gain-db", "0"});
    // The plug-in's debug lines can run to thousands, so a failure message shows just the first
    // 2000 characters.
    ASSERT_EQ(result.exitStatus, 0) << result.standardError.substr(0, 2000);
    const auto payloads = framedPayloads(result.standardOutput);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(result.standardOutput, "\nQUILLORA_JSON " + payloads[0] + "\n\nQUILLORA_JSON " + payloads[1] + "\n");
    const auto rendered = nlohmann::json::parse(payloads[1]);
    EXPECT_GT(rendered["peakDb"].get<double>(), 0.0);  // past full scale: clips in the file
    // Proves that the plug-in really was printing during this render; without that, the clean
    // standard output above would show nothing.
    EXPECT_GT(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 100);
}

// Reads the decoded samples interleaved, so the vector holds frames times channels values while
// sf_readf_int counts in frames. A file that cannot be opened gives an empty vector.
std::vector<int> samplesOf(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<int> samples(static_cast<size_t>(info.frames * info.channels));
    sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string.
std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One piece rendered through the MDA Piano into every kind of output path: the extension, in any
// case, chooses the format; the rendered event is the same whatever the format.
TEST(RenderCommand, TheOutputsExtensionChoosesTheFormat) {
    struct Case {
        const char* name;
        int format;
        /// Frames the decoder may give beyond or short of the render (encoder delay and padding).
        sf_count_t padding;
    };
    // The WAV case must stay first, because its event becomes the reference for the others. The
    // mixed-case names check that case is ignored, and the last two check the fall back to WAV for
    // a missing or unknown extension.
    const Case cases[] = {
        {"piece.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0},
        {"piece.FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0},
        {"piece.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2048},
        {"piece.Oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2048},
        {"piece.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 960},
        {"piece.MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1152 + 529},
        {"piece", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0},
        {"piece.aiff", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0},
    };
    ScratchDirectory tmp;
    std::optional<nlohmann::json> wavEvent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = tmp.path / c.name;
        const auto result = runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi", demoMidi.string(),
                                        "--out", output.string(), "--max-seconds", "6"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        const auto lines = events(result);
        ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
        nlohmann::json rendered = lines[1];
        EXPECT_EQ(rendered["outputPath"], output.string());
        ASSERT_TRUE(rendered["peakDb"].is_number());
        // The elapsed time differs between runs and the path between cases, so both are removed
        // before the events are compared.
        rendered.erase("wallSeconds");
        rendered.erase("outputPath");
        // The first pass stores its own event and so compares it with itself; the comparison has
        // meaning from the second case on.
        if (!wavEvent) wavEvent = rendered;
        EXPECT_EQ(rendered, *wavEvent) << "the event differs from the WAV render's";

        const WavInfo file = inspect(output);
        EXPECT_EQ(file.format, c.format);
        EXPECT_EQ(file.channels, 2);
        EXPECT_EQ(file.sampleRate, 48000);
        // Six seconds at 48000 Hz are 288000 frames. Lossless cases must match that exactly, while
        // the MP3 case may be off by 1152 + 529 = 1681, giving 286319 to 289681.
        EXPECT_LE(std::abs(file.frames - 6 * 48000), c.padding) << file.frames;
    }
    // FLAC decodes to the WAV's samples exactly; a path without a known extension gets the WAV itself.
    const std::vector<int> wav = samplesOf(tmp.path / "piece.wav");
    // Fixes the size at 576000 samples first, so the FLAC comparison below cannot pass on two
    // empty vectors.
    EXPECT_EQ(wav.size(), 2u * 6 * 48000);
    EXPECT_TRUE(samplesOf(tmp.path / "piece.FLAC") == wav);
    EXPECT_TRUE(bytesOf(tmp.path / "piece") == bytesOf(tmp.path / "piece.wav"));
    EXPECT_TRUE(bytesOf(tmp.path / "piece.aiff") == bytesOf(tmp.path / "piece.wav"));
    // Shows that the FLAC file is really compressed and not just the same samples under another
    // container.
    EXPECT_LT(fs::file_size(tmp.path / "piece.FLAC"), fs::file_size(tmp.path / "piece.wav"));
}

TEST(RenderCommand, OpusAtAnotherRateIsRefusedAfterTheReadyEventAndNothingIsWritten) {
    ScratchDirectory tmp;
    const fs::path output = tmp.path / "piece.opus";
    // Uses `vsl` because that piano leaves a trace on standard error when it is loaded and probed,
    // which lets the last check tell whether the refusal came before that.
    const auto result = runProcess({hostPath, "render", "--plugin", "vsl", "--midi", demoMidi.string(), "--out",
                                    output.string(), "--sample-rate", "44100"});
    EXPECT_EQ(result.exitStatus, 1);
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
    EXPECT_EQ(lines[0]["event"], "ready");
    // The message is compared word for word, so a change to the wording in the host needs the same
    // change here.
    EXPECT_EQ(lines[1], (nlohmann::json{{"event", "error"},
                                        {"message",
                                         "Sample rate 44100 Hz is not supported for Ogg Opus: Ogg Opus takes only "
                                         "48000 Hz"}}));
    EXPECT_FALSE(fs::exists(output));
    // The reference piano was never loaded: it has not waited for a single sample.
    EXPECT_EQ(result.standardError.find("QUILLORA_PROBE_SWEEP"), std::string::npos) << result.standardError;
}

TEST(RenderCommand, ProbeWritesWavWhateverTheExtension) {
    ScratchDirectory tmp;
    const fs::path output = tmp.path / "probe.flac";
    // The .flac name would select FLAC for the render command; probe is expected to keep that name
    // and still write 24-bit WAV.
    const auto result = runProcess({hostPath, "probe", "--plugin", "pianoteq", "--out", output.string()},
                                   {{"TMPDIR", tmp.path.string()}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(inspect(output).format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
}

}  // namespace
}  // namespace quillora
