// render through the reference sample-streaming piano (`vsl`): the readiness wait end to end.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/render_guards.hpp"
#include "offline/read_midi_file.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/plist/atomic_file.hpp"
#include "platform/plist/plist_codec.hpp"
#include "subprocess.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::framedPayloads;
using testing::ProcessResult;
using testing::runProcess;
using testing::ScratchDirectory;
// A reference to the function, which gives it a shorter local name; each call parses the whole
// capture again.
const auto& events = testing::framedEvents;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
const fs::path demoMidi = fs::path(QUILLORA_SOURCE_DIR) / "demo" / "prelude.mid";
const std::string propertyPrefix = "urn:quillora:reference-piano#";

/// A format 0 file at 120 bpm, 480 ticks per quarter: each (pitch, velocity) struck in turn for
/// a quarter note.
void writeMidi(const fs::path& path, const std::vector<std::pair<uint8_t, uint8_t>>& notes) {
    std::vector<uint8_t> track;
    for (const auto& [pitch, velocity] : notes) {
        // Nine bytes per note: note-on after a delta of 0, then note-off after the delta 0x83
        // 0x60, a variable-length number worth 3 * 128 + 96 = 480 ticks, which is one quarter.
        // Each note therefore ends on the tick where the next one starts.
        const uint8_t on[] = {0x00, 0x90, pitch, velocity, 0x83, 0x60, 0x80, pitch, 0x00};
        track.insert(track.end(), std::begin(on), std::end(on));
    }
    const uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
    track.insert(track.end(), std::begin(end), std::end(end));
    // The header chunk has a length of 6, format 0, one track and a division of 0x01E0 = 480 ticks
    // per quarter. The track holds no tempo event, so the MIDI default of 120 bpm applies and a
    // note lasts half a second.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const auto size = static_cast<uint32_t>(track.size());
    // The track length goes out as four bytes, highest first. Two notes make 2 * 9 + 4 = 22 bytes,
    // written as 00 00 00 16 in hexadecimal.
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(size >> shift));
    file.insert(file.end(), track.begin(), track.end());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

/// A state file of the reference piano with its default settings but for the given properties.
void writeVslState(const fs::path& path, const std::map<std::string, PlistValue>& changes) {
    auto piano = instantiate(*SupportedPlugin::fromId("vsl"));
    piano->allocateRenderResources(48000, maximumRenderFrames);
    auto state = piano->fullState();
    ASSERT_TRUE(state);
    // A reference into the state, so the edits below change what is encoded at the end.
    auto& properties = std::get<PlistDictionary>((*state)["properties"].value);
    for (const auto& [name, value] : changes) {
        auto found = properties.find(propertyPrefix + name);
        // A name the piano does not have fails here; adding it as a new entry would let a misspelt
        // setting pass unnoticed.
        ASSERT_NE(found, properties.end()) << name;
        // Only the "value" entry is replaced and the property's other entries stay. The type is
        // not checked here, so callers pick the PlistValue type themselves, as with 0.0 and
        // int64_t{9} below.
        std::get<PlistDictionary>(found->second.value)["value"] = value;
    }
    writeFileAtomically(path.string(), encodeBinaryPropertyList(PlistValue(*state)));
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline counts too: its end is the end of the text, and the step
        // past it ends the loop.
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(VslRender, ColdStartWaitsUntilEveryNoteOfThePieceSounds) {
    ScratchDirectory tmp;
    const fs::path output = tmp.path / "prelude.wav";
    const auto result =
        runProcess({hostPath, "render", "--plugin", "vsl", "--midi", demoMidi.string(), "--out", output.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    ASSERT_EQ(events(result).size(), 2u);
    EXPECT_EQ(events(result)[1]["event"], "rendered");
    // The space that ends the prefix matters: without it, a line with n=10 would match as well.
    EXPECT_FALSE(linesStartingWith(result.standardError, "QUILLORA_PROBE_SWEEP n=1 ").empty()) << result.standardError;

    // libsndfile expects the format field to be zero when it opens a file for reading, hence the
    // braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(output.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    // Two floats per frame, interleaved: frame n has its two channels at 2n and 2n + 1, as the
    // peak search below indexes them.
    std::vector<float> samples(static_cast<size_t>(info.frames) * 2);
    ASSERT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
    sf_close(file);

    // Every note-on sounds within its first 50 ms: no silent onsets.
    const auto window = static_cast<int64_t>(0.05 * info.samplerate);
    int checked = 0;
    // The onsets come from the same MIDI file the child rendered. At 48000 Hz, for example, a note
    // at 1.5 s is checked over frames 72000 to 74399.
    for (const auto& event : parseMidi(demoMidi.string())) {
        // The mask drops the channel number, and a note-on with velocity 0 is a note-off by MIDI
        // convention, so neither the channel nor such releases affect the check.
        if ((event.bytes[0] & 0xF0) != 0x90 || event.bytes[2] == 0) continue;
        const auto onset = static_cast<int64_t>(event.seconds * info.samplerate);
        float peak = 0;
        // The window is cut at the end of the file, so a late onset never reads past the samples.
        for (int64_t frame = onset; frame < std::min<int64_t>(onset + window, info.frames); ++frame) {
            peak = std::max({peak, std::fabs(samples[2 * frame]), std::fabs(samples[2 * frame + 1])});
        }
        EXPECT_GT(peak, renderAudibleFloor) << "note " << int(event.bytes[1]) << " at " << event.seconds << " s";
        ++checked;
    }
    // Keeps the loop from passing without having checked anything, as it would if no note-ons were
    // parsed.
    EXPECT_GT(checked, 300);
}

TEST(VslRender, StateThatStopsLoadingEndsInTheTimeOutEvent) {
    ScratchDirectory tmp;
    const fs::path midi = tmp.path / "two.mid", state = tmp.path / "frozen.plist";
    writeMidi(midi, {{60, 80}, {64, 100}});
    // No zones load at this rate, so neither of the two notes can be verified and the wait has to
    // run out.
    writeVslState(state, {{"loadZonesPerSecond", PlistValue(0.0)}});

    const auto started = std::chrono::steady_clock::now();
    const auto result =
        runProcess({hostPath, "render", "--plugin", "vsl", "--midi", midi.string(), "--out",
                    (tmp.path / "out.wav").string(), "--state", state.string(), "--ready-timeout", "1"});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.exitStatus, 1);
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
    // The "ready" event comes even in a run whose notes never sound, so it does not by itself mean
    // that the piano is audible.
    EXPECT_EQ(lines[0]["event"], "ready");
    // The whole object is compared, so an additional or missing field fails as well as a changed
    // message.
    EXPECT_EQ(lines[1], (nlohmann::json{{"event", "error"},
                                        {"message",
                                         "Vienna Synchron Pianos never produced sound within 2 seconds "
                                         "(verified 0 of 2 pitch/velocity pairs)"},
                                        {"verifiedProbes", 0},
                                        {"totalProbes", 2}}));
    EXPECT_GE(elapsed, 2.0);  // 1 s base plus 0.5 s for each of the two probes
    // A render that gives up must not leave an output file that could be taken for a result.
    EXPECT_FALSE(fs::exists(tmp.path / "out.wav"));
}

TEST(VslRender, StateThatLoadsPartOfTheZonesConvergesAtNinetyPercent) {
    // Ten probes in ten distinct zones (the zones the piano loads first, around middle C), and a
    // state that keeps only nine zones: one probe can never sound.
    ScratchDirectory tmp;
    const fs::path midi = tmp.path / "ten.mid", state = tmp.path / "nine-zones.plist";
    // Three velocities at each of the pitches 60, 57 and 63 plus one at 54 make 3 * 3 + 1 = 10
    // distinct pairs. With nine zones kept, 9 of 10 can be verified, exactly the ninety percent at
    // which the wait may end.
    writeMidi(midi,
              {{60, 80}, {60, 118}, {60, 40}, {57, 80}, {57, 118}, {57, 40}, {63, 80}, {63, 118}, {63, 40}, {54, 80}});
    writeVslState(state, {{"maxLoadedZones", PlistValue(int64_t{9})}});

    const auto result = runProcess({hostPath, "render", "--plugin", "vsl", "--midi", midi.string(), "--out",
                                    (tmp.path / "out.wav").string(), "--state", state.string(), "--tail", "1"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const auto converged = linesStartingWith(result.standardError, "QUILLORA_READINESS_CONVERGED ");
    ASSERT_EQ(converged.size(), 1u) << result.standardError;
    // Only the start and the end of the line are pinned, which leaves open which pair stayed
    // unverified.
    EXPECT_TRUE(
        converged[0].starts_with("QUILLORA_READINESS_CONVERGED plugin=\"Vienna Synchron Pianos\" verified=9/10 "
                                 "unverifiedPairs=["))
        << converged[0];
    EXPECT_TRUE(converged[0].ends_with("] quiet-by-design: inaudible in probe -> inaudible in render"));
    EXPECT_EQ(events(result).back()["event"], "rendered");
}

// The reference piano's own presets: listed by name, and a render with one sounds as a render with a
// state that holds the preset's settings.
TEST(VslRender, ItsPresetsAreListedAndOneRendersAsTheStateWithItsSettings) {
    ScratchDirectory tmp;
    // HOME points into the scratch directory, so what the child looks up through it does not
    // depend on the user's own home.
    const auto listed = runProcess({hostPath, "presets", "--plugin", "vsl"}, {{"HOME", tmp.path.string()}});
    ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
    const auto frames = events(listed);
    ASSERT_EQ(frames.size(), 1u);
    std::vector<std::string> names;
    for (const auto& preset : frames[0]["presets"]) names.push_back(preset["name"]);
    // The order is compared too: the names have to come sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"Bright Studio", "Concert Grand", "Soft Practice", "Warm Chamber"}));

    const fs::path midi = tmp.path / "chord.mid", state = tmp.path / "soft.plist";
    writeMidi(midi, {{48, 100}, {60, 110}, {72, 120}});
    writeVslState(state, {{"tone", PlistValue(0.2)},
                          {"dynamics", PlistValue(0.3)},
                          {"release", PlistValue(0.2)},
                          {"volume", PlistValue(0.5)}});
    // Renders the chord with the extra options and returns the peak from the last event. Every
    // call writes the same out.wav, so the renders have to run one after another and only the
    // reported number is kept.
    auto peakOf = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {
            hostPath, "render", "--plugin", "vsl", "--midi", midi.string(), "--out", (tmp.path / "out.wav").string(),
            "--tail", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto result = runProcess(argv, {{"HOME", tmp.path.string()}});
        EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        // A missing "peakDb" reads as 0.0. If it were missing everywhere, the near comparisons
        // would still pass, but the check against the plain render would fail, as 0 is not below
        // -3.
        return events(result).back().value("peakDb", 0.0);
    };
    const double plain = peakOf({});
    const double preset = peakOf({"--preset", "Soft Practice"});
    // A difference of 0.01 dB is about 0.1 percent in amplitude, so the preset and the state file
    // have to give practically the same peak.
    EXPECT_NEAR(preset, peakOf({"--state", state.string()}), 0.01);
    // This shows that the preset has an effect at all: 3 dB lower means at most about 0.71 times
    // the plain peak.
    EXPECT_LT(preset, plain - 3.0);  // half the volume, softer dynamics
    // By URI, and after a state file: the preset's settings win over the state's.
    EXPECT_NEAR(peakOf({"--state", state.string(), "--preset", "urn:quillora:reference-piano#preset-bright-studio"}),
                peakOf({"--preset", "Bright Studio"}), 0.01);
}

}  // namespace
}  // namespace quillora
