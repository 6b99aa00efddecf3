// A minimal LV2 host around lilv that runs the reference piano bundle for tests and benchmarks.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quillora::refpiano::testing {

inline constexpr const char* pianoUri = "urn:quillora:reference-piano";

/// Full URI of one of the piano's state properties, e.g. "loadZonesPerSecond".
std::string propertyUri(const std::string& name);

/// State property values as the plug-in stores them, keyed by property URI.
using StateValue = std::variant<float, int32_t, double, std::string>;
using StateMap = std::map<std::string, StateValue>;

struct StereoBlock {
    std::vector<float> left, right;
    float peak() const;
    bool operator==(const StereoBlock&) const = default;
};

/// Interns URIs for the plug-in's urid:map feature.
class UridMap {
public:
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid) const;
    LV2_URID_Map* feature() { return &map_; }

private:
    std::map<std::string, LV2_URID> ids_;
    std::vector<std::string> uris_;
    LV2_URID_Map map_{this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); }};
};

/// One instance of the piano, hosted through lilv, with every port connected. Single-threaded:
/// each call runs on the calling thread, as a host's control and render threads would in turn.
class HostedPiano {
public:
    /// Loads the bundle at `bundleDirectory` (default: the build's reference piano bundle) and
    /// instantiates it. Throws std::runtime_error when the plug-in is missing or refuses to start.
    explicit HostedPiano(double sampleRate = 48000, std::string bundleDirectory = defaultBundle());
    ~HostedPiano();
    HostedPiano(const HostedPiano&) = delete;
    HostedPiano& operator=(const HostedPiano&) = delete;

    static std::string defaultBundle();
    /// Whether lilv can instantiate the bundle at all.
    static bool instantiates(const std::string& bundleDirectory);

    /// Restores these properties through the plug-in's state interface; returns its status.
    LV2_State_Status restore(const StateMap& properties);
    /// Saves through the state interface.
    StateMap save();

    void activate();
    /// Deactivates and activates again: a reset of every voice.
    void reset();

    /// Queues a MIDI message for the next `render`, `offset` frames into it.
    void send(std::vector<uint8_t> bytes, uint32_t offset = 0);
    void noteOn(int key, int velocity, uint32_t offset = 0) {
        send({0x90, static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)}, offset);
    }
    void noteOff(int key, uint32_t offset = 0) { send({0x80, static_cast<uint8_t>(key), 0}, offset); }
    void controlChange(int controller, int value, uint32_t offset = 0) {
        send({0xB0, static_cast<uint8_t>(controller), static_cast<uint8_t>(value)}, offset);
    }

    /// Runs the plug-in for `frames` frames (at most 4096), delivering the queued MIDI.
    StereoBlock render(uint32_t frames = 1024);
    /// Renders `seconds` of audio in blocks and returns the peak of the last block.
    float renderFor(double seconds, uint32_t blockFrames = 1024);
    /// The plug-in's loaded-zones output after the last run.
    int loadedZones() const { return static_cast<int>(loadedZones_); }
    /// Renders short blocks until `count` zones are loaded or `timeout` passes; true on success.
    bool waitForLoadedZones(int count, std::chrono::duration<double> timeout);

    double sampleRate() const { return sampleRate_; }

private:
    double sampleRate_;
    UridMap urids_;
    LilvWorld* world_ = nullptr;
    LilvInstance* instance_ = nullptr;
    const LV2_State_Interface* state_ = nullptr;
    bool active_ = false;
    std::vector<uint64_t> midiBuffer_;  // 8-byte aligned atom sequence
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pending_;
    std::vector<float> left_, right_;
    float loadedZones_ = 0;
};

}  // namespace quillora::refpiano::testing
