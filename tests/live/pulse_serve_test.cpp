// `serve` playing on a private audio server, PulseAudio and PipeWire alike: what reaches each sink.
// The tests of `ServeOnAudioServer` run on both (the matrix); `PulseServe` is the same fixture on
// PulseAudio alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "audio_test_server.hpp"
#include "serve_process.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AudioServerKind;
using testing::AudioTestServer;
using testing::MonitorRecording;
using testing::ServeProcess;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
constexpr float audible = 0.01f;
constexpr float quiet = 1e-3f;

/// Records `sink`, once the recorder delivers (it takes a moment to start).
std::unique_ptr<MonitorRecording> record(const AudioTestServer& server, const std::string& sink) {
    auto recording = server.record(sink);
    EXPECT_TRUE(recording->waitForFrames(2400, 10)) << "no frames from the monitor of " << sink;
    return recording;
}

std::string midiLine(int64_t id, std::vector<int> bytes, uint32_t delayFrames = 0) {
    json line = {{"id", id}, {"command", "midi"}, {"bytes", bytes}};
    if (delayFrames != 0) line["delayFrames"] = delayFrames;
    return line.dump() + "\n";
}

class ServeFixture : public ::testing::Test {
protected:
    explicit ServeFixture(AudioServerKind kind)
        : serverInstance(testing::startAudioTestServer(
              kind,
              {{"sink_speakers", "Speakers (Built-in)"}, {"sink_headphones", "Headphones"}, {"sink_usb", "USB DAC"}},
              "sink_speakers")),
          server(*serverInstance) {}

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {hostPath, "serve", "--plugin", "pianoteq"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        serve = std::make_unique<ServeProcess>(argv, server.clientEnvironment());
        const auto ready = serve->nextEvent();
        ASSERT_TRUE(ready.has_value()) << serve->standardError();
        ASSERT_EQ((*ready)["event"], "ready") << ready->dump();
        EXPECT_EQ((*ready)["sampleRate"], 48000.0);
    }
    /// Sends `line` and waits for its reply, which must be a success.
    void command(const std::string& line) {
        ASSERT_TRUE(serve->write(line));
        const auto reply = serve->nextEvent();
        ASSERT_TRUE(reply.has_value()) << line << serve->standardError();
        ASSERT_EQ((*reply)["ok"], true) << line << " -> " << reply->dump();
    }
    /// Waits (at most 10 s) until the host's standard error holds `text`.
    bool waitForStandardError(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (serve->standardError().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    /// Plays a short note and returns the sinks whose monitors carried it.
    std::set<std::string> soundingSinks(const std::vector<std::string>& sinks) {
        // Fresh recorders: a recorder's frame count lags what the sink plays by an unknown amount,
        // so each check records from before its note to well after it.
        std::vector<std::unique_ptr<MonitorRecording>> recordings;
        for (const auto& sink : sinks) recordings.push_back(server.record(sink));
        for (size_t i = 0; i < sinks.size(); ++i) {
            EXPECT_TRUE(recordings[i]->waitForFrames(2400, 10)) << "no frames from the monitor of " << sinks[i];
        }
        command(midiLine(++id, {0x90, 0x3C, 0x64}));
        command(midiLine(++id, {0x80, 0x3C, 0x00}, 9600));
        std::this_thread::sleep_for(600ms);
        std::set<std::string> sounding;
        for (size_t i = 0; i < sinks.size(); ++i) {
            const float peak = recordings[i]->peak(0, recordings[i]->frames());
            if (peak > audible) sounding.insert(sinks[i]);
            EXPECT_TRUE(peak > audible || peak < quiet) << sinks[i] << " neither sounded nor stayed quiet: " << peak;
        }
        // Let the release tail die away before the next note.
        std::this_thread::sleep_for(1000ms);
        return sounding;
    }

    std::unique_ptr<AudioTestServer> serverInstance;
    AudioTestServer& server;
    std::unique_ptr<ServeProcess> serve;
    int64_t id = 0;
};

/// The matrix: every test of this suite runs on PulseAudio and on PipeWire.
class ServeOnAudioServer : public ServeFixture, public ::testing::WithParamInterface<AudioServerKind> {
protected:
    ServeOnAudioServer() : ServeFixture(GetParam()) {}
};
QUILLORA_BOTH_AUDIO_SERVERS(ServeOnAudioServer);

/// PulseAudio alone.
class PulseServe : public ServeFixture {
protected:
    PulseServe() : ServeFixture(AudioServerKind::pulseaudio) {}
};

TEST_P(ServeOnAudioServer, ANoteSoundsAndTheNotesOffSequenceSilencesIt) {
    start();
    auto recording = record(server, "sink_speakers");
    MonitorRecording& monitor = *recording;
    command(midiLine(1, {0x90, 0x3C, 0x64}));
    command(midiLine(2, {0xB0, 0x40, 0x7F}));  // sustain: only the release sequence stops the note
    std::this_thread::sleep_for(400ms);
    const size_t playing = monitor.frames();
    EXPECT_GT(monitor.peak(0, playing), audible) << playing << " frames; " << serve->standardError();
    command(midiLine(3, {0xB0, 0x40, 0x00}));
    command(midiLine(4, {0xB0, 0x7B, 0x00}));
    std::this_thread::sleep_for(2500ms);
    const size_t end = monitor.frames();
    EXPECT_LT(monitor.peak(end - 14400, end), quiet) << "still sounding 2 s after the release sequence";
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
}

TEST_P(ServeOnAudioServer, ADelayedNoteIsCancelledByAllNotesOffOrStartsAfterItsDelay) {
    start();
    auto recording = record(server, "sink_speakers");
    MonitorRecording& monitor = *recording;
    ASSERT_TRUE(serve->write(midiLine(1, {0x90, 0x3C, 0x64}, 24000) + midiLine(2, {0xB0, 0x7B, 0x00})));
    serve->nextEvent();
    serve->nextEvent();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(monitor.peak(0, monitor.frames()), quiet) << "a cancelled note sounded";

    // A soft reference note now, released after 50 ms; a loud delayed note a second after it.
    const size_t before = monitor.frames();
    ASSERT_TRUE(serve->write(midiLine(3, {0x90, 0x30, 0x28}) + midiLine(4, {0x80, 0x30, 0x00}, 2400) +
                             midiLine(5, {0x90, 0x48, 0x70}, 48000)));
    for (int i = 0; i < 3; ++i) serve->nextEvent();
    std::this_thread::sleep_for(1800ms);
    const auto samples = monitor.samples();
    // Peaks of 2.5 ms blocks; an onset is a block above the audible level and 4 times louder than
    // any block of the 100 ms before it (so that a short dropout does not count as an onset).
    constexpr size_t block = 120;
    std::vector<float> peaks;
    for (size_t frame = before; frame + block <= samples.size() / 2; frame += block) {
        float peak = 0;
        for (size_t i = 2 * frame; i < 2 * (frame + block); ++i) peak = std::max(peak, std::fabs(samples[i]));
        peaks.push_back(peak);
    }
    std::vector<size_t> onsets;
    for (size_t i = 1; i < peaks.size(); ++i) {
        const float recent = *std::max_element(peaks.begin() + static_cast<std::ptrdiff_t>(i >= 40 ? i - 40 : 0),
                                               peaks.begin() + static_cast<std::ptrdiff_t>(i));
        if (peaks[i] > audible && peaks[i] > 4 * recent && (onsets.empty() || i - onsets.back() > 40)) {
            onsets.push_back(i);
        }
    }
    std::string described;
    for (size_t onset : onsets) described += " " + std::to_string(onset * block * 1000 / 48000) + " ms";
    // The reference note, then the first onset at least 0.6 s later (a dropout of the stream on a busy
    // machine may add an onset of its own; each also shifts the monitor's timeline a little).
    ASSERT_GE(onsets.size(), 2u) << "onsets at" << described;
    const auto delayed =
        std::find_if(onsets.begin(), onsets.end(), [&](size_t onset) { return onset >= onsets[0] + 240; });
    ASSERT_NE(delayed, onsets.end()) << "no delayed note; onsets at" << described;
    const double gapSeconds = static_cast<double>((*delayed - onsets[0]) * block) / 48000.0;
    EXPECT_NEAR(gapSeconds, 1.0, 0.05) << "onsets at" << described;
    RecordProperty("delayedOnsetGapSeconds", std::to_string(gapSeconds));
}

TEST_P(ServeOnAudioServer, OutputsByNameUidAndNormalisedNamePinnedAndFollowingTheDefault) {
    const std::vector<std::string> all = {"sink_speakers", "sink_headphones", "sink_usb"};
    start();
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_speakers"});

    struct Case {
        std::optional<std::string> name;
        std::string sink;
    };
    for (const auto& c : std::vector<Case>{{"Headphones", "sink_headphones"},
                                           {"sink_usb", "sink_usb"},
                                           {"speakers", "sink_speakers"},
                                           {"No such device", "sink_speakers"}}) {
        command(json({{"id", ++id}, {"command", "output"}, {"name", *c.name}}).dump() + "\n");
        EXPECT_EQ(soundingSinks(all), std::set<std::string>{c.sink}) << *c.name;
    }

    // Pinned by an unmatched name: a new default leaves it where it is.
    server.setDefaultSink("sink_headphones");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_speakers"});

    // No name: the default now, and the default from then on.
    command(json({{"id", ++id}, {"command", "output"}}).dump() + "\n");
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_headphones"});
    server.setDefaultSink("sink_usb");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_usb"});
}

TEST_P(ServeOnAudioServer, APinnedSinkThatIsUnloadedLeavesTheSoundOnTheDefaultUntilItReturns) {
    start({"--output", "Headphones"});
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_headphones"});
    server.unloadSink("sink_headphones");
    // The host says so when it re-routes; a note sent after that waits for the restart.
    EXPECT_TRUE(waitForStandardError("\"Headphones\" is gone")) << serve->standardError();
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_usb"}), std::set<std::string>{"sink_speakers"});

    server.loadSink(testing::PulseSinkSpec{"sink_headphones", "Headphones"});
    EXPECT_TRUE(waitForStandardError("\"Headphones\" is back")) << serve->standardError();
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_headphones"});
}

TEST_P(ServeOnAudioServer, ANameOfBlanksPlaysOnTheDefaultAndStaysThereWhenTheDefaultChanges) {
    start({"--output", "   "});
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_speakers"});
    server.setDefaultSink("sink_headphones");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_speakers"});
}

TEST_F(PulseServe, APinnedSinkMissingAfterTheServerReturnsIsGoneAndLaterBack) {
    start({"--output", "Headphones"});
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_headphones"});
    server.kill();
    server.unloadSink("sink_headphones");  // the server returns without it
    server.restart();
    const auto waitFor = [&](const std::string& text) {
        for (int i = 0; i < 1000 && serve->standardError().find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return serve->standardError().find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("output device \"Headphones\" is gone")) << serve->standardError();
    EXPECT_EQ(serve->standardError().find("\"Headphones\" is back"), std::string::npos) << serve->standardError();
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_usb"}), std::set<std::string>{"sink_speakers"});

    server.loadSink(testing::PulseSinkSpec{"sink_headphones", "Headphones"});
    ASSERT_TRUE(waitFor("output device \"Headphones\" is back")) << serve->standardError();
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_headphones"});
}

TEST_P(ServeOnAudioServer, TheHostKeepsAnsweringWhileTheServerIsGoneAndPlaysAgainWhenItIsBack) {
    start();
    EXPECT_EQ(soundingSinks({"sink_speakers"}), std::set<std::string>{"sink_speakers"});
    server.kill();
    std::this_thread::sleep_for(300ms);
    command(midiLine(++id, {0x90, 0x3C, 0x64}));
    command(json({{"id", ++id}, {"command", "volume"}, {"percent", 50}}).dump() + "\n");
    server.restart();
    // Reconnection backs off; give it time.
    bool back = false;
    for (int attempt = 0; attempt < 10 && !back; ++attempt) {
        std::this_thread::sleep_for(500ms);
        back = soundingSinks({"sink_speakers"}) == std::set<std::string>{"sink_speakers"};
    }
    EXPECT_TRUE(back) << serve->standardError();
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
}

TEST_P(ServeOnAudioServer, ShutdownAndTheEndOfInputSaveTheState) {
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() /
        ("quillora-serve-state-" + std::to_string(::getpid()) + "-" + testing::audioServerName(GetParam()));
    std::filesystem::remove_all(scratch);
    for (const bool byCommand : {true, false}) {
        const std::filesystem::path state = scratch / (byCommand ? "command" : "input") / "piano.plist";
        start({"--state", state.string()});
        command(midiLine(++id, {0x90, 0x3C, 0x64}));
        if (byCommand) {
            ASSERT_TRUE(serve->write(json({{"id", ++id}, {"command", "shutdown"}}).dump() + "\n"));
        } else {
            serve->closeInput();
        }
        EXPECT_EQ(serve->wait(), 0) << serve->standardError();
        EXPECT_TRUE(std::filesystem::is_regular_file(state)) << state;
    }
    std::filesystem::remove_all(scratch);
}

TEST_P(ServeOnAudioServer, WithoutAServerStartUpFailsWithTheAudioError) {
    ServeProcess noServer({hostPath, "serve", "--plugin", "pianoteq"}, testing::noAudioServerEnvironment(GetParam()));
    EXPECT_EQ(noServer.wait(), 1);
    const auto events = noServer.remainingEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "error");
    EXPECT_NE(events[0]["message"].get<std::string>().find("(CoreAudio "), std::string::npos) << events[0].dump();
    // Standard error says which backend was forced.
    EXPECT_NE(
        noServer.standardError().find("audio backend: " + testing::audioServerName(GetParam()) + " (QUILLORA_AUDIO="),
        std::string::npos)
        << noServer.standardError();
}

}  // namespace
}  // namespace quillora
