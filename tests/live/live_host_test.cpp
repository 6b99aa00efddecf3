// LivePianoHost with in-process stand-ins for the audio system and the instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/host_command.hpp"
#include "core/midi_scheduling.hpp"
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
        s.writeState = [](const std::optional<PlistDictionary>& state, const std::string& path) {
            writePluginState(state, path);
        };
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

TEST_F(LiveHostTest, ImmediateMidiReachesTheInstrumentAtTheStartOfTheNextBlock) {
    make();
    host->send(noteOn, 0);
    host->send(Bytes{0xB0, 0x7B}, 0);
    EXPECT_TRUE(instrument->messages().empty()) << "only the render side hands MIDI to the instrument";
    stream->pull(64);
    const auto messages = instrument->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, noteOn);
    EXPECT_EQ(messages[0].sampleTime, eventSampleTimeImmediate);
    EXPECT_EQ(messages[0].cable, 0);
    EXPECT_EQ(messages[0].framesBefore, 0);
    EXPECT_EQ(messages[1].bytes, (Bytes{0xB0, 0x7B}));
    EXPECT_EQ(messages[1].sampleTime, eventSampleTimeImmediate);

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

TEST_F(LiveHostTest, DelayedMidiArrivesAfterItsDelayFromTheRenderSide) {
    make();  // 48 kHz
    stream->startPulling(256);
    for (const uint32_t delay : {2400u, 48000u}) {  // 50 ms (queued at once), 1 s (held back first)
        const size_t before = instrument->messages().size();
        const auto sent = std::chrono::steady_clock::now();
        host->send(noteOn, delay);
        EXPECT_EQ(instrument->messages().size(), before);
        ASSERT_TRUE(eventually([&] { return instrument->messages().size() == before + 1; }, 3000ms)) << delay;
        const auto message = instrument->messages().back();
        // Handed over at the start of the block that holds its frame: at most a block early.
        EXPECT_GE(message.arrival - sent, std::chrono::nanoseconds(delayNanoseconds(delay - 256, 48000))) << delay;
        EXPECT_LT(message.arrival - sent, std::chrono::nanoseconds(delayNanoseconds(delay, 48000)) + 100ms) << delay;
        EXPECT_NE(message.thread, std::this_thread::get_id());
    }
    stream->stopPulling();

    // A rate that reads 0 turns any delay into none: due at once, still handed over by the render side.
    host->setOutput("Broken Clock");
    EXPECT_EQ(host->sampleRate(), 0);
    const size_t before = instrument->messages().size();
    host->send(noteOn, 48000);
    EXPECT_EQ(instrument->messages().size(), before);
    stream->pull(64);
    ASSERT_EQ(instrument->messages().size(), before + 1);
    EXPECT_EQ(instrument->messages().back().bytes, noteOn);
}

TEST_F(LiveHostTest, CancellingControllersDropEveryPendingDelayedMessage) {
    struct Case {
        Bytes message;
        uint32_t delay;
        bool cancels;
    };
    make();
    stream->startPulling(256);
    for (const auto& c : std::vector<Case>{{{0xB0, 0x7B, 0x00}, 0, true},
                                           {{0xB5, 0x78, 0x00}, 0, true},
                                           {{0xB0, 0x7B}, 0, true},
                                           {{0xB0, 0x7B, 0x00}, 480, true},
                                           {{0xB0}, 0, false},
                                           {{0xB0, 0x07, 0x64}, 0, false}}) {
        const size_t before = instrument->messages().size();
        host->send(noteOn, 4800);   // 100 ms: queued for the render side at once
        host->send(noteOn, 48000);  // 1 s: held back by the feeder first
        host->send(c.message, c.delay);
        // The cancelling message itself is delivered (later, when delayed).
        ASSERT_TRUE(eventually([&] { return instrument->messages().size() >= before + 1; }));
        std::this_thread::sleep_for(1200ms);
        auto bytes = instrument->messageBytes();
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before));
        const std::vector<Bytes> expected =
            c.cancels ? std::vector<Bytes>{c.message} : std::vector<Bytes>{c.message, noteOn, noteOn};
        EXPECT_EQ(bytes, expected) << ::testing::PrintToString(c.message);
        EXPECT_EQ(host->heldDelayedMidi(), 0u);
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
    // A failed request is dropped: the host keeps following the default.
    EXPECT_EQ(host->outputName(), std::nullopt);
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

TEST_F(LiveHostTest, SavingHoldsOnlyAnInstrumentThatCannotBeReadWhileItRenders) {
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

    // A running stream whose callbacks never come: the save neither waits for one nor stops it.
    stream->clearLog();
    const auto started = std::chrono::steady_clock::now();
    host->saveState();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 80ms);
    EXPECT_TRUE(stream->log().empty());
    EXPECT_TRUE(stream->running());
}

TEST_F(LiveHostTest, AnInstrumentReadableWhileItRendersKeepsPlayingThroughEverySave) {
    make(std::nullopt, 70, (directory / "state.plist").string());
    instrument->readableWhileRendering = true;
    host->send(noteOn, 0);
    stream->startPulling(64);
    ASSERT_TRUE(eventually([&] { return instrument->renders() > 10; }));
    const uint64_t heldBefore = host->mixer().heldCallbacks();
    for (int i = 0; i < 20; ++i) host->saveState();
    stream->stopPulling();
    EXPECT_EQ(instrument->stateReads(), 20u);
    EXPECT_GT(instrument->readsDuringRendering(), 15u) << "each read takes 5 ms, a block 1.3 ms";
    EXPECT_EQ(host->mixer().heldCallbacks(), heldBefore) << "no callback answered with silence";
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
    ASSERT_TRUE(eventually([&] { return instrument->messageBytes().back() == notesOff; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(instrument->messageBytes().back(), notesOff) << "a cancelled note arrived";
    EXPECT_EQ(instrument->overlappingStateAccess(), 0u);
    EXPECT_EQ(instrument->overlappingRenders(), 0u) << "the render thread and a sender rendered at once";
}

/// A made-up output that runs `ppm` fast against the steady clock and keeps `bufferFrames` ahead of
/// what it plays, as a timer-scheduled server does: it asks for blocks of the sizes in `sizes` (in
/// turn), each when what it plays reaches the block's end minus the buffer, give or take a request
/// jitter of up to +-`jitterNanoseconds` (a fixed pattern).
struct SyntheticOutput {
    ManualAudioOutputStream& stream;
    double rate = 48000;
    double ppm = 200;
    int64_t bufferFrames = 720;
    int64_t jitterNanoseconds = 1'000'000;
    std::vector<uint32_t> sizes = {256, 128, 512, 384, 192};
    int64_t startNanoseconds = 0;
    int64_t frames = 0;
    size_t calls = 0;

    /// The steady-clock time at which the output has played `frame` frames.
    int64_t timeOf(int64_t frame) const {
        return startNanoseconds + static_cast<int64_t>(static_cast<double>(frame) * 1e9 / (rate * (1 + ppm * 1e-6)));
    }
    void pullFor(int64_t untilFrame) {
        while (frames < untilFrame) {
            const uint32_t size = sizes[calls % sizes.size()];
            const int64_t jitter = static_cast<int64_t>((calls * 7919) % 2001) - 1000;
            stream.pullAt(size, timeOf(frames + size - bufferFrames) + jitter * jitterNanoseconds / 1000);
            frames += size;
            ++calls;
        }
    }
};

TEST_F(LiveHostTest, DelayedMessagesLandOnTheirOwnFrameAtTheirExactDistancesWhateverTheClockDrift) {
    make();
    SyntheticOutput output{*stream};
    output.startNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    output.pullFor(48000 * 10);  // ten seconds for the frame clock to settle
    const auto base = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(output.timeOf(output.frames)));
    // Read together: their frames keep exactly the distances of their delays, and two on one frame keep
    // the order they were sent in. One read a second earlier with a short delay is late: frame 0 of the
    // next block.
    const std::vector<std::pair<uint32_t, uint8_t>> sent = {{3000, 60}, {3001, 61},  {9000, 62},
                                                            {9000, 63}, {12345, 64}, {300, 65}};
    for (const auto& [delay, key] : sent) host->send(Bytes{0x90, key, 0x64}, delay, base);
    host->send(Bytes{0x90, 66, 0x64}, 10, base - 1s);
    const int64_t nextBlock = output.frames;
    output.pullFor(output.frames + 20000);

    const auto messages = instrument->messages();
    ASSERT_EQ(messages.size(), sent.size() + 1);
    EXPECT_EQ(messages[0].bytes[1], 66);
    EXPECT_EQ(messages[0].frame(), nextBlock) << "late: at the start of the next block";
    std::map<uint8_t, int64_t> frameOf;
    for (const auto& message : messages) frameOf[message.bytes[1]] = message.frame();
    for (const auto& [delay, key] : sent) {
        EXPECT_EQ(frameOf[key] - frameOf[65], static_cast<int64_t>(delay) - 300) << int(key);
    }
    const auto at9000 = std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.bytes[1] == 62; });
    ASSERT_NE(at9000 + 1, messages.end());
    EXPECT_EQ((at9000 + 1)->bytes[1], 63) << "equal frames in the order they were sent";
    // Where the frame clock puts the read time (the moment the output played `nextBlock` frames): the
    // frames given to the stream by then, its buffer ahead of what plays, within a millisecond (its
    // drift of 200 ppm learnt), plus the fixed margin of 3 ms and the delay.
    EXPECT_NEAR(static_cast<double>(frameOf[65]), static_cast<double>(nextBlock + 720 + 144 + 300), 48.0);
    // Not on block boundaries: sample accurate within the block.
    EXPECT_NE(messages[1].sampleTime, eventSampleTimeImmediate);
}

TEST_F(LiveHostTest, MessagesHeldBackUntilTheyComeNearKeepTheirExactFrameDistances) {
    make();
    stream->startPulling(256);
    ASSERT_TRUE(eventually([&] { return host->mixer().frameMapping().valid(); }));
    const auto base = std::chrono::steady_clock::now();
    // 0.5 s and more ahead: the feeder holds them, then queues them for the render side.
    const std::vector<std::pair<uint32_t, uint8_t>> sent = {{36000, 60}, {24000, 61}, {24001, 62}, {30000, 63}};
    for (const auto& [delay, key] : sent) host->send(Bytes{0x90, key, 0x64}, delay, base);
    EXPECT_GE(host->heldDelayedMidi(), 3u);
    ASSERT_TRUE(eventually([&] { return instrument->messages().size() == sent.size(); }, 3000ms));
    stream->stopPulling();
    std::map<uint8_t, int64_t> frameOf;
    for (const auto& message : instrument->messages()) frameOf[message.bytes[1]] = message.frame();
    for (const auto& [delay, key] : sent) {
        EXPECT_EQ(frameOf[key] - frameOf[61], static_cast<int64_t>(delay) - 24000) << int(key);
    }
    EXPECT_EQ(host->heldDelayedMidi(), 0u);
}

/// A graph-driven output at 48 kHz: cycles of `cycle` frames (the quantum, 128 unless changed), each
/// block asked for at the start of its cycle. It may play cycles without a block (the next block
/// reports them), have a block asked for with the next cycle's position, which then plays a cycle
/// early (the block after it reports that back), or start a new timeline (its driver changed). Keeps
/// which output frames each block played, to tell where an instrument frame sounded.
struct GraphOutput {
    struct Played {
        int64_t instrumentStart;
        int64_t outputStart;
        uint32_t frames;
    };
    ManualAudioOutputStream& stream;
    uint32_t cycle = 128;
    int64_t startNanoseconds = 0;
    int64_t position = 0;  // the output frame the next cycle begins with
    int64_t instrumentFrames = 0;
    std::vector<Played> played{};

    int64_t timeOf(int64_t frame) const {
        return startNanoseconds + static_cast<int64_t>(static_cast<double>(frame) * 1e9 / 48000);
    }
    void block(int64_t askedAt, int64_t discontinuity, bool newTimeline = false) {
        played.push_back({instrumentFrames, position, cycle});
        stream.pullAt(cycle, timeOf(askedAt), discontinuity, true, newTimeline);
        instrumentFrames += cycle;
        position += cycle;
    }
    void playUntil(int64_t frame) {
        while (position < frame) block(position, 0);
    }
    /// `cycles` cycles played without a block, then the next one with a block.
    void miss(int cycles) {
        position += cycles * cycle;
        block(position, cycles * cycle);
    }
    /// `frames` of output played without a block while the graph changed driver, then a block that
    /// starts a new timeline (its position says nothing about the frames before).
    void newTimeline(int64_t frames) {
        position += frames;
        block(position, 0, true);
    }
    /// A block asked for with the next cycle's position (it plays in this cycle), then that cycle's.
    void readAhead() {
        block(position + cycle, cycle);
        block(position, -int64_t{cycle});
    }
    /// The output frame at which an instrument frame sounded.
    int64_t outputFrameOf(int64_t instrumentFrame) const {
        for (const Played& p : played) {
            if (instrumentFrame >= p.instrumentStart && instrumentFrame < p.instrumentStart + p.frames)
                return p.outputStart + (instrumentFrame - p.instrumentStart);
        }
        return -1;
    }
};

TEST_F(LiveHostTest, DelayedMessagesSoundAtTheirOutputFrameWhateverCyclesTheOutputPlayedWithoutUs) {
    make();
    GraphOutput output{*stream};
    output.startNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    output.playUntil(48000 * 10);  // ten seconds for the frame clock to settle
    const auto base = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(output.timeOf(output.position)));
    // Read together; all near enough to go to the render side at once.
    const std::vector<std::pair<uint32_t, uint8_t>> sent = {
        {1000, 60}, {4000, 61}, {7000, 62}, {10000, 63}, {13000, 64}};
    for (const auto& [delay, key] : sent) host->send(Bytes{0x90, key, 0x64}, delay, base);
    auto soundedAt = [&](uint8_t key) {
        for (const auto& message : instrument->messages())
            if (message.bytes[1] == key) return output.outputFrameOf(message.frame());
        return int64_t{-1};
    };
    output.playUntil(output.position + 2000);
    const int64_t first = soundedAt(60);
    ASSERT_GT(first, 0);
    auto dueOf = [&](uint8_t key) { return first + (key - 60) * 3000; };

    // Three cycles missed over the frame of the second: it goes at the first frame played after them.
    output.playUntil(dueOf(61) - 200);
    const int64_t missedFrom = output.position;
    output.miss(3);
    ASSERT_LT(missedFrom, dueOf(61));
    ASSERT_GE(missedFrom + 3 * output.cycle, dueOf(61));
    EXPECT_EQ(soundedAt(61), missedFrom + 3 * output.cycle);
    // Later ones keep their frames: the output's timeline moved on, and the mixer's with it.
    output.playUntil(dueOf(63) - 1000);
    output.readAhead();
    output.playUntil(dueOf(64) - 1000);
    output.miss(1);
    output.playUntil(dueOf(64) + 1000);
    for (const uint8_t key : {62, 63, 64}) EXPECT_EQ(soundedAt(key), dueOf(key)) << int(key);
    EXPECT_EQ(instrument->messages().size(), sent.size());
}

/// The output frame at which the first message with `key` as its second byte sounded (-1: none yet).
int64_t soundedAtOutputFrame(ProbeInstrument& instrument, const GraphOutput& output, uint8_t key) {
    for (const auto& message : instrument.messages())
        if (message.bytes.size() > 1 && message.bytes[1] == key) return output.outputFrameOf(message.frame());
    return -1;
}

TEST_F(LiveHostTest, AQuantumChangeMovesNoDueFrameOfMessagesReadAfterIt) {
    // A message read at the start of a cycle is due its delay plus the 3 ms margin (144 frames) after
    // that cycle's first frame, whatever the quantum is and however long ago it changed.
    make();
    GraphOutput output{*stream};
    output.startNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    output.playUntil(48000 * 10);
    uint8_t key = 40;
    std::vector<std::string> off;
    for (const auto& [quantum, seconds] : {std::pair{128u, 1.0}, {512u, 0.3}, {512u, 4.0}, {128u, 0.3}, {128u, 4.0}}) {
        output.cycle = quantum;
        output.playUntil(output.position + static_cast<int64_t>(seconds * 48000));
        const int64_t readFrame = output.position;
        const auto read = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(output.timeOf(readFrame)));
        host->send(Bytes{0x90, ++key, 0x64}, 2400, read);
        output.playUntil(readFrame + 2400 + 2000);
        const int64_t offset = soundedAtOutputFrame(*instrument, output, key) - (readFrame + 2400);
        if (offset != 144) {
            off.push_back("quantum " + std::to_string(quantum) + " after " + std::to_string(seconds) +
                          " s: " + std::to_string(offset));
        }
    }
    EXPECT_TRUE(off.empty()) << ::testing::PrintToString(off);
    EXPECT_EQ(host->mixer().clockRestarts(), 1u);
}

TEST_F(LiveHostTest, ANewTimelineOfTheOutputKeepsEveryPendingMessageAtItsDueTime) {
    // The graph's driver changes: for 30 ms no block comes, then its position counts from elsewhere.
    // Every message pending then sounds at the frame its read moment and delay say; one due while no
    // block came goes at the first frame after.
    make();
    GraphOutput output{*stream};
    output.startNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    output.playUntil(48000 * 10);
    const int64_t readFrame = output.position;
    const auto read = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(output.timeOf(readFrame)));
    const std::vector<std::pair<uint32_t, uint8_t>> sent = {{2400, 60}, {4800, 61}, {9600, 62}, {14400, 63}};
    for (const auto& [delay, key] : sent) host->send(Bytes{0x90, key, 0x64}, delay, read);
    output.playUntil(readFrame + 1920);  // 40 ms
    const int64_t gapStart = output.position;
    output.newTimeline(1440);
    const int64_t gapEnd = gapStart + 1440;
    output.playUntil(readFrame + 14400 + 2000);
    ASSERT_EQ(instrument->messages().size(), sent.size());
    EXPECT_EQ(soundedAtOutputFrame(*instrument, output, 60), gapEnd) << "due at " << readFrame + 2544;
    for (const auto& [delay, key] : sent) {
        if (key == 60) continue;
        EXPECT_NEAR(soundedAtOutputFrame(*instrument, output, key), readFrame + 144 + delay, 1) << int(key);
    }
}

TEST_F(LiveHostTest, DelayedMidiSentWhileNoOutputRunsReachesTheInstrumentAtItsTimeOrAfterTheReturn) {
    make();
    stream->startPulling(256);
    ASSERT_TRUE(eventually([&] { return host->mixer().frameMapping().valid(); }));
    devices->setServerDown(true);
    devices->emit(AudioSystemChange::serverLost);
    ASSERT_TRUE(eventually([&] { return !stream->running(); }));
    const uint64_t generation = host->midiGeneration();
    // Answered ok while nothing plays: one due during the outage, one after the server is back.
    const auto sent = std::chrono::steady_clock::now();
    host->send(Bytes{0x90, 60, 0x64}, 14400, sent);  // 0.3 s
    host->send(Bytes{0x90, 61, 0x64}, 96000, sent);  // 2 s
    auto arrivalOf = [&](uint8_t key) -> std::optional<std::chrono::steady_clock::time_point> {
        for (const auto& message : instrument->messages())
            if (message.bytes.size() > 1 && message.bytes[1] == key) return message.arrival;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return arrivalOf(60).has_value(); }, 2000ms)) << "never reached the instrument";
    EXPECT_GE(*arrivalOf(60) - sent, 300ms - 5ms);
    EXPECT_LT(*arrivalOf(60) - sent, 300ms + 150ms);

    devices->setServerDown(false);
    devices->emit(AudioSystemChange::serverBack);
    ASSERT_TRUE(eventually([&] { return stream->running(); }));
    ASSERT_TRUE(eventually([&] { return arrivalOf(61).has_value(); }, 3000ms)) << "dropped by the restart";
    // From the render side of the new stream, which goes on along the line of the one before.
    EXPECT_GE(*arrivalOf(61) - sent, 2000ms - 10ms);
    EXPECT_LT(*arrivalOf(61) - sent, 2000ms + 150ms);
    EXPECT_EQ(host->midiGeneration(), generation) << "the server's return cancels nothing";
    size_t notes = 0;
    for (const auto& message : instrument->messages()) notes += message.bytes[0] == 0x90 ? 1 : 0;
    EXPECT_EQ(notes, 2u);
}

TEST_F(LiveHostTest, ARestartCancelsOnceAndACancellationReachingTheFeederLateDropsNothingNewer) {
    make();
    stream->pull(256);
    const uint64_t before = host->midiGeneration();
    host->setOutput("Headphones");
    EXPECT_EQ(host->midiGeneration(), before + 1) << "one cancellation per output change";
    host->stopNotes();
    EXPECT_EQ(host->midiGeneration(), before + 1) << "the notes-off sequence cancels nothing by itself";

    // Two cancellations raced: the newer one (generation 5) reached the feeder first, a message was
    // armed in it, then the older one (4) comes.
    LiveMixer mixer(*instrument, 2);
    DelayedMidiFeeder feeder(mixer);
    ScheduledMidi armed;
    armed.dueFrame = int64_t{1} << 40;
    armed.generation = 5;
    armed.length = 3;
    ASSERT_TRUE(feeder.arm(armed));
    feeder.cancel(4);
    EXPECT_EQ(feeder.pending(), 1u);
    feeder.cancel(6);
    EXPECT_EQ(feeder.pending(), 0u);
}

TEST_F(LiveHostTest, InputMidiPlaysAtItsFramesInOneStreamWithTheParentsAndItsAllNotesOffCancels) {
    make();
    std::mutex reportsLock;
    std::vector<LiveMixer::InputReport> reports;
    host->watchInputReports([&](const LiveMixer::InputReport* report) {
        if (report == nullptr) return;
        std::lock_guard guard(reportsLock);
        reports.push_back(*report);
    });
    for (int i = 0; i < 4; ++i) stream->pull(256);
    // Delayed from the parent: one the render side holds (due soon), one the feeder holds (10 s).
    host->send(Bytes{0x90, 0x30, 0x64}, 600);
    host->send(Bytes{0x90, 0x31, 0x64}, 480000);
    EXPECT_EQ(host->heldDelayedMidi(), 1u);
    host->send(Bytes{0x90, 0x32, 0x64}, 0);  // at once, at the next block's start
    const InputMidiEvent input[] = {{10, 3, {0x90, 0x40, 0x50}},
                                    {100, 3, {0xB1, 0x7B, 0x00}},
                                    {200, 3, {0x90, 0x41, 0x50}},
                                    {999, 2, {0xD0, 5, 0}}};
    stream->pullWithInput(256, input);
    for (int i = 0; i < 8; ++i) stream->pull(256);
    const int64_t blockStart = 4 * 256;
    const std::vector<std::pair<Bytes, int64_t>> expected = {{{0x90, 0x32, 0x64}, blockStart},
                                                             {{0x90, 0x40, 0x50}, blockStart + 10},
                                                             {{0xB1, 0x7B, 0x00}, blockStart + 100},
                                                             {{0x90, 0x41, 0x50}, blockStart + 200},
                                                             // An offset beyond the block: its last frame.
                                                             {{0xD0, 5}, blockStart + 255}};
    const auto messages = instrument->messages();
    ASSERT_EQ(messages.size(), expected.size()) << "the parent's delayed notes were cancelled by the input";
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i].bytes, expected[i].first) << i;
        EXPECT_EQ(messages[i].frame(), expected[i].second) << i;
    }
    // Told to the report thread with their frames; the feeder's held message is freed.
    const auto reportCount = [&] {
        std::lock_guard guard(reportsLock);
        return reports.size();
    };
    for (int i = 0; i < 500 && (host->heldDelayedMidi() != 0 || reportCount() < 4); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(host->heldDelayedMidi(), 0u);
    std::lock_guard guard(reportsLock);
    ASSERT_EQ(reports.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reports[i].frame, expected[i + 1].second) << i;
        EXPECT_EQ(reports[i].cancelling, i == 1) << i;
        EXPECT_EQ(Bytes(reports[i].bytes.begin(), reports[i].bytes.begin() + reports[i].length), expected[i + 1].first);
    }
    EXPECT_GT(reports[2].nanoseconds, reports[0].nanoseconds) << "the moment follows the frame";
}

TEST_F(LiveHostTest, ThousandsOfMessagesDueAtOneFrameAllReachTheInstrumentInPiecesItTakes) {
    make();
    instrument->messagesPerRender = 100;
    stream->pull(256);
    const auto base = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
        host->send(Bytes{0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i / 128)}, 1000, base);
    }
    for (int i = 0; i < 10 && instrument->messages().size() < 3000; ++i) stream->pull(512);
    const auto messages = instrument->messages();
    ASSERT_EQ(messages.size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(messages[i].bytes, (Bytes{0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i / 128)}))
            << "in the order they were sent, at " << i;
        ASSERT_EQ(messages[i].frame(), messages[0].frame()) << "all on their one frame, at " << i;
    }
    EXPECT_LE(instrument->mostMessagesForOneRender(), 100u);
    EXPECT_EQ(instrument->droppedMidiEvents(), 0u);
}

TEST_F(LiveHostTest, AMillionPendingMessagesAreHeldCancellationFreesThemAndTheLimitIsNamed) {
    make();
    for (int i = 0; i < 1'000'000; ++i) host->send(noteOn, 48000 * 600);  // ten minutes
    EXPECT_EQ(host->heldDelayedMidi(), 1'000'000u);
    host->send(notesOff, 0);
    EXPECT_EQ(host->heldDelayedMidi(), 0u);
    host.reset();

    auto limited = services();
    limited.delayedMidiLimit = 1000;
    host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, std::nullopt, 70, limited);
    for (int i = 0; i < 1000; ++i) host->send(noteOn, 48000 * 600);
    try {
        host->send(noteOn, 48000 * 600);
        ADD_FAILURE() << "a message beyond the limit was taken";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription(), "Too many delayed MIDI messages are pending: the limit is 1000");
    }
}

TEST_F(LiveHostTest, SendWaitsForRoomWhileTheOutputStallsAndFailsNamingWhyWhenNoneComes) {
    auto s = services();
    s.midiWaitTimeout = 300ms;
    host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, std::nullopt, 70, s);
    // The stream runs but asks for nothing: the queue to the render side fills up.
    size_t taken = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
        for (;; ++taken) host->send(noteOn, 0);
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription().rfind("MIDI message not delivered: the audio output asked for no audio for "
                                                 "0.3 s (the audio server does not answer); ",
                                                 0),
                  0u)
            << error.errorDescription();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_GE(taken, 16384u);
    // Callbacks that come while a sender waits let it in: nothing is lost.
    std::thread sender([&] {
        for (int i = 0; i < 20000; ++i) host->send(noteOn, 0);
    });
    std::this_thread::sleep_for(100ms);
    stream->startPulling(256);
    sender.join();
    ASSERT_TRUE(eventually([&] { return instrument->messages().size() == taken + 20000; }));
    EXPECT_EQ(instrument->droppedMidiEvents(), 0u);
}

TEST_F(LiveHostTest, WhileNoStreamRunsTheSenderHandsOverItselfAndNothingIsDropped) {
    make();
    instrument->messagesPerRender = 64;
    stream->setUnselectable({3});
    EXPECT_THROW(host->setOutput("USB DAC"), PianoHostError);
    ASSERT_FALSE(stream->running());
    const size_t before = instrument->messages().size();
    for (int i = 0; i < 20000; ++i) host->send(noteOn, 0);
    EXPECT_EQ(instrument->messages().size(), before + 20000) << "taken before send returned";
    EXPECT_EQ(instrument->framesRendered(), 0) << "no time passed for the instrument";
    EXPECT_LE(instrument->mostMessagesForOneRender(), 64u);
}

TEST_F(LiveHostTest, AnOutputThatCouldNotBeRestartedIsTriedAgainUntilItPlays) {
    auto s = services();
    s.restartRetryDelay = 50ms;
    s.restartRetryMaxDelay = 100ms;
    host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, std::nullopt, 70, s);
    stream->setFailStart(true);
    EXPECT_THROW(host->setOutput("Headphones"), PianoHostError);
    EXPECT_FALSE(stream->running());
    EXPECT_EQ(diagnostics.countContaining("no sound until the audio server is back"), 1u);
    // The server does not answer for a while: the retries wait for it.
    devices->setServerDown(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(diagnostics.countContaining("restarting the audio output"), 0u);
    devices->setServerDown(false);
    ASSERT_TRUE(eventually([&] { return diagnostics.countContaining("audio output restart failed") >= 1; }));
    stream->setFailStart(false);
    ASSERT_TRUE(eventually([&] { return stream->running(); }));
    // The failed request was dropped: the retry brings back the output of before it, the default.
    EXPECT_EQ(stream->device(), 1u);
    EXPECT_EQ(host->outputName(), std::nullopt);
    EXPECT_EQ(diagnostics.countContaining("no sound until the audio server is back"), 1u);
}

TEST_F(LiveHostTest, AStoppedOutputWhoseDeviceCannotBeReadAtAChangeIsTriedAgainWithoutAnotherNotice) {
    // The server ended the stream (its device went) and could not say where to play when the change
    // was handled; it can later, and tells nothing more (a server that did not pass a change on).
    const struct {
        const char* name;
        std::optional<std::string> output;
        uint32_t device;
    } cases[] = {{"following the default", std::nullopt, 1}, {"a named device", "Headphones", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = services();
        s.restartRetryDelay = 20ms;
        s.restartRetryMaxDelay = 40ms;
        host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, c.output, 70, s);
        ASSERT_EQ(stream->device(), c.device);
        stream->stop();  // as the server ends it
        devices->setServerDown(true);
        emitAndSettle(AudioSystemChange::devices);
        EXPECT_FALSE(stream->running());
        devices->setServerDown(false);
        ASSERT_TRUE(eventually([&] { return stream->running(); })) << ::testing::PrintToString(diagnostics.lines());
        EXPECT_EQ(stream->device(), c.device);
        host->shutdown();
        host.reset();
    }
}

TEST_F(LiveHostTest, AChangeWhoseHandlingOutlastsTheStartOfShutdownRestartsNothing) {
    make();
    // The default moves; its handling has passed its checks and waits in the default lookup while
    // shutdown runs to its end.
    devices->holdNextDefaultLookup();
    devices->setDevices(
        {{1, "sink.speakers", "Speakers (Built-in)", false}, {2, "sink.headphones", "Headphones", false}}, 2);
    devices->emit(AudioSystemChange::defaultOutput);
    ASSERT_TRUE(devices->waitUntilLookupHeld());
    host->shutdown();
    ASSERT_FALSE(stream->running());
    stream->clearLog();
    devices->releaseHeldLookup();
    host->settleOutputChanges();
    EXPECT_FALSE(stream->running());
    EXPECT_TRUE(stream->log().empty()) << ::testing::PrintToString(stream->log());
}

TEST_F(LiveHostTest, AFailedOutputRequestIsDroppedAndAnOutageIsAnnouncedOnce) {
    auto s = services();
    s.restartRetryDelay = 20ms;
    s.restartRetryMaxDelay = 40ms;
    host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, "Headphones", 70, s);
    ASSERT_EQ(stream->device(), 2u);
    const struct {
        const char* name;
        std::optional<std::string> request;
    } cases[] = {{"a device that exists", "USB DAC"},
                 {"a name that never found a device", "Nowhere"},
                 {"the default", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A stalled server: the request fails while the devices cannot be read; once the server
        // answers again the host plays where it played before, as if the request had never come.
        devices->setServerDown(true);
        EXPECT_THROW(host->setOutput(c.request), PianoHostError);
        EXPECT_EQ(host->outputName(), "Headphones");
        devices->setServerDown(false);
        ASSERT_TRUE(eventually([&] { return stream->running(); }));
        host->settleOutputChanges();
        EXPECT_EQ(stream->device(), 2u);
        EXPECT_EQ(host->outputName(), "Headphones");
        emitAndSettle(AudioSystemChange::devices);
        EXPECT_EQ(stream->device(), 2u);
    }
    EXPECT_EQ(diagnostics.countContaining("is gone"), 0u) << ::testing::PrintToString(diagnostics.lines());
    EXPECT_EQ(diagnostics.countContaining("no sound until the audio server is back"), 3u);

    // One outage, with an output request and a return whose first restart fail within it: one line.
    const size_t before = diagnostics.countContaining("no sound until the audio server is back");
    devices->setServerDown(true);
    devices->emit(AudioSystemChange::serverLost);
    ASSERT_TRUE(eventually([&] { return !stream->running(); }));
    EXPECT_THROW(host->setOutput("USB DAC"), PianoHostError);
    stream->setFailStart(true);
    devices->setServerDown(false);
    emitAndSettle(AudioSystemChange::serverBack);
    EXPECT_FALSE(stream->running());
    stream->setFailStart(false);
    ASSERT_TRUE(eventually([&] { return stream->running(); }));
    EXPECT_EQ(stream->device(), 2u);
    EXPECT_EQ(diagnostics.countContaining("no sound until the audio server is back") - before, 1u)
        << ::testing::PrintToString(diagnostics.lines());
}

TEST_F(LiveHostTest, HandOversWhileStoppedThatTheInstrumentRefusesOrCannotTakeAreReported) {
    make(std::nullopt, 70, (directory / "state.plist").string());
    // No output runs, and the instrument refuses the render call of no frames that hands it a message.
    devices->setServerDown(true);
    devices->emit(AudioSystemChange::serverLost);
    ASSERT_TRUE(eventually([&] { return !stream->running(); }));
    instrument->refuseRenders = true;
    host->send(noteOn, 0);
    EXPECT_EQ(host->mixer().renderFailures(), 1u);
    EXPECT_TRUE(eventually([&] { return diagnostics.countContaining("the instrument did not render 1 blocks") == 1; }))
        << ::testing::PrintToString(diagnostics.lines());
    instrument->refuseRenders = false;
    devices->setServerDown(false);
    emitAndSettle(AudioSystemChange::serverBack);
    ASSERT_TRUE(stream->running());

    // A save holds the instrument (it cannot be read while it renders) for longer than the pause
    // bound while an output request stops the stream: the notes-off sequence cannot be handed over
    // while stopped, which is said, and goes with the restarted stream's first block.
    instrument->stateReadMilliseconds = 1000;
    std::thread saver([&] { host->saveState(); });
    std::this_thread::sleep_for(100ms);
    host->setOutput("Headphones");
    saver.join();
    EXPECT_EQ(diagnostics.countContaining("the instrument was held elsewhere for more than 100 ms; the notes-off "
                                          "sequence goes to it with the next rendered block"),
              1u)
        << ::testing::PrintToString(diagnostics.lines());
    const size_t before = instrument->messages().size();
    stream->pull(64);
    const auto bytes = instrument->messageBytes();
    ASSERT_GE(bytes.size(), before);
    EXPECT_EQ(std::vector<Bytes>(bytes.begin() + static_cast<std::ptrdiff_t>(before), bytes.end()),
              (std::vector<Bytes>{sustainUp, notesOff}));
}

TEST_F(LiveHostTest, AnyNumberOfOutputsUpToTheLimitMixesToStereoAndMoreAreRefused) {
    channels = 100;
    make();
    host->send(noteOn, 0);
    const auto samples = stream->pull(5000);
    // 50 outputs a side at 0.5, scaled by 2/100, times the gain of 70 percent.
    EXPECT_NEAR(samples[0], 0.5f * 0.49f, 1e-6);
    EXPECT_NEAR(samples[9999], 0.5f * 0.49f, 1e-6);
    host.reset();

    channels = 2000;
    try {
        make();
        ADD_FAILURE() << "an instrument with 2000 outputs was taken";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(
            error.errorDescription(),
            "Could not start realtime audio: the instrument reports 2000 output channels; at most 1024 are mixed");
    }
}

}  // namespace
}  // namespace quillora
