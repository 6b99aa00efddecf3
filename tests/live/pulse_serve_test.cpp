// `serve` playing on a private audio server, PulseAudio and PipeWire alike: what reaches each sink.
// The tests of `ServeOnAudioServer` run on both (the matrix); `PulseServe` is the same fixture on
// PulseAudio alone.
#include <gtest/gtest.h>
#include <signal.h>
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

// Path of the host program each test launches, supplied by the build as a macro.
const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
// Peaks are compared with two levels, not one: above 0.01 counts as sounding, below 0.001 as
// silent. soundingSinks fails the test on a peak between them, so a faint leak can't pass for
// silence.
constexpr float audible = 0.01f;
constexpr float quiet = 1e-3f;

/// Records `sink`, once the recorder delivers (it takes a moment to start).
std::unique_ptr<MonitorRecording> record(const AudioTestServer& server, const std::string& sink) {
    // 2400 frames are 50 ms at 48 kHz. Waiting for them ensures that the recorder is already
    // running when the caller sends its note, so the onset isn't missed.
    auto recording = server.record(sink);
    EXPECT_TRUE(recording->waitForFrames(2400, 10)) << "no frames from the monitor of " << sink;
    return recording;
}

// Builds one request line of JSON. A zero delay leaves the field out altogether, and the trailing
// newline lets callers join several lines into a single write.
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
        serve = std::make_unique<ServeProcess>(argv, server.clientEnvironment(), std::vector<int>{}, readStandardError);
        const auto ready = serve->nextEvent();
        ASSERT_TRUE(ready.has_value()) << serve->standardError();
        ASSERT_EQ((*ready)["event"], "ready") << ready->dump();
        EXPECT_EQ((*ready)["sampleRate"], 48000.0);
    }
    /// Sends `line` and waits for its reply, which must be a success.
    void command(const std::string& line) {
        ASSERT_TRUE(serve->write(line)) << "the host is gone: " << serve->standardError();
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
    /// False: `start` leaves the host's standard error unread, its pipe full after a few lines.
    bool readStandardError = true;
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
    // Access to operations the tests use on PulseAudio alone: pausing and resuming the daemon, and
    // running pactl.
    testing::PrivatePulseServer& pulse() { return *server.pulseDaemon(); }
};

// The MDA Piano complains on standard error about loud repeated notes, about 1 KB a note. With
// standard error never read (its pipe full from the first lines on), it still sounds, every command
// is answered, and SIGTERM ends the process with its status at once.
TEST_P(ServeOnAudioServer, StandardErrorThatIsNeverReadHoldsNeitherSoundNorRepliesNorSignals) {
    readStandardError = false;
    auto recording = record(server, "sink_speakers");
    start();
    for (int i = 0; i < 500; ++i) {
        ASSERT_NO_FATAL_FAILURE(command(midiLine(++id, {0x90, 0x3C, 0x7F}))) << "note " << i;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(serve->unreadErrorBytes(), 2048u) << "standard error should be full";
    // Still sounding at the end: the last second recorded holds the repeated notes.
    ASSERT_TRUE(recording->waitForFrames(recording->frames() + 4800, 10));
    const size_t frames = recording->frames();
    EXPECT_GT(recording->peak(frames - 48000, frames), audible) << frames << " frames";
    serve->signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(serve->wait(10s), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
}

TEST_P(ServeOnAudioServer, ANoteSoundsAndTheNotesOffSequenceSilencesIt) {
    start();
    auto recording = record(server, "sink_speakers");
    MonitorRecording& monitor = *recording;
    command(midiLine(1, {0x90, 0x3C, 0x64}));
    // Controller 0x40 is the sustain pedal, and 0x7F presses it.
    command(midiLine(2, {0xB0, 0x40, 0x7F}));  // sustain: only the release sequence stops the note
    std::this_thread::sleep_for(400ms);
    const size_t playing = monitor.frames();
    EXPECT_GT(monitor.peak(0, playing), audible) << playing << " frames; " << serve->standardError();
    // The pedal goes up first, then controller 0x7B (all notes off) follows. In the other order
    // the pressed pedal could keep the note ringing.
    command(midiLine(3, {0xB0, 0x40, 0x00}));
    command(midiLine(4, {0xB0, 0x7B, 0x00}));
    std::this_thread::sleep_for(2500ms);
    const size_t end = monitor.frames();
    // Only the last 14400 frames (300 ms) are measured, so the natural decay after the release
    // doesn't count against the test.
    EXPECT_LT(monitor.peak(end - 14400, end), quiet) << "still sounding 2 s after the release sequence";
    // Closing the input is what asks the host to end; wait() would otherwise have nothing to wait
    // for. A clean end gives status 0.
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

    // A reference note now, released after 50 ms; a loud delayed note a second after it. The
    // reference is struck firmly: a soft one can stay under the onset threshold when a busy machine
    // cuts into its attack.
    const size_t before = monitor.frames();
    ASSERT_TRUE(serve->write(midiLine(3, {0x90, 0x30, 0x64}) + midiLine(4, {0x80, 0x30, 0x00}, 2400) +
                             midiLine(5, {0x90, 0x48, 0x70}, 48000)));
    for (int i = 0; i < 3; ++i) serve->nextEvent();
    std::this_thread::sleep_for(1800ms);
    // The recording lags the sink, by more on a busy machine: wait until it holds those 1.8 s.
    ASSERT_TRUE(monitor.waitForFrames(before + 86400, 20)) << "the recording stopped at " << monitor.frames();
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
    // Without an --output argument the host plays on the server's default sink.
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_speakers"});

    struct Case {
        std::optional<std::string> name;
        std::string sink;
    };
    // In order: a match by description, by sink name, and by a lower-case form of "Speakers
    // (Built-in)" without its suffix, then a name that matches nothing and falls back to the
    // default. The unmatched name must come last, because the check after the loop relies on it
    // still being in force.
    for (const auto& c : std::vector<Case>{{"Headphones", "sink_headphones"},
                                           {"sink_usb", "sink_usb"},
                                           {"speakers", "sink_speakers"},
                                           {"No such device", "sink_speakers"}}) {
        command(json({{"id", ++id}, {"command", "output"}, {"name", *c.name}}).dump() + "\n");
        EXPECT_EQ(soundingSinks(all), std::set<std::string>{c.sink}) << *c.name << "\n" << serve->standardError();
    }

    // Pinned by an unmatched name: a new default leaves it where it is.
    server.setDefaultSink("sink_headphones");
    // The sound is expected to stay put, so the host gets time to react to the new default first;
    // checking at once could pass before a wrong move happened.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_speakers"}) << serve->standardError();

    // No name: the default now, and the default from then on.
    command(json({{"id", ++id}, {"command", "output"}}).dump() + "\n");
    // Leaving out the name ends the pinning: the sound goes to the headphones, already the
    // default, and must then follow the change to the USB sink.
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_headphones"}) << serve->standardError();
    server.setDefaultSink("sink_usb");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(soundingSinks(all), std::set<std::string>{"sink_usb"}) << serve->standardError();
}

TEST_P(ServeOnAudioServer, APinnedSinkThatIsUnloadedLeavesTheSoundOnTheDefaultUntilItReturns) {
    start({"--output", "Headphones"});
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_headphones"});
    server.unloadSink("sink_headphones");
    // The host says so when it re-routes; a note sent after that waits for the restart.
    EXPECT_TRUE(waitForStandardError("\"Headphones\" is gone")) << serve->standardError();
    // The unloaded sink has no monitor to record, so the two remaining ones are checked. Recording
    // the USB sink as well shows that the sound went to the default alone.
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_usb"}), std::set<std::string>{"sink_speakers"});

    // The sink returns with the same name and description, so that the host can recognise it as
    // the one it was pinned to.
    server.loadSink(testing::PulseSinkSpec{"sink_headphones", "Headphones"});
    EXPECT_TRUE(waitForStandardError("\"Headphones\" is back")) << serve->standardError();
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_headphones"});
}

TEST_P(ServeOnAudioServer, ANameOfBlanksPlaysOnTheDefaultAndStaysThereWhenTheDefaultChanges) {
    // A blank name is not the same as no name: it behaves like an unmatched one, playing on the
    // current default without following later changes.
    start({"--output", "   "});
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_speakers"});
    server.setDefaultSink("sink_headphones");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_speakers"});
}

TEST_F(PulseServe, APinnedSinkMissingAfterTheServerReturnsIsGoneAndLaterBack) {
    start({"--output", "Headphones"});
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_headphones"});
    // The sink is removed while the server is down, so the host sees no removal on a live server
    // and has to find the sink missing after it reconnects.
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
    // Guards against the host announcing the return of a sink that the restarted server doesn't
    // have.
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
    // command() insists on a success, so both a note and a volume change must be accepted with no
    // server running.
    command(midiLine(++id, {0x90, 0x3C, 0x64}));
    command(json({{"id", ++id}, {"command", "volume"}, {"percent", 50}}).dump() + "\n");
    server.restart();
    // Reconnection backs off; give it time.
    bool back = false;
    // Retrying forgives only silence. The expectations inside soundingSinks still record a failure
    // if a recorder delivers nothing or a peak falls between the two levels, even when a later
    // attempt succeeds.
    for (int attempt = 0; attempt < 10 && !back; ++attempt) {
        std::this_thread::sleep_for(500ms);
        back = soundingSinks({"sink_speakers"}) == std::set<std::string>{"sink_speakers"};
    }
    EXPECT_TRUE(back) << serve->standardError();
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
}

TEST_P(ServeOnAudioServer, ADelayedNoteAnsweredOkWhileTheServerIsGoneSoundsAfterTheReturn) {
    start();
    EXPECT_EQ(soundingSinks({"sink_speakers"}), std::set<std::string>{"sink_speakers"});
    server.kill();
    ASSERT_TRUE(waitForStandardError("no sound until the audio server is back")) << serve->standardError();
    // Written while nothing plays: due 30 s from now, held for 0.4 s. The output's return on a busy
    // machine has been seen to take over 12 s (reconnecting, then the stream's start and link).
    const auto sent = std::chrono::steady_clock::now();
    const auto due = sent + 30s;
    command(midiLine(++id, {0x90, 0x3C, 0x64}, 30 * 48000));
    command(midiLine(++id, {0x80, 0x3C, 0x00}, 30 * 48000 + 19200));
    server.restart();
    // Reconnection backs off, and a stream may take a moment to play again (seconds on a busy
    // machine); give it time.
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < due - 8s) {
        std::this_thread::sleep_for(300ms);
        back = soundingSinks({"sink_speakers"}) == std::set<std::string>{"sink_speakers"};
    }
    ASSERT_TRUE(back) << serve->standardError();
    auto recording = record(server, "sink_speakers");
    ASSERT_LT(std::chrono::steady_clock::now(), due - 1s) << "the output took too long to return for this test";
    // Quiet until shortly before its time (the recorder's count lags what the sink plays), sounding
    // after it (a PulseAudio stream that has just started may not play for a second or two, and its
    // frames then come later).
    std::this_thread::sleep_until(due - 300ms);
    EXPECT_LT(recording->peak(0, recording->frames()), quiet) << "sounded early";
    bool sounded = false;
    for (int i = 0; i < 40 && !sounded; ++i) {
        std::this_thread::sleep_for(100ms);
        sounded = recording->peak(0, recording->frames()) > audible;
    }
    EXPECT_TRUE(sounded) << "answered ok, never sounded; " << serve->standardError();
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
}

TEST_P(ServeOnAudioServer, ShutdownAndTheEndOfInputSaveTheState) {
    // The process id and server name keep runs apart that share the temporary directory. Removing
    // leftovers first means that a file found later was written by this run.
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() /
        ("quillora-serve-state-" + std::to_string(::getpid()) + "-" + testing::audioServerName(GetParam()));
    std::filesystem::remove_all(scratch);
    for (const bool byCommand : {true, false}) {
        // The test doesn't create the parent directories, so the host has to make them when it
        // saves.
        const std::filesystem::path state = scratch / (byCommand ? "command" : "input") / "piano.plist";
        start({"--state", state.string()});
        command(midiLine(++id, {0x90, 0x3C, 0x64}));
        if (byCommand) {
            // Sent with write() rather than command(): what is checked here is the exit status and
            // the file, not the reply.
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
    // A process of its own, given an environment without a server, even though the fixture's
    // server is running. It should report a single error event and exit with status 1.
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

/// The replies to `count` commands (events without an id are skipped), each waited for at most `timeout`.
std::vector<json> replies(ServeProcess& serve, size_t count, std::chrono::milliseconds timeout = 20s) {
    std::vector<json> answered;
    while (answered.size() < count) {
        auto event = serve.nextEvent(timeout);
        // The timeout applies to each event, not to the whole batch. On expiry the replies
        // gathered so far are returned, so callers must compare the size with the number they
        // asked for.
        if (!event) break;
        if (event->contains("id")) answered.push_back(std::move(*event));
    }
    return answered;
}

TEST_F(PulseServe, ASaveDuringAServerStallIsAnsweredAtOnceAndTheSoundGoesOnAfterIt) {
    const std::string statePath =
        (std::filesystem::temp_directory_path() / ("quillora-stall-save-" + std::to_string(::getpid()) + ".plist"))
            .string();
    std::filesystem::remove(statePath);
    start({"--state", statePath});
    EXPECT_EQ(soundingSinks({"sink_speakers"}), std::set<std::string>{"sink_speakers"});
    pulse().pause();
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(serve->write(json({{"id", 77}, {"command", "saveState"}}).dump() + "\n"));
    // Two events are expected in this order: "stateSaved", then the reply with id 77.
    const auto saved = serve->nextEvent();
    const auto reply = serve->nextEvent();
    const auto answeredAfter = std::chrono::steady_clock::now() - stalled;
    ASSERT_TRUE(saved && reply) << serve->standardError();
    EXPECT_EQ((*saved)["event"], "stateSaved") << saved->dump();
    EXPECT_EQ((*reply)["id"], 77);
    EXPECT_EQ((*reply)["ok"], true) << reply->dump();
    EXPECT_LT(answeredAfter, 1s) << "the save waited for the stalled server";
    EXPECT_TRUE(std::filesystem::exists(statePath));
    // Holds the server paused for about 5.5 s in all, whatever time the save took, so the stream
    // has to survive a long stall.
    std::this_thread::sleep_for(5500ms - answeredAfter);
    pulse().resume();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(soundingSinks({"sink_speakers"}), std::set<std::string>{"sink_speakers"}) << serve->standardError();
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
    std::filesystem::remove(statePath);
}

TEST_F(PulseServe, AnOutputThatFailedDuringAStallIsDroppedAndTheOutputOfBeforePlaysOnceTheServerAnswers) {
    start();
    pulse().pause();
    ASSERT_TRUE(serve->write(json({{"id", 5}, {"command", "output"}, {"name", "Headphones"}}).dump() + "\n"));
    const auto reply = serve->nextEvent(30s);
    ASSERT_TRUE(reply.has_value()) << serve->standardError();
    EXPECT_EQ((*reply)["ok"], false) << reply->dump();
    pulse().resume();
    // Answered with a failure, so not taken: the output of before plays again, never Headphones.
    bool back = false;
    for (int attempt = 0; attempt < 10 && !back; ++attempt) {
        back = soundingSinks({"sink_speakers", "sink_headphones"}) == std::set<std::string>{"sink_speakers"};
    }
    EXPECT_TRUE(back) << serve->standardError();
    EXPECT_EQ(soundingSinks({"sink_speakers", "sink_headphones"}), std::set<std::string>{"sink_speakers"})
        << serve->standardError();
    const std::string errors = serve->standardError();
    EXPECT_NE(errors.find("no sound until the audio server is back; commands still apply\n"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("restarting the audio output on the audio server\n"), std::string::npos) << errors;
    // One playback stream on the server: none left behind by the attempts that timed out.
    const std::string inputs = pulse().pactl({"list", "short", "sink-inputs"}).output;
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), '\n'), 1) << inputs;
}

TEST_F(PulseServe, TheServerDyingWhileTheOutputRestartsCostsThatCommandOnly) {
    start();
    pulse().pause();
    ASSERT_TRUE(serve->write(json({{"id", 8}, {"command", "output"}, {"name", "Headphones"}}).dump() + "\n"));
    std::this_thread::sleep_for(1500ms);
    server.kill();
    const auto reply = serve->nextEvent(30s);
    ASSERT_TRUE(reply.has_value()) << "no reply; " << serve->standardError();
    EXPECT_EQ((*reply)["id"], 8);
    EXPECT_EQ((*reply)["ok"], false) << reply->dump();
    command(json({{"id", 9}, {"command", "volume"}, {"percent", 60}}).dump() + "\n");
    server.restart();
    // The failed request was dropped: the output of before comes back with the server.
    bool back = false;
    for (int attempt = 0; attempt < 10 && !back; ++attempt) {
        std::this_thread::sleep_for(500ms);
        back = soundingSinks({"sink_speakers", "sink_headphones"}) == std::set<std::string>{"sink_speakers"};
    }
    EXPECT_TRUE(back) << serve->standardError();
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
}

TEST_F(PulseServe, EveryMidiMessageAnsweredOkIsTakenAndAStalledServerGetsAFailureNamingWhy) {
    start();
    // A flood: every line answered ok, none dropped on the way to the instrument.
    std::string batch;
    const int flood = 60000;
    for (int i = 0; i < flood; ++i) {
        batch += midiLine(1000 + i, {i % 2 == 0 ? 0x90 : 0x80, 36 + (i / 2) % 48, i % 2 == 0 ? 90 : 0});
    }
    ASSERT_TRUE(serve->write(batch));
    const auto answered = replies(*serve, flood);
    ASSERT_EQ(answered.size(), static_cast<size_t>(flood)) << serve->standardError();
    EXPECT_TRUE(std::all_of(answered.begin(), answered.end(), [](const json& r) { return r["ok"] == true; }));

    // A reply comes once its message is queued; on a busy machine the render side may still hold
    // thousands of them. It takes 8192 a callback: give it a few.
    std::this_thread::sleep_for(1s);
    // The server stops asking for audio: the way to the render side fills, then each message waits
    // 2 s for room and fails with the reason (each one more in the queue would add 2 s).
    pulse().pause();
    batch.clear();
    const int stalled = 16384 + 2;
    for (int i = 0; i < stalled; ++i) batch += midiLine(100000 + i, {0x90, 60, 1});
    const auto stallStarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(serve->write(batch));
    const auto stalledReplies = replies(*serve, stalled, 10s);
    const auto stallAnswered = std::chrono::steady_clock::now() - stallStarted;
    pulse().resume();
    EXPECT_LT(stallAnswered, 30s) << "the queue still held the flood when the server stopped";
    ASSERT_EQ(stalledReplies.size(), static_cast<size_t>(stalled)) << serve->standardError();
    const auto firstFailure =
        std::find_if(stalledReplies.begin(), stalledReplies.end(), [](const json& r) { return r["ok"] == false; });
    ASSERT_NE(firstFailure, stalledReplies.end());
    EXPECT_GE(firstFailure - stalledReplies.begin(), 16000);
    EXPECT_EQ(firstFailure->value("message", "")
                  .rfind("MIDI message not delivered: the audio output asked for no "
                         "audio for 2 s (the audio server does not answer); ",
                         0),
              0u)
        << firstFailure->dump();
    const auto laterSuccess =
        std::find_if(firstFailure, stalledReplies.end(), [](const json& r) { return r["ok"] == true; });
    EXPECT_EQ(laterSuccess, stalledReplies.end())
        << "the first failure is reply " << (firstFailure - stalledReplies.begin()) << " (" << firstFailure->dump()
        << "), yet reply " << (laterSuccess - stalledReplies.begin()) << " succeeded; "
        << std::count_if(firstFailure, stalledReplies.end(), [](const json& r) { return r["ok"] == true; })
        << " succeeded after the first failure; " << serve->standardError();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(serve->standardError().find("dropped"), std::string::npos) << serve->standardError();
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
}

}  // namespace
}  // namespace quillora
