// The inputs and result of one offline render, the "rendered" event, and the render's limits.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_file_format.hpp"
#include "core/catalog.hpp"

namespace quillora {

// Plain values and pure functions: any thread may use them.

/// Everything the `render` and `probe` commands decide before rendering.
struct OfflineRenderOptions {
    /// Its `streamsSamples` decides whether the render first waits for sample readiness.
    SupportedPlugin plugin;
    std::string midiPath;
    /// Absent: no state is loaded and the instrument keeps its defaults.
    std::optional<std::string> statePath;
    std::string outputPath;
    /// Rendered after the last MIDI event; negative or NaN counts as 0.
    double tailSeconds = 0;
    /// Absent: the instrument's own output rate, or 48000 Hz when that is not positive.
    std::optional<double> sampleRate;
    double gainDb = 0;
    /// Base of the readiness time-out, before scaling by the number of probe notes.
    double readyTimeout = 0;
    /// Upper bound of the rendered duration; absent means none.
    std::optional<double> maxSeconds;
    /// The format of the file at `outputPath` (`render` chooses it by the path's extension).
    AudioFileFormat outputFormat = AudioFileFormat::wav;
    /// A preset's name or URI, applied after the state file; absent: none.
    std::optional<std::string> preset = std::nullopt;
    /// Parameter values (symbol or URI, value) set after the state and the preset, in order.
    std::vector<std::pair<std::string, double>> parameterSettings = {};

    bool operator==(const OfflineRenderOptions&) const = default;
};

/// The result of one offline render.
struct OfflineRenderReport {
    /// The instrument's id ("vsl"), never its display name.
    std::string plugin;
    /// Planned duration: last event time plus tail, bounded by `maxSeconds`.
    double seconds = 0;
    /// Wall-clock time of the block render loop alone.
    double wallSeconds = 0;
    /// `peakDecibels` of the largest written sample; absent when there is none.
    std::optional<double> peakDb;
    /// Timed MIDI events read from the file (a note counts twice).
    int64_t eventCount = 0;
    std::string outputPath;

    bool operator==(const OfflineRenderReport&) const = default;
};

/// The record form: keys "plugin", "seconds", "wallSeconds", "peakDb", "eventCount", "outputPath" in
/// that order (kept by `ordered_json`), "peakDb" only when present.
void to_json(nlohmann::json& json, const OfflineRenderReport& report);
void to_json(nlohmann::ordered_json& json, const OfflineRenderReport& report);
/// Requires every key but "peakDb" (missing or null reads as absent); raises `std::invalid_argument`
/// naming the key that is missing or of the wrong kind.
void from_json(const nlohmann::json& json, OfflineRenderReport& report);
void from_json(const nlohmann::ordered_json& json, OfflineRenderReport& report);

/// The "rendered" event: "event", "seconds", "peakDb" (null when absent), "wallSeconds", "eventCount",
/// "plugin", "outputPath".
nlohmann::json renderedEvent(const OfflineRenderReport& report);

/// Wall-clock budget in seconds for rendering `durationSeconds` of music: 2 x duration + 60, at least 120
/// (also for NaN).
double offlineRenderWallLimit(double durationSeconds) noexcept;

/// The render rates the WAV writer and the engine take, in Hz.
inline constexpr double minimumRenderSampleRate = 1;
inline constexpr double maximumRenderSampleRate = 768000;

/// `gainDb` as the linear factor applied to every sample: 10^(gainDb/20) in 32-bit float.
float linearGain(double gainDb) noexcept;

/// Why the options cannot render, checked before anything is loaded: a gain whose linear factor is
/// not a finite number (NaN, infinity, or above about 770 dB), or a given sample rate that is not
/// finite or lies outside `minimumRenderSampleRate`...`maximumRenderSampleRate`, or, for an output
/// format other than WAV, one that format does not take (`audioFileRateError`). Absent when they can.
std::optional<std::string> renderOptionsError(const OfflineRenderOptions& options);

/// The diagnostic line (newline included) saying how many non-finite samples were written as silence.
std::string nonFiniteSamplesLine(uint64_t count);

/// 20 log10(peak) in dBFS; absent for a peak that is not finite and positive. Peaks above full scale are
/// reported as they are.
std::optional<double> peakDecibels(float linearPeak) noexcept;

}  // namespace quillora
