// The executable against plug-ins that crash or need a display, and input that used to bring it down,
// fill the disk or lose its events.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "subprocess.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;
using testing::ScratchDirectory;
const auto& events = testing::framedEvents;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
const fs::path demoMidi = fs::path(QUILLORA_SOURCE_DIR) / "demo" / "prelude.mid";

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One track, 480 ticks per quarter: `key` struck at once for one beat.
std::vector<uint8_t> oneNote(uint8_t key) {
    return {0x4D, 0x54, 0x68, 0x64, 0, 0,    0,   6,    0,    0,    0,    1,   0x01, 0xE0, 0x4D, 0x54, 0x72, 0x6B,
            0,    0,    0,    0x0D, 0, 0x90, key, 0x64, 0x83, 0x60, 0x80, key, 0,    0,    0xFF, 0x2F, 0};
}

// Core files of the crashes on purpose would only litter the build tree.
void noCoreFiles() {
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
}

struct CrashCase {
    const char* name;
    uint8_t key;
    int signal;
    const char* signalName;
    /// A faulting instruction names the library that holds it; abort() does not.
    bool namesLibrary;
};

class PluginCrash : public ::testing::TestWithParam<CrashCase> {};

// The ready event, one error event naming the instrument, the signal and (for a faulting instruction)
// the plug-in's library, then death by that signal.
TEST_P(PluginCrash, LeavesOneErrorEventAndDiesByTheSignal) {
    const CrashCase c = GetParam();
    noCoreFiles();
    ScratchDirectory tmp;
    writeBytes(tmp.path / "note.mid", oneNote(c.key));
    const fs::path home = QUILLORA_CRASHING_HOME;
    const auto result = runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi",
                                    (tmp.path / "note.mid").string(), "--out", (tmp.path / "out.wav").string()},
                                   {{"HOME", home.string()}, {"LV2_PATH", (home / ".lv2").string()}});
    EXPECT_EQ(result.terminatingSignal, c.signal) << result.standardError;
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
    EXPECT_EQ(lines[0]["event"], "ready");
    nlohmann::json expected{{"event", "error"},
                            {"message", "Pianoteq crashed (signal " + std::to_string(c.signal) + ")"},
                            {"signal", c.signalName}};
    if (c.namesLibrary) {
        expected["library"] =
            fs::canonical(home / ".lv2" / "quillora-crashing-piano.lv2" / "crashing_piano.so").string();
    }
    EXPECT_EQ(lines[1], expected);
}

INSTANTIATE_TEST_SUITE_P(Crashes, PluginCrash,
                         ::testing::Values(CrashCase{"nullPointer", 60, SIGSEGV, "SIGSEGV", true},
                                           CrashCase{"stackOverflow", 61, SIGSEGV, "SIGSEGV", true},
                                           CrashCase{"abort", 62, SIGABRT, "SIGABRT", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct QtSampler {
    const char* name;
    const char* uri;
    /// padthv1 answers NaN for its first blocks, while its wavetables are still being built.
    bool startsWithNaN;
};

class QtSamplerWithoutDisplay : public ::testing::TestWithParam<QtSampler> {};

// Debian's Qt-based samplers, registered under `pianoteq` in the user's LV2 directory, load and render
// with no X display and no Qt platform chosen.
TEST_P(QtSamplerWithoutDisplay, LoadsAndRenders) {
    const QtSampler sampler = GetParam();
    if (!fs::exists(fs::path("/usr/lib/lv2") / (std::string(sampler.name) + ".lv2"))) {
        GTEST_SKIP() << sampler.name << "-lv2 is not installed (scripts/deps/hostile_offline.txt)";
    }
    ScratchDirectory tmp;
    const fs::path bundle = tmp.path / ".lv2" / "qt-sampler.lv2";
    fs::create_directories(bundle);
    std::ofstream(bundle / "manifest.ttl")
        << "@prefix qph: <urn:quillora-piano-host:component#> .\n<" << sampler.uri
        << ">\n    qph:type \"aumu\" ; qph:subtype \"Pt9q\" ; qph:manufacturer \"Mdrt\" .\n";
    const fs::path output = tmp.path / "out.wav";
    const auto result = runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi", demoMidi.string(), "--out",
                                    output.string(), "--max-seconds", "3", "--tail", "0"},
                                   {{"HOME", tmp.path.string()},
                                    {"LV2_PATH", ""},
                                    {"DISPLAY", ""},
                                    {"WAYLAND_DISPLAY", ""},
                                    {"QT_QPA_PLATFORM", ""}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
    EXPECT_EQ(lines[1]["event"], "rendered");
    EXPECT_EQ(lines[1]["seconds"], 3.0);
    SF_INFO info{};
    SNDFILE* file = sf_open(output.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> samples(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(info.frames, 3 * info.samplerate);

    // Non-finite samples become silence, counted on standard error, not full scale in the file;
    // the reported peak is that of the file (which clips at full scale: padthv1 sometimes also
    // puts out huge finite samples, which are reported as they are and clip).
    const bool replaced = result.standardError.find(
                              "non-finite samples (NaN or infinity) from the instrument as "
                              "silence\n") != std::string::npos;
    EXPECT_EQ(replaced, sampler.startsWithNaN) << result.standardError;
    float peak = 0;
    for (const float sample : samples) peak = std::max(peak, std::abs(sample));
    if (lines[1]["peakDb"].is_number()) {
        EXPECT_NEAR(std::min(lines[1]["peakDb"].get<double>(), 0.0), 20 * std::log10(peak), 0.01);
    } else {
        EXPECT_EQ(peak, 0.0f);  // silent: samplv1 and drumkv1 have no samples loaded
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, QtSamplerWithoutDisplay,
                         ::testing::Values(QtSampler{"synthv1", "http://synthv1.sourceforge.net/lv2", false},
                                           QtSampler{"padthv1", "http://padthv1.sourceforge.net/lv2", true},
                                           QtSampler{"samplv1", "http://samplv1.sourceforge.net/lv2", false},
                                           QtSampler{"drumkv1", "http://drumkv1.sourceforge.net/lv2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs that used to hang, exhaust memory, fill the disk or render garbage: each is one error event
// after the ready event, status 1, at once.
TEST(HostileInput, FailsAtOnceWithOneErrorEvent) {
    ScratchDirectory tmp;
    const std::string fifo = (tmp.path / "pipe.mid").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A delta of 2^28 - 1 ticks at one tick per quarter note and the slowest tempo: about 142 years.
    const std::vector<uint8_t> years{0x4D, 0x54, 0x68, 0x64, 0,    0,    0,    6, 0,    0,    0,
                                     1,    0x00, 0x01, 0x4D, 0x54, 0x72, 0x6B, 0, 0,    0,    0x12,
                                     0,    0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0, 0x90, 60,   100,
                                     0xFF, 0xFF, 0xFF, 0x7F, 0x80, 60,   0,    0, 0xFF, 0x2F, 0};
    writeBytes(tmp.path / "years.mid", years);
    const std::string out = (tmp.path / "out.wav").string();

    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string messageStart;
        std::string standardError;
    };
    const Case cases[] = {
        {"MIDI from /dev/zero",
         {"--midi", "/dev/zero"},
         "Reading MIDI /dev/zero failed (CoreAudio -1)",
         "Reading MIDI /dev/zero: not a regular file\n"},
        {"MIDI from a FIFO",
         {"--midi", fifo},
         "Reading MIDI " + fifo + " failed (CoreAudio -1)",
         "Reading MIDI " + fifo + ": not a regular file\n"},
        {"a delta of years",
         {"--midi", (tmp.path / "years.mid").string()},
         "Not enough free space for " + out + ": ",
         ""},
        {"NaN gain", {"--midi", demoMidi.string(), "--gain-db", "nan"}, "Gain of nan dB is out of range", ""},
        {"rate below 1 Hz",
         {"--midi", demoMidi.string(), "--sample-rate", "0.5"},
         "Sample rate 0.5 Hz is out of range",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{hostPath, "render", "--plugin", "vsl", "--out", out};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto result = runProcess(argv);
        EXPECT_EQ(result.exitStatus, 1);
        const auto lines = events(result);
        ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
        const std::string message = lines[1]["message"];
        EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
        EXPECT_NE(result.standardError.find(c.standardError), std::string::npos) << result.standardError;
        EXPECT_EQ(result.standardError.find("QUILLORA_PROBE_SWEEP"), std::string::npos) << "no readiness wait";
        EXPECT_FALSE(fs::exists(out));
    }
}

// Paths that are not UTF-8 still yield their events, with U+FFFD for the bytes that are not.
TEST(HostileInput, PathsThatAreNotUtf8KeepTheirEvents) {
    ScratchDirectory tmp;
    const fs::path output = tmp.path / "caf\xe9.wav";
    const auto rendered = runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi", demoMidi.string(), "--out",
                                      output.string(), "--max-seconds", "1"});
    ASSERT_EQ(rendered.exitStatus, 0) << rendered.standardError;
    const auto lines = events(rendered);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["outputPath"], (tmp.path / "caf\xef\xbf\xbd.wav").string());
    EXPECT_TRUE(fs::exists(output));

    const fs::path missing = tmp.path / "nowhere\xff.mid";
    const auto failed =
        runProcess({hostPath, "render", "--plugin", "pianoteq", "--midi", missing.string(), "--out", output.string()});
    EXPECT_EQ(failed.exitStatus, 1);
    const auto failure = events(failed);
    ASSERT_EQ(failure.size(), 2u);
    EXPECT_EQ(failure[1]["message"],
              "Reading MIDI " + (tmp.path / "nowhere\xef\xbf\xbd.mid").string() + " failed (CoreAudio -1)");
}

}  // namespace
}  // namespace quillora
