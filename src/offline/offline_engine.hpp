// The offline engine: one instrument rendered faster than real time into stereo blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/instrument.hpp"
#include "core/midi_scheduling.hpp"
#include "core/render_report.hpp"
#include "core/stereo_downmix.hpp"
#include "offline/render_buffer.hpp"

namespace quillora {

/// Owns the instrument for the length of one render. Every call happens on the one thread that
/// drives the render (the main thread of `render`/`probe`, or a test).
class OfflineEngine {
public:
    OfflineEngine(const OfflineEngine&) = delete;
    OfflineEngine& operator=(const OfflineEngine&) = delete;
    ~OfflineEngine();

    Instrument& unit() noexcept { return *unit_; }
    /// Forwards to the instrument's `scheduleMidiEvent`; valid as long as the engine lives.
    const MidiEventEntry& midiEventBlock() const noexcept { return midiEventBlock_; }
    double sampleRate() const noexcept { return sampleRate_; }
    uint32_t maximumFrameCount() const noexcept { return maximumRenderFrames; }

    /// Renders up to min(`frameCount`, the buffer's capacity, 4096) frames into `buffer` and sets
    /// its `frameLength` to the frames rendered (0 unless the status is success). Returns the
    /// instrument's status unchanged (0, 1, 2, -1 or anything else it answers); the instrument's
    /// own exceptions pass through. Never allocates.
    int32_t render(uint32_t frameCount, RenderBuffer& buffer) { return render(0, frameCount, buffer); }

    /// The same, rendering into the buffer from frame `startFrame` on: the frames before it are
    /// kept and `frameLength` becomes `startFrame` plus the frames rendered (`startFrame` unless the
    /// status is success). A zero `frameCount` still runs the instrument, so that MIDI queued for
    /// `startFrame` is taken in. Never allocates.
    int32_t render(uint32_t startFrame, uint32_t frameCount, RenderBuffer& buffer);

    /// Messages one render call is sure to take (the instrument's `midiEventsPerRender`).
    size_t midiEventsPerRender() const noexcept { return unit_->midiEventsPerRender(); }

private:
    friend std::unique_ptr<OfflineEngine> makeOfflineEngine(std::unique_ptr<Instrument>, std::optional<double>);
    OfflineEngine(std::unique_ptr<Instrument> unit, double sampleRate);

    std::unique_ptr<Instrument> unit_;
    double sampleRate_;
    MidiEventEntry midiEventBlock_;
    // The instrument's own channels, and their mix to stereo (the same as the live engine's).
    std::unique_ptr<StereoDownmix> downmix_;
};

/// Raises the io error of a render call's status that is neither success nor a retry: "The Audio
/// Unit returned an offline-render error" for -1, "Unknown offline-render status" for any other.
[[noreturn]] void throwRenderStatus(int32_t status);

/// The highest render rate accepted, in Hz.
inline constexpr double maximumOfflineSampleRate = maximumRenderSampleRate;

/// The render rate: `requested` when present, else the instrument's own rate when positive, else
/// 48000 Hz. Raises `PianoHostError` io "Could not create a <rate> Hz stereo format" for a rate that
/// is not finite, not positive or above 768000 Hz.
double chooseOfflineSampleRate(std::optional<double> requested, double instrumentRate);

/// A rate as the shortest decimal text that reads back as the same double, with ".0" for whole
/// numbers: 48000.0, -1.0, 44100.5.
std::string formatSampleRate(double rate);

/// Puts the instrument into offline mode, allocates its render resources at the chosen rate for
/// 4096-frame blocks and returns the engine that owns it. Raises `PianoHostError` (io). Control thread.
std::unique_ptr<OfflineEngine> makeOfflineEngine(std::unique_ptr<Instrument> unit, std::optional<double> sampleRate);

}  // namespace quillora
