// LivePianoHost with in-process stand-ins for the audio system and the instrument.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/host_command.hpp"
#include "live/main_thread_loop.hpp"
#include "live_test_support.hpp"
#include "platform/plist/plugin_state.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DiagnosticLines;
using testing::eventually;
using testing::FakeAudioDeviceSystem;
using testing::ManualAudioOutputStream;
using testing::ProbeInstrument;
using Bytes = std::vector<uint8_t>;

const Bytes noteOn = {0x90, 0x3C, 0x64};
const Bytes sustainUp = {0xB0, 0x40, 0x00};
const Bytes notesOff = {0xB0, 0x7B, 0x00};

class LiveHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        devices->setDevices({{1, "sink.speakers", "Speakers (Built-in)", false},
                             {2, "sink.headphones", "Headphones", false},
                             {3, "sink.usb", "USB DAC", false},
                             {4, "sink.broken", "Broken Clock", false}},
                            1);
        directory = fs::temp_directory_path() / ("quillora-live-test-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
    }
    void TearDown() override {
        if (host) host->shutdown();
        host.reset();
        stream->stopPulling();
        fs::remove_all(directory);
    }

    LiveHostServices services(ProbeInstrument** made = nullptr) {
        LiveHostServices s;
        s.instantiate = [this, made](const SupportedPlugin&) {
            auto probe = std::make_unique<ProbeInstrument>(channels);
            probe->hasState = hasState;
            instrument = probe.get();
            if (made) *made = probe.get();
            return probe;
        };
        s.loadState = [this](const std::optional<std::string>& path, Instrument& unit) {
            loadedFrom = path;
            loadPluginState(path, unit);
        };
        s.saveState = [](Instrument& unit, const std::string& path) { savePluginState(unit, path); };
        s.diagnosticLine = [this](std::string_view line) { diagnostics.add(line); };
        s.devices = devices;
        s.stream = stream;
        s.mainThread = mainThread;
        s.pauseTimeout = 100ms;
        return s;
    }

    void make(std::optional<std::string> output = std::nullopt, double volume = 70,
              std::optional<std::string> statePath = std::nullopt) {
        host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::move(statePath), std::move(output),
                                     volume, services());
    }

    /// Waits until the host has handled everything handed to its output-change queue so far: a
    /// no-op change is queued behind it, and its effect (none) is observed by a second, real one.
    void emitAndSettle(AudioSystemChange change) {
        devices->emit(change);
        host->settleOutputChanges();
    }

    std::shared_ptr<FakeAudioDeviceSystem> devices = std::make_shared<FakeAudioDeviceSystem>();
    std::shared_ptr<ManualAudioOutputStream> stream = std::make_shared<ManualAudioOutputStream>(
        std::map<uint32_t, double>{{1, 48000}, {2, 44100}, {3, 96000}, {4, 0}});
    DiagnosticLines diagnostics;
    MainThreadLoop* mainThread = nullptr;
    ProbeInstrument* instrument = nullptr;
    uint32_t channels = 2;
    bool hasState = true;
    std::optional<std::optional<std::string>> loadedFrom;
    std::shared_ptr<LivePianoHost> host;
    fs::path directory;
};

TEST_F(LiveHostTest, ConstructionLoadsStateSelectsTheDeviceAppliesTheVolumeAndStarts) {
    struct Case {
        std::optional<std::string> output;
        uint32_t device;
        bool follows;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 1, true},
                                           {"Headphones", 2, false},
                                           {"sink.usb", 3, false},
                                           {"speakers", 1, false},
                                           {"No such device", 1, false},
                                           {"   ", 1, false}}) {
        stream->clearLog();
        make(c.output, 70, (directory / "state.plist").string());
        EXPECT_EQ(loadedFrom, std::optional<std::optional<std::string>>((directory / "state.plist").string()));
        EXPECT_EQ(host->currentOutputDeviceID(), c.device);
        EXPECT_EQ(stream->log(), (std::vector<std::string>{"select " + std::to_string(c.device), "start"}));
        EXPECT_TRUE(stream->running());
        EXPECT_EQ(instrument->rate(), host->sampleRate());
        EXPECT_EQ(host->followsDefaultOutput(), c.follows) << c.output.value_or("<absent>");
        EXPECT_EQ(host->outputName(), c.output);
        host.reset();  // no shutdown: destroying the host saves nothing
        EXPECT_FALSE(fs::exists(directory / "state.plist"));
    }
}

TEST_F(LiveHostTest, VolumeIsClampedSquaredAndAppliedToTheRenderedAudio) {
    struct Case {
        double percent;
        double stored;
        float gain;
    };
    make(std::nullopt, 150);
    EXPECT_EQ(host->volumePercent(), 100);
    EXPECT_EQ(host->mixerGain(), 1.0f);
    host->send(noteOn, 0);
    for (const auto& c : std::vector<Case>{{70, 70, 0.7f * 0.7f}, {50, 50, 0.25f}, {-5, 0, 0}, {250, 100, 1}}) {
        host->setVolume(c.percent);
        EXPECT_EQ(host->volumePercent(), c.stored);
        EXPECT_EQ(host->mixerGain(), c.gain);
        const auto samples = stream->pull(64);
        ASSERT_EQ(samples.size(), 128u);
        for (float sample : samples) ASSERT_EQ(sample, 0.5f * c.gain);
    }
}

TEST_F(LiveHostTest, MixerRendersLongCallbacksInBlocksMixesToStereoAndSilencesNonFiniteSamples) {
    for (uint32_t count : {1u, 3u}) {
        channels = count;
        make();
        host->send(noteOn, 0);
        const uint64_t before = instrument->renders();
        const auto samples = stream->pull(10000);
        EXPECT_EQ(instrument->renders() - before, 3u) << "10000 frames in blocks of at most 4096";
        // Mono is copied to both sides; three channels mix as 2/3 x (c0 + c2) and 2/3 x c1.
        const float left = count == 1 ? 0.5f * 0.49f : (2.0f / 3.0f) * 1.0f * 0.49f;
        const float right = count == 1 ? 0.5f * 0.49f : (2.0f / 3.0f) * 0.5f * 0.49f;
        EXPECT_FLOAT_EQ(samples[0], left);
        EXPECT_FLOAT_EQ(samples[1], right);
        EXPECT_FLOAT_EQ(samples[19998], left);
        host->shutdown();
        host.reset();
    }

    channels = 2;
    make();
    instrument->nanOutput = true;
    const auto samples = stream->pull(100);
    for (float sample : samples) ASSERT_EQ(sample, 0.0f);
    EXPECT_EQ(host->mixer().nonFiniteSamples(), 200u);
    instrument->dropped = 5;
    ASSERT_TRUE(eventually([&] {
        return diagnostics.countContaining("non-finite") == 1 && diagnostics.countContaining("dropped 5 MIDI") == 1;
    }));
    // Nothing new: no further lines.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(diagnostics.countContaining("non-finite"), 1u);
    EXPECT_EQ(diagnostics.countContaining("dropped"), 1u);
}

TEST_F(LiveHostTest, ImmediateMidiReachesTheInstrumentBeforeSendReturnsStampedForImmediateProcessing) {
    make();
    host->send(noteOn, 0);
    host->send(Bytes{0xB0, 0x7B}, 0);
    const auto messages = instrument->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, noteOn);
    EXPECT_EQ(messages[0].sampleTime, eventSampleTimeImmediate);
    EXPECT_EQ(messages[0].cable, 0);
    EXPECT_EQ(messages[0].thread, std::this_thread::get_id());
    EXPECT_EQ(messages[1].bytes, (Bytes{0xB0, 0x7B}));

    for (const Bytes& bad : {Bytes{}, Bytes{0x90, 1, 2, 3}}) {
        try {
            host->send(bad, 0);
            ADD_FAILURE() << "accepted " << bad.size() << " bytes";
        } catch (const HostCommandError& error) {
            EXPECT_EQ(error, HostCommandError::invalid("bytes"));
        }
    }
    EXPECT_EQ(host->midiGeneration(), 1u) << "only the two-byte All Notes Off cancelled";
}

TEST_F(LiveHostTest, DelayedMidiArrivesAfterItsDelayOnTheMidiQueue) {
    make();  // 48 kHz
    const auto sent = std::chrono::steady_clock::now();
    host->send(noteOn, 2400);  // 50 ms
    EXPECT_TRUE(instrument->messages().empty());
    ASSERT_TRUE(eventually([&] { return instrument->messages().size() == 1; }));
    const auto message = instrument->messages()[0];
    EXPECT_GE(message.arrival - sent, 50ms);
    EXPECT_NE(message.thread, std::this_thread::get_id());
    EXPECT_EQ(message.sampleTime, eventSampleTimeImmediate);

    // A rate that reads 0 turns any delay into 0 ns: still delivered from the queue, not here.
    host->setOutput("Broken Clock");
    EXPECT_EQ(host->sampleRate(), 0);
    const size_t before = instrument->messages().size();
    host->send(noteOn, 48000);
    ASSERT_TRUE(eventually([&] { return instrument->messages().size() == before + 1; }));
    EXPECT_NE(instrument->messages().back().thread, std::this_thread::get_id());
}

TEST_F(LiveHostTest, CancellingControllersDropEveryPendingDelayedMessage) {
    struct Case {
        Bytes message;
        uint32_t delay;
        bool cancels;
    };
    make();
    for (const auto& c : std::vector<Case>{{{0xB0, 0x7B, 0x00}, 0, true},
                                           {{0xB5, 0x78, 0x00}, 0, true},
                                           {{0xB0, 0x7B}, 0, true},
                                           {{0xB0, 0x7B, 0x00}, 480, true},
                                           {{0xB0}, 0, false},
                                           {{0xB0, 0x07, 0x64}, 0, false}}) {
        const size_t before = instrument->messages().size();
        host->send(noteOn, 4800);  // 100 ms
        host->send(c.message, c.delay);
        // The cancelling message itself is delivered (later, when delayed).
        ASSERT_TRUE(eventually([&] { return instrument->messages().size() >= before + 1; }));
        std::this_thread::sleep_for(200ms);
        auto bytes = instrument->messageBytes();
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before));
        const std::vector<Bytes> expected =
            c.cancels ? std::vector<Bytes>{c.message} : std::vector<Bytes>{c.message, noteOn};
        EXPECT_EQ(bytes, expected) << ::testing::PrintToString(c.message);
    }
}

TEST_F(LiveHostTest, OutputChangeCancelsDelayedMidiSilencesAndRestartsOnTheNewDevice) {
    make();
    host->send(noteOn, 0);
    host->send(noteOn, 4800);
    stream->clearLog();
    const uint64_t generation = host->midiGeneration();
    host->setOutput("Headphones");
    EXPECT_EQ(stream->log(), (std::vector<std::string>{"stop", "select 2", "start"}));
    EXPECT_EQ(host->currentOutputDeviceID(), 2u);
    EXPECT_EQ(instrument->rate(), 44100) << "render resources follow the new device's rate";
    EXPECT_GE(host->midiGeneration(), generation + 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(instrument->messageBytes(), (std::vector<Bytes>{noteOn, sustainUp, notesOff}));
    EXPECT_FALSE(host->followsDefaultOutput());

    // Back to following the default, which then moves the host.
    host->setOutput(std::nullopt);
    EXPECT_TRUE(host->followsDefaultOutput());
    EXPECT_EQ(host->currentOutputDeviceID(), 1u);
}

TEST_F(LiveHostTest, AFailedSelectionLeavesTheStreamStoppedUntilASuccessfulChange) {
    make();
    stream->setUnselectable({3});
    try {
        host->setOutput("USB DAC");
        ADD_FAILURE() << "selection succeeded";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription(), "Selecting audio output failed (CoreAudio 2)");
    }
    EXPECT_FALSE(stream->running());
    EXPECT_EQ(host->outputName(), "USB DAC");
    host->send(noteOn, 0);  // still reaches the instrument
    EXPECT_EQ(instrument->messageBytes().back(), noteOn);

    stream->setFailStart(true);
    try {
        host->setOutput("Headphones");
        ADD_FAILURE() << "restart succeeded";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription(), "Could not restart audio output: the server refused the stream");
    }
    stream->setFailStart(false);
    host->setOutput("Headphones");
    EXPECT_TRUE(stream->running());
    EXPECT_EQ(stream->device(), 2u);
}

TEST_F(LiveHostTest, AStreamThatDoesNotStartFailsConstruction) {
    stream->setFailStart(true);
    try {
        make();
        ADD_FAILURE() << "constructed";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription(), "Could not start realtime audio: the server refused the stream");
    }
    EXPECT_FALSE(devices->hasListener());
}

TEST_F(LiveHostTest, AHostWithoutANameFollowsTheDefaultOutputAndAPinnedOneStays) {
    make();
    stream->clearLog();
    devices->setDevices(
        {{1, "sink.speakers", "Speakers (Built-in)", false}, {2, "sink.headphones", "Headphones", false}}, 2);
    devices->emit(AudioSystemChange::defaultOutput);
    ASSERT_TRUE(eventually([&] { return host->currentOutputDeviceID() == 2; }));
    // The same default again: nothing happens (a real change behind it proves the first was handled).
    devices->emit(AudioSystemChange::defaultOutput);
    devices->setDevices(
        {{1, "sink.speakers", "Speakers (Built-in)", false}, {2, "sink.headphones", "Headphones", false}}, 1);
    devices->emit(AudioSystemChange::defaultOutput);
    ASSERT_TRUE(eventually([&] { return host->currentOutputDeviceID() == 1; }));
    EXPECT_EQ(stream->log(), (std::vector<std::string>{"stop", "select 2", "start", "stop", "select 1", "start"}));

    // Pinned, by a name that matches and by one that does not: default changes leave it alone.
    for (const std::string name : {"Speakers", "No such device"}) {
        host->setOutput(name);
        stream->clearLog();
        devices->setDevices(
            {{1, "sink.speakers", "Speakers (Built-in)", false}, {2, "sink.headphones", "Headphones", false}}, 2);
        emitAndSettle(AudioSystemChange::defaultOutput);
        EXPECT_EQ(host->currentOutputDeviceID(), 1u) << name;
        EXPECT_TRUE(stream->log().empty()) << name;
        devices->setDevices(
            {{1, "sink.speakers", "Speakers (Built-in)", false}, {2, "sink.headphones", "Headphones", false}}, 1);
    }
}

TEST_F(LiveHostTest, APinnedDeviceThatDisappearsPlaysOnTheDefaultUntilItReturns) {
    const std::vector<AudioOutputDevice> all = {{1, "sink.speakers", "Speakers (Built-in)", false},
                                                {2, "sink.headphones", "Headphones", false},
                                                {3, "sink.usb", "USB DAC", false}};
    make("USB DAC");
    ASSERT_EQ(host->currentOutputDeviceID(), 3u);
    devices->setDevices({all[0], all[1]}, 1);
    devices->emit(AudioSystemChange::devices);
    host->settleOutputChanges();
    ASSERT_EQ(host->currentOutputDeviceID(), 1u);
    EXPECT_EQ(host->outputName(), "USB DAC");
    EXPECT_TRUE(stream->running());
    EXPECT_EQ(diagnostics.countContaining("\"USB DAC\" is gone"), 1u);

    // While it is gone the host does not follow default changes.
    devices->setDevices({all[0], all[1]}, 2);
    emitAndSettle(AudioSystemChange::defaultOutput);
    EXPECT_EQ(host->currentOutputDeviceID(), 1u);

    devices->setDevices(all, 2);
    devices->emit(AudioSystemChange::devices);
    host->settleOutputChanges();
    ASSERT_EQ(host->currentOutputDeviceID(), 3u);
    EXPECT_EQ(diagnostics.countContaining("\"USB DAC\" is back"), 1u);
    EXPECT_EQ(diagnostics.countContaining("is gone"), 1u);
}

TEST_F(LiveHostTest, AnOutputRequestWinsOverADefaultChangeHandledAtTheSameTime) {
    make();
    // The default moves; its handling has read the (absent) name and waits in the default lookup
    // while an output request names a device.
    devices->holdNextDefaultLookup();
    devices->setDevices({{1, "sink.speakers", "Speakers (Built-in)", false},
                         {2, "sink.headphones", "Headphones", false},
                         {3, "sink.usb", "USB DAC", false}},
                        2);
    devices->emit(AudioSystemChange::defaultOutput);
    ASSERT_TRUE(devices->waitUntilLookupHeld());
    host->setOutput("USB DAC");
    ASSERT_EQ(host->currentOutputDeviceID(), 3u);
    devices->releaseHeldLookup();
    host->settleOutputChanges();
    EXPECT_EQ(host->currentOutputDeviceID(), 3u);
    EXPECT_EQ(stream->device(), 3u);
    EXPECT_TRUE(stream->running());
    EXPECT_EQ(host->outputName(), "USB DAC");
    EXPECT_FALSE(host->followsDefaultOutput());
}

TEST_F(LiveHostTest, ANameOfBlanksPlaysOnTheDefaultWithoutFollowingIt) {
    make("   ");
    ASSERT_EQ(host->currentOutputDeviceID(), 1u);
    EXPECT_FALSE(host->followsDefaultOutput());
    stream->clearLog();
    devices->setDevices(
        {{1, "sink.speakers", "Speakers (Built-in)", false}, {2, "sink.headphones", "Headphones", false}}, 2);
    emitAndSettle(AudioSystemChange::defaultOutput);
    EXPECT_EQ(host->currentOutputDeviceID(), 1u);
    EXPECT_TRUE(stream->log().empty()) << ::testing::PrintToString(stream->log());

    // The same through an output command: the default of that moment, kept.
    host->setOutput(" \t");
    EXPECT_EQ(host->currentOutputDeviceID(), 2u);
    devices->setDevices(
        {{1, "sink.speakers", "Speakers (Built-in)", false}, {2, "sink.headphones", "Headphones", false}}, 1);
    emitAndSettle(AudioSystemChange::defaultOutput);
    EXPECT_EQ(host->currentOutputDeviceID(), 2u);
    EXPECT_TRUE(diagnostics.lines().empty()) << ::testing::PrintToString(diagnostics.lines());
}

TEST_F(LiveHostTest, ANamedOutputIsBackOnlyIfItWasThereAndGoneMeanwhile) {
    const std::vector<AudioOutputDevice> all = {{1, "sink.speakers", "Speakers (Built-in)", false},
                                                {2, "sink.headphones", "Headphones", false},
                                                {3, "sink.usb", "USB DAC", false}};
    // Never there at first: the default plays; when it comes, it plays, and it is not "back".
    devices->setDevices({all[0], all[1]}, 1);
    make("USB DAC");
    ASSERT_EQ(host->currentOutputDeviceID(), 1u);
    devices->setDevices(all, 1);
    emitAndSettle(AudioSystemChange::devices);
    EXPECT_EQ(host->currentOutputDeviceID(), 3u);
    EXPECT_EQ(diagnostics.countContaining("is back"), 0u) << ::testing::PrintToString(diagnostics.lines());
    EXPECT_EQ(diagnostics.countContaining("output device \"USB DAC\" is there now"), 1u);

    // There, then the server goes and returns without it: gone; when it comes back: back.
    devices->setServerDown(true);
    devices->emit(AudioSystemChange::serverLost);
    ASSERT_TRUE(eventually([&] { return !stream->running(); }));
    devices->setDevices({all[0], all[1]}, 1);
    devices->setServerDown(false);
    emitAndSettle(AudioSystemChange::serverBack);
    EXPECT_EQ(host->currentOutputDeviceID(), 1u);
    EXPECT_TRUE(stream->running());
    EXPECT_EQ(diagnostics.countContaining("output device \"USB DAC\" is gone"), 1u)
        << ::testing::PrintToString(diagnostics.lines());
    devices->setDevices(all, 1);
    emitAndSettle(AudioSystemChange::devices);
    EXPECT_EQ(host->currentOutputDeviceID(), 3u);
    EXPECT_EQ(diagnostics.countContaining("output device \"USB DAC\" is back"), 1u);
}

TEST_F(LiveHostTest, ALostAudioServerStopsSoundButNotCommandsAndItsReturnRestartsTheOutput) {
    make("Headphones");
    devices->setServerDown(true);
    devices->emit(AudioSystemChange::serverLost);
    ASSERT_TRUE(eventually([&] { return !stream->running(); }));
    EXPECT_EQ(diagnostics.countContaining("no sound until the audio server is back"), 1u);
    host->send(noteOn, 0);
    EXPECT_EQ(instrument->messageBytes().back(), noteOn);
    host->setVolume(20);
    EXPECT_THROW(host->setOutput("Headphones"), PianoHostError);

    devices->setServerDown(false);
    devices->emit(AudioSystemChange::serverBack);
    ASSERT_TRUE(eventually([&] { return stream->running(); }));
    EXPECT_EQ(host->currentOutputDeviceID(), 2u);
    EXPECT_EQ(diagnostics.countContaining("restarting the audio output"), 1u);
}

TEST_F(LiveHostTest, SavingPausesRenderingAndNeverTouchesTheStateWhileTheInstrumentRenders) {
    make(std::nullopt, 70, (directory / "state.plist").string());
    stream->startPulling(64);
    ASSERT_TRUE(eventually([&] { return instrument->renders() > 10; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(host->saveState(), (directory / "state.plist").string());
    const uint64_t rendersAfterSaves = instrument->renders();
    ASSERT_TRUE(eventually([&] { return instrument->renders() > rendersAfterSaves + 10; }))
        << "rendering resumes after the saves";
    EXPECT_EQ(instrument->stateReads(), 20u);
    EXPECT_EQ(instrument->overlappingStateAccess(), 0u);
    stream->stopPulling();

    // A running stream whose callbacks never come: the save stops it, saves and starts it again.
    stream->clearLog();
    host->saveState();
    EXPECT_EQ(stream->log(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_TRUE(stream->running());
}

TEST_F(LiveHostTest, SaveStateWithoutAPathFailsAndShutdownSavesIntoMissingDirectories) {
    make();
    try {
        host->saveState();
        ADD_FAILURE() << "saved without a path";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription(), "No state path was configured");
    }
    host->shutdown();
    host.reset();
    EXPECT_FALSE(fs::exists(directory));

    const fs::path path = directory / "a" / "b" / "state.plist";
    make(std::nullopt, 70, path.string());
    host->send(noteOn, 48000);
    stream->clearLog();
    host->shutdown();
    EXPECT_EQ(stream->log().back(), "stop");
    EXPECT_FALSE(stream->running());
    EXPECT_FALSE(devices->hasListener());
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1)
        << "no temporary file left behind";
    ProbeInstrument reader;
    loadPluginState(path.string(), reader);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(instrument->messageBytes(), (std::vector<Bytes>{sustainUp, notesOff}));
}

TEST_F(LiveHostTest, TwoQuickShowEditorCallsMakeOneViewRequestAndAreAnsweredInOrderOnTheMainThread) {
    MainThreadLoop loop;
    mainThread = &loop;
    ProbeInstrument* probe = nullptr;
    host =
        LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, std::nullopt, 70, services(&probe));
    // The instrument answers from a thread of its own, once both requests are waiting.
    std::function<void(std::unique_ptr<EditorView>)> pending;
    std::mutex pendingLock;
    probe->onEditorRequest = [&](std::function<void(std::unique_ptr<EditorView>)> completion) {
        std::lock_guard guard(pendingLock);
        pending = std::move(completion);
    };
    std::vector<std::string> answers;
    bool onLoopThread = true;
    const auto loopThread = std::this_thread::get_id();
    std::function<void(const std::string&)> ask = [&](const std::string& name) {
        host->showEditor(
            [&, name](EditorResult result) {
                answers.push_back(name + ": " + result.error.value_or("ok"));
                onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
                if (answers.size() == 2) {
                    // Without an editor the next request asks the instrument again.
                    EXPECT_EQ(probe->editorRequests.load(), 1);
                    probe->onEditorRequest = nullptr;
                    ask("third");
                }
                if (answers.size() == 3) loop.quit();
            },
            [](EditorResult) {});
    };
    std::thread answerer;
    std::thread reader([&] {
        ask("first");
        ask("second");
        loop.post([&] {
            // Both requests have been taken by now: the one view request is out.
            answerer = std::thread([&] {
                std::lock_guard guard(pendingLock);
                pending(nullptr);
            });
        });
    });
    loop.run();
    reader.join();
    answerer.join();
    EXPECT_EQ(probe->editorRequests.load(), 2);
    EXPECT_EQ(answers,
              (std::vector<std::string>{"first: Pianoteq returned no editor", "second: Pianoteq returned no editor",
                                        "third: Pianoteq returned no editor"}));
    EXPECT_TRUE(onLoopThread);
}

TEST_F(LiveHostTest, ShowEditorWithAViewButNoDisplaySaysSo) {
    MainThreadLoop loop;
    mainThread = &loop;
    ProbeInstrument* probe = nullptr;
    host =
        LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, std::nullopt, 70, services(&probe));
    probe->onEditorRequest = [](std::function<void(std::unique_ptr<EditorView>)> completion) {
        completion(std::make_unique<EditorView>());
    };
    std::optional<std::string> answer;
    host->showEditor(
        [&](EditorResult result) {
            answer = result.error.value_or("ok");
            loop.quit();
        },
        [](EditorResult) {});
    loop.run();
    EXPECT_EQ(answer, "No display is available for the editor window");
}

// A plug-in interface may hold the main thread (a modal dialog): only the editor's answer waits
// for it. MIDI, volume, saves, output changes and notes off all return while it is held.
TEST_F(LiveHostTest, AnInterfaceHoldingTheMainThreadDelaysTheEditorAnswerAndNothingElse) {
    MainThreadLoop loop;
    mainThread = &loop;
    ProbeInstrument* probe = nullptr;
    const fs::path path =
        fs::temp_directory_path() / ("quillora-held-main-thread-" + std::to_string(::getpid()) + ".plist");
    host =
        LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), path.string(), std::nullopt, 70, services(&probe));
    stream->startPulling(128);
    // The view request runs on the main thread; here it holds it until the other calls returned.
    std::promise<void> othersReturned;
    auto returned = othersReturned.get_future();
    bool returnedWhileHeld = false;
    probe->onEditorRequest = [&](std::function<void(std::unique_ptr<EditorView>)> completion) {
        returnedWhileHeld = returned.wait_for(30s) == std::future_status::ready;
        completion(nullptr);
    };
    std::optional<std::string> answer;
    host->showEditor(
        [&](EditorResult result) {
            answer = result.error.value_or("ok");
            loop.quit();
        },
        [](EditorResult) {});
    std::thread reader([&] {
        while (probe->editorRequests.load() == 0) std::this_thread::sleep_for(1ms);
        host->send(noteOn, 0);
        host->send(noteOn, 480);
        host->setVolume(30);
        EXPECT_EQ(host->saveState(), path.string());
        host->setOutput("Headphones");
        host->stopNotes();
        othersReturned.set_value();
    });
    loop.run();
    reader.join();
    EXPECT_TRUE(returnedWhileHeld) << "a call waited for the held main thread";
    EXPECT_EQ(answer, "Pianoteq returned no editor");
    EXPECT_TRUE(fs::exists(path));
    host->shutdown();
    fs::remove(path);
}

TEST_F(LiveHostTest, DelayedDeliveriesOutputChangesAndCancellationsNeverWaitOnEachOther) {
    make();
    stream->startPulling(128);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; i < 20; ++i) host->setOutput(i % 2 == 0 ? "Headphones" : std::optional<std::string>());
        done = true;
    });
    std::thread player([&] {
        while (!done.load()) {
            host->send(noteOn, 1);
            host->send(noteOn, 0);
            host->send(notesOff, 2);
        }
    });
    changer.join();
    player.join();
    // After a last cancellation nothing armed earlier arrives.
    host->send(noteOn, 4800);
    host->send(notesOff, 0);
    const size_t settled = instrument->messages().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(instrument->messages().size(), settled + 0) << "a cancelled note arrived";
    EXPECT_EQ(instrument->overlappingStateAccess(), 0u);
}

}  // namespace
}  // namespace quillora
