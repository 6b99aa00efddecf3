// The live host with the real MDA Piano (the `pianoteq` entry) through the LV2 layer, its audio
// pulled by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <tuple>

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

// Frames per pull, not samples: the pulled buffer interleaves two channels, so a block holds 512
// floats. At 48 kHz it lasts about 5.3 ms.
constexpr uint32_t block = 256;

float peak(const std::vector<float>& samples) {
    float value = 0;
    for (float s : samples) value = std::max(value, std::fabs(s));
    return value;
}

/// The loudest block among the next `seconds` of audio at 48 kHz.
float loudestBlock(ManualAudioOutputStream& stream, double seconds) {
    float loudest = 0;
    // The cast drops the unfinished block: 0.1 s is 18.75 blocks and pulls 18, 0.01 s pulls just
    // one. Under 256 / 48000 s nothing is pulled and the result is 0, which would satisfy a
    // silence check without testing it.
    for (int i = 0; i < static_cast<int>(seconds * 48000 / block); ++i)
        loudest = std::max(loudest, peak(stream.pull(block)));
    return loudest;
}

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
        // Pulling stops before the host goes, so no block is requested from a host being
        // destroyed. The state's folder goes last, after the host that writes into it.
        stream->stopPulling();
        host.reset();
        fs::remove_all(statePath.parent_path());
    }

    std::shared_ptr<FakeAudioDeviceSystem> devices = std::make_shared<FakeAudioDeviceSystem>();
    std::shared_ptr<ManualAudioOutputStream> stream = std::make_shared<ManualAudioOutputStream>();
    // The process id keeps parallel test processes apart. Tests within one process share this path
    // and rely on TearDown removing the folder, or one would start from another's state.
    fs::path statePath =
        fs::temp_directory_path() / ("quillora-live-mda-" + std::to_string(::getpid())) / "state.plist";
    std::shared_ptr<LivePianoHost> host;
};

TEST_F(RealInstrumentTest, ANoteSoundsAndTheNotesOffSequenceSilencesIt) {
    // A baseline of silence: 1e-4 is -80 dB of full scale, while the 0.01 that counts as sounding
    // is -40 dB.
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
    // All notes off (controller 123) with no delay, sent while the note is still waiting, so it
    // has to reach pending events as well as sounding ones.
    host->send(Bytes{0xB0, 0x7B, 0x00}, 0);
    // The sleep passes the 100 ms delay on the clock, and the 93 blocks pulled next pass it in
    // frames, so a note still queued would be heard either way.
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(loudestBlock(*stream, 0.5), 1e-4f) << "a cancelled note sounded";

    // The counterpart: the same delay without a cancel does sound, so the silence above is not
    // just a delayed note that never plays.
    host->send(Bytes{0x90, 0x40, 0x64}, 4800);
    std::this_thread::sleep_for(150ms);
    EXPECT_GT(loudestBlock(*stream, 0.2), 0.01f);
}

TEST_F(RealInstrumentTest, SavingWhilePlayingWritesAStateThatLoadsBack) {
    stream->startPulling(block);
    host->send(Bytes{0x90, 0x3C, 0x64}, 0);
    // Repeated saves to one path overlap the pulling started above, with a note held.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(host->saveState(), statePath.string());
    stream->stopPulling();
    EXPECT_GT(loudestBlock(*stream, 0.05), 0.0f) << "playing goes on after the saves";
    // A fresh instance reads the file, so the check rests on what was written and not on the
    // playing host's memory.
    auto reader = quillora::instantiate(*SupportedPlugin::fromId("pianoteq"));
    loadPluginState(statePath.string(), *reader);
    const auto state = reader->fullState();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->contains("ports"));
}

TEST_F(RealInstrumentTest, ParametersAreListedSetAtOnceSavedInTheStateAndRefusedWithTheReason) {
    const auto parameters = host->parameters();
    ASSERT_EQ(parameters.size(), 12u);
    const auto decay = std::find_if(parameters.begin(), parameters.end(),
                                    [](const ParameterDescription& p) { return p.symbol == "env_decay"; });
    ASSERT_NE(decay, parameters.end());
    EXPECT_EQ(decay->name, "Envelope Decay");
    EXPECT_EQ(decay->minimum, 0.0);
    EXPECT_EQ(decay->maximum, 1.0);
    EXPECT_EQ(decay->kind, ParameterDescription::Kind::floating);

    host->setParameter("env_decay", 0.25, 0);
    loudestBlock(*stream, 0.01);  // the change is taken by the next block
    const auto after = host->parameters();
    // Exact comparison works because 0.25 has an exact binary form, even in single precision.
    EXPECT_EQ(findParameter(after, "env_decay")->value, 0.25);
    EXPECT_EQ(host->saveState(), statePath.string());
    auto reader = quillora::instantiate(*SupportedPlugin::fromId("pianoteq"));
    loadPluginState(statePath.string(), *reader);
    EXPECT_EQ(findParameter(reader->parameters(), "env_decay")->value, 0.25);

    // One value on each side of the range, then NaN, which compares false with both bounds and so
    // needs its own check, then an unknown symbol.
    const std::vector<std::tuple<std::string, double, std::string>> refused = {
        {"env_decay", 1.5, "The value 1.5 is outside the range of the parameter env_decay: 0 to 1"},
        {"env_decay", -0.1, "The value -0.1 is outside the range of the parameter env_decay: 0 to 1"},
        {"env_decay", std::nan(""), "The value for the parameter env_decay must be a finite number"},
        {"no_such", 0.5, "The instrument has no parameter \"no_such\""},
    };
    for (const auto& [symbol, value, message] : refused) {
        try {
            host->setParameter(symbol, value, 0);
            ADD_FAILURE() << symbol << " = " << value << " was taken";
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.errorDescription(), message);
        }
    }
    // A set shows only once a block has taken it, so without this pull a wrongly accepted value
    // could still be waiting unseen.
    loudestBlock(*stream, 0.01);
    EXPECT_EQ(findParameter(host->parameters(), "env_decay")->value, 0.25) << "a refused value was applied";
}

// The reference piano's volume (a patch property) opened at one frame and closed 1000 frames later,
// both delayed from one read time: the output sounds for exactly those 1000 frames, whatever blocks
// they fall in.
TEST(RealInstrumentParameters, DelayedSetsTakeEffectAtTheirExactFrame) {
    auto devices = std::make_shared<FakeAudioDeviceSystem>();
    auto stream = std::make_shared<ManualAudioOutputStream>();
    devices->setDevices({{1, "sink.speakers", "Speakers (Built-in)", false}}, 1);
    LiveHostServices services = defaultLiveHostServices(devices, stream, nullptr);
    services.diagnosticLine = [](std::string_view) {};
    auto host = LivePianoHost::create(*SupportedPlugin::fromId("vsl"), std::nullopt, std::nullopt, 100, services);
    const std::string volume = "urn:quillora:reference-piano#volume";
    // The samples stream in while the output runs.
    for (int i = 0; i < 100; ++i) {
        loudestBlock(*stream, 0.02);
        std::this_thread::sleep_for(10ms);
    }
    // Volume is closed before the chord starts, so the notes are already ringing, muted, when it
    // opens.
    host->setParameter(volume, 0.0, 0);
    host->send(Bytes{0xB0, 0x40, 0x7F}, 0);  // sustain: the chord rings on
    for (const uint8_t key : {48, 60, 64, 67}) host->send(Bytes{0x90, key, 110}, 0);
    EXPECT_LT(loudestBlock(*stream, 0.05), 1e-9f) << "the chord sounds at volume 0";

    // One read time for both sets keeps them exactly 1000 frames apart. With a clock reading each,
    // 1 ms between the calls would add 48 frames.
    const auto readTime = std::chrono::steady_clock::now();
    host->setParameter(volume, 1.0, 3000, readTime);
    host->setParameter(volume, 0.0, 4000, readTime);
    std::vector<float> samples;
    // 187 blocks, 47872 frames, reach well past frame 4000. As 1000 is no multiple of 256, at
    // least one edge falls inside a block, and rounding to blocks would give 768 or 1024 frames.
    for (int i = 0; i < 48000 / static_cast<int>(block); ++i) {
        const auto pulled = stream->pull(block);
        samples.insert(samples.end(), pulled.begin(), pulled.end());
    }
    std::vector<size_t> sounding;
    for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
        // Either channel being nonzero counts, so a zero crossing in one of them does not leave a
        // gap.
        if (samples[2 * frame] != 0.0f || samples[2 * frame + 1] != 0.0f) sounding.push_back(frame);
    }
    ASSERT_FALSE(sounding.empty()) << "the volume never opened";
    // The span checks the edges (3000 to 3999 gives 1000) and the count below checks that no frame
    // between them is silent.
    EXPECT_EQ(sounding.back() - sounding.front() + 1, 1000u);
    EXPECT_EQ(sounding.size(), 1000u);
    // The property's value is what the piano saves: the last one set.
    EXPECT_EQ(findParameter(host->parameters(), volume)->value, 0.0);
    host->setParameter(volume, 2.5, 0);
    stream->pull(block);
    EXPECT_EQ(findParameter(host->parameters(), volume)->value, 2.5);
    stream->stopPulling();
    host->shutdown();
}

}  // namespace
}  // namespace quillora
