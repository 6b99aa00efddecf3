// In-process instruments that render on demand what a real plug-in cannot: stalls, errors, noise,
// late-loading samples and sample-exact impulses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/instrument.hpp"

namespace quillora::testing {

/// What a test instrument saw, shared with the test while the engine owns the instrument.
struct TestInstrumentLog {
    struct Midi {
        int64_t sampleTime = 0;
        std::vector<uint8_t> bytes;
        /// Render calls made before this message arrived.
        uint64_t renderCallsBefore = 0;
    };
    uint64_t renderCalls = 0;
    uint64_t resets = 0;
    bool offline = false;
    double allocatedRate = 0;
    uint32_t allocatedMaximumFrames = 0;
    std::vector<Midi> midi;
    std::vector<PlistDictionary> appliedStates;

    /// The messages whose status byte is a note-on (0x9n), whatever their velocity.
    size_t noteOnMessages() const;
};

/// How sounding notes come out.
enum class TestSound {
    /// One sample of velocity/254 at the note-on's own frame, nothing else.
    impulse,
    /// A constant level per held note (`noteLevel`) from its note-on frame until its note-off.
    sustained,
    /// Nothing at all.
    silent,
};

struct TestInstrumentConfig {
    uint32_t channelCount = 2;
    /// The output rate reported before render resources exist (0: none of its own).
    double nativeSampleRate = 0;
    /// Whether `fullState` reports a dictionary.
    bool hasState = true;
    TestSound sound = TestSound::impulse;
    /// Level of one held note for `TestSound::sustained`.
    std::function<float(uint8_t pitch, uint8_t velocity)> noteLevel = [](uint8_t, uint8_t velocity) {
        return static_cast<float>(velocity) / 254.0f;
    };
    /// Render status by call index (from 0); empty means success. A call that does not succeed
    /// renders nothing and leaves queued MIDI queued.
    std::function<int32_t(uint64_t call)> status;
    /// Run-to-run noise: after every other reset each sample carries this extra offset, so two silent
    /// captures in a row differ by exactly this much.
    float nondeterminism = 0;
    /// Streaming stand-in: notes render silent until `now()` reaches `loadedAt`, and pitches in
    /// `neverLoads` stay silent for good.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::optional<std::chrono::steady_clock::time_point> loadedAt;
    std::set<uint8_t> neverLoads;
    /// Messages one render call takes, like a plug-in's fixed event queue: more queued before one
    /// render are dropped and counted. 0 means no limit.
    size_t midiCapacity = 0;
    /// Replaces the rendered level of every sample from this absolute frame on (counted over all
    /// successful render calls) until `overrideUntilFrame`: a stand-in for instruments whose output
    /// goes NaN or infinite for a while.
    std::optional<float> overrideLevel;
    int64_t overrideFromFrame = 0;
    int64_t overrideUntilFrame = 0;
};

/// A configurable instrument behind the `Instrument` interface; `log` records what it saw.
std::unique_ptr<Instrument> makeTestInstrument(TestInstrumentConfig config,
                                               std::shared_ptr<TestInstrumentLog> log = nullptr);

/// Answers 2 (cannot do in current context) for its first `calls` render calls, then renders impulses.
std::unique_ptr<Instrument> makeStallingInstrument(uint64_t calls, std::shared_ptr<TestInstrumentLog> log = nullptr);
/// Answers 2 to every render call.
std::unique_ptr<Instrument> makeAlwaysStallingInstrument(std::shared_ptr<TestInstrumentLog> log = nullptr);
/// Answers `status` (-1, or a value no engine defines) to every render call.
std::unique_ptr<Instrument> makeFailingInstrument(int32_t status, std::shared_ptr<TestInstrumentLog> log = nullptr);
/// Writes an impulse at each note-on's frame, on `channels` output channels.
std::unique_ptr<Instrument> makeImpulseInstrument(uint32_t channels = 2,
                                                  std::shared_ptr<TestInstrumentLog> log = nullptr);

}  // namespace quillora::testing
