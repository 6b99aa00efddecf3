// The live host with the real MDA Piano (the `pianoteq` entry) through the LV2 layer, its audio
// pulled by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "live_test_support.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/plist/plugin_state.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAudioDeviceSystem;
using testing::ManualAudioOutputStream;
using Bytes = std::vector<uint8_t>;

// Frames per pull; at 48 kHz one block lasts about 5.3 ms.
constexpr uint32_t block = 256;

// The largest absolute sample value; an empty block counts as silence (0).
float peak(const std::vector<float>& samples) {
    float value = 0;
    for (float s : samples) value = std::max(value, std::fabs(s));
    return value;
}

/// The loudest block among the next `seconds` of audio at 48 kHz.
float loudestBlock(ManualAudioOutputStream& stream, double seconds) {
    float loudest = 0;
    // The count is cut to whole blocks: 0.1 s is 4800 / 256 = 18.75, so 18 blocks are pulled.
    for (int i = 0; i < static_cast<int>(seconds * 48000 / block); ++i)
        loudest = std::max(loudest, peak(stream.pull(block)));
    return loudest;
}

// The fixture hands the same device system and stream to the host that it keeps itself, so a test
// sends MIDI to `host` and hears the result by pulling `stream`.
class RealInstrumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        devices->setDevices({{1, "sink.speakers", "Speakers (Built-in)", false}}, 1);
        LiveHostServices services = defaultLiveHostServices(devices, stream, nullptr);
        services.diagnosticLine = [](std::string_view) {};
        host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), statePath.string(), std::nullopt, 100,
                                     services);
        loudestBlock(*stream, 0.1);  // past start-up
    }
    void TearDown() override {
        // Pulling stops before the host goes, so nothing asks for audio while it is being
        // destroyed.
        stream->stopPulling();
        host.reset();
        fs::remove_all(statePath.parent_path());
    }

    std::shared_ptr<FakeAudioDeviceSystem> devices = std::make_shared<FakeAudioDeviceSystem>();
    std::shared_ptr<ManualAudioOutputStream> stream = std::make_shared<ManualAudioOutputStream>();
    // The process id keeps test programs running side by side apart; the folder, not just the
    // file, is removed in TearDown.
    fs::path statePath =
        fs::temp_directory_path() / ("quillora-live-mda-" + std::to_string(::getpid())) / "state.plist";
    std::shared_ptr<LivePianoHost> host;
};

TEST_F(RealInstrumentTest, ANoteSoundsAndTheNotesOffSequenceSilencesIt) {
    // Silence before the note shows that the sound measured next comes from the note.
    EXPECT_LT(loudestBlock(*stream, 0.1), 1e-4f);
    host->send(Bytes{0x90, 0x3C, 0x64}, 0);
    host->send(Bytes{0xB0, 0x40, 0x7F}, 0);  // sustain down: only the release sequence stops it
    EXPECT_GT(loudestBlock(*stream, 0.2), 0.01f);
    host->stopNotes();
    // The piano's release tail dies away within a couple of seconds.
    loudestBlock(*stream, 2.0);
    EXPECT_LT(loudestBlock(*stream, 0.2), 1e-4f);
}

TEST_F(RealInstrumentTest, ADelayedNoteSoundsAfterItsDelayUnlessAllNotesOffCancelsIt) {
    host->send(Bytes{0x90, 0x3C, 0x64}, 4800);  // 100 ms
    host->send(Bytes{0xB0, 0x7B, 0x00}, 0);
    // No audio is pulled during this wait, which outlasts the 100 ms delay. The 0.5 s pulled
    // afterwards also covers more than 4800 frames.
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(loudestBlock(*stream, 0.5), 1e-4f) << "a cancelled note sounded";

    // A later delayed note still sounds: the cancel reached what was waiting, not what comes after
    // it.
    host->send(Bytes{0x90, 0x40, 0x64}, 4800);
    std::this_thread::sleep_for(150ms);
    EXPECT_GT(loudestBlock(*stream, 0.2), 0.01f);
}

TEST_F(RealInstrumentTest, SavingWhilePlayingWritesAStateThatLoadsBack) {
    // The stream now pulls by itself, so the five saves run while audio is being rendered.
    stream->startPulling(block);
    host->send(Bytes{0x90, 0x3C, 0x64}, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(host->saveState(), statePath.string());
    stream->stopPulling();
    EXPECT_GT(loudestBlock(*stream, 0.05), 0.0f) << "playing goes on after the saves";
    // A second, fresh instance loads the file, so the state it reports does not come from the
    // playing one.
    auto reader = quillora::instantiate(*SupportedPlugin::fromId("pianoteq"));
    loadPluginState(statePath.string(), *reader);
    const auto state = reader->fullState();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->contains("ports"));
}

}  // namespace
}  // namespace quillora
