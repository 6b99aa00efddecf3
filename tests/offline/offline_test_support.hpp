// Shared fixtures of the offline tests: a manual clock, scratch files, WAV read-back and render services.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/render_report.hpp"
#include "offline/offline_render.hpp"
#include "offline/render_clock.hpp"
#include "test_instruments.hpp"

namespace quillora::testing {

/// A clock that moves only when slept on, or by `advancePerRead` on every reading.
class ManualClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Both functions of the returned clock hold the state by shared pointer, so they work on the
    // same time as this object and stay valid after it is gone.
    RenderClock clock() const {
        auto state = state_;
        return RenderClock{[state] {
                               // The reading is taken before the step is added: with a step of 50
                               // s, successive readings are 0, 50 and 100 s from the start.
                               const TimePoint now = state->now;
                               state->now += state->advancePerRead;
                               return now;
                           },
                           [state](std::chrono::steady_clock::duration duration) {
                               state->now += duration;
                               state->slept += duration;
                           }};
    }
    TimePoint now() const { return state_->now; }
    // Reads the time without applying the step, so a fake instrument that looks at the clock does
    // not disturb tests that depend on the number of readings.
    std::function<TimePoint()> reader() const {
        auto state = state_;
        return [state] { return state->now; };
    }
    void setAdvancePerRead(std::chrono::steady_clock::duration step) { state_->advancePerRead = step; }
    std::chrono::steady_clock::duration slept() const { return state_->slept; }

private:
    struct State {
        TimePoint now = TimePoint{} + std::chrono::hours(1);
        std::chrono::steady_clock::duration advancePerRead{0};
        std::chrono::steady_clock::duration slept{0};
    };
    // Copies of a ManualClock share this state: sleeping through one moves the others too.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// A fresh directory per test, removed afterwards.
class ScratchDirectory {
public:
    // Needs a running test, since the name is taken from current_test_info. The name is fixed per
    // test and process, so two of these must not be alive at once in one test: the second would
    // empty the directory of the first.
    ScratchDirectory() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string leaf = "quillora-offline-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                           std::to_string(::getpid());
        // Parameterised test names contain '/'.
        std::replace(leaf.begin(), leaf.end(), '/', '_');
        path_ = std::filesystem::temp_directory_path() / leaf;
        // Clears what an interrupted run with the same process id may have left.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

/// A WAV file as libsndfile reads it back: format and interleaved float samples (1.0 = full scale).
struct WavContents {
    int sampleRate = 0;
    int channels = 0;
    int format = 0;
    int64_t frames = 0;
    std::vector<float> samples;

    // Samples are interleaved, so frame 3, channel 1 of a stereo file is index 3 * 2 + 1 = 7. The
    // index is not checked; callers have to stay within frames and channels.
    float sample(int64_t frame, int channel) const { return samples[static_cast<size_t>(frame * channels + channel)]; }
    float peak() const {
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::abs(s));
        return peak;
    }
};

// A file that cannot be opened marks the test as failed and yields contents with 0 frames, so the
// caller still runs on and must not index samples.
inline WavContents readWav(const std::string& path) {
    // libsndfile expects a zeroed format field when opening a WAV for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    WavContents contents{info.samplerate, info.channels, info.format, info.frames, {}};
    contents.samples.resize(static_cast<size_t>(info.frames * info.channels));
    // The count is in frames, not single values, so the buffer has to hold frames * channels
    // floats.
    sf_readf_float(file, contents.samples.data(), info.frames);
    sf_close(file);
    return contents;
}

// The static keeps the plugin alive for the returned reference. The id has to exist in the
// catalog, because the optional is dereferenced without a check.
inline const SupportedPlugin& pianoteq() {
    static const SupportedPlugin plugin = *SupportedPlugin::fromId("pianoteq");
    return plugin;
}
inline const SupportedPlugin& vsl() {
    static const SupportedPlugin plugin = *SupportedPlugin::fromId("vsl");
    return plugin;
}

inline TimedMidiEvent noteOn(double seconds, uint8_t pitch = 60, uint8_t velocity = 127) {
    return {seconds, {0x90, pitch, velocity}};
}
inline TimedMidiEvent noteOff(double seconds, uint8_t pitch = 60) {
    return {seconds, {0x80, pitch, 0}};
}

/// Options for a render of "piece.mid" into `outputPath` at 48000 Hz, no tail, no gain.
inline OfflineRenderOptions renderOptions(const std::string& outputPath, const SupportedPlugin& plugin = pianoteq()) {
    // The values are positional and must follow the field order of OfflineRenderOptions.
    return OfflineRenderOptions{plugin, "piece.mid", std::nullopt, outputPath, 0.0, 48000.0, 0.0, 10.0, std::nullopt};
}

/// Services that hand out the given events and the instrument `make` builds, on `clock`, collecting
/// diagnostic lines in `lines`.
inline OfflineRenderServices testServices(std::vector<TimedMidiEvent> events,
                                          std::function<std::unique_ptr<Instrument>()> make, const ManualClock& clock,
                                          std::shared_ptr<std::vector<std::string>> lines = nullptr) {
    OfflineRenderServices services;
    services.readMidi = [events = std::move(events)](const std::string&) { return events; };
    services.instantiate = [make = std::move(make)](const SupportedPlugin&) { return make(); };
    services.loadState = [](const std::optional<std::string>&, Instrument&) {};
    // The line is copied into a string because a string_view owns nothing; with no collector it is
    // dropped.
    services.diagnosticLine = [lines](std::string_view line) {
        if (lines) lines->emplace_back(line);
    };
    services.clock = clock.clock();
    return services;
}

}  // namespace quillora::testing
