/*
 * Converts render reports to and from JSON, checks render options before work starts, and computes
 * the render's limits and levels. The JSON overloads share one writer and one reader template, so
 * plain and ordered JSON follow the same rules. Reading throws on bad input, whereas the option
 * check returns its message as a value. The functions share no state.
 */
#include "core/render_report.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quillora {

namespace {

// Resetting to an empty object first drops whatever the target held, so an old "peakDb" cannot
// survive when the new report has none.
template <typename Json>
void writeReport(Json& json, const OfflineRenderReport& report) {
    json = Json::object();
    json["plugin"] = report.plugin;
    json["seconds"] = report.seconds;
    json["wallSeconds"] = report.wallSeconds;
    if (report.peakDb) json["peakDb"] = *report.peakDb;
    json["eventCount"] = report.eventCount;
    json["outputPath"] = report.outputPath;
}

// The result refers into `json` and is valid only as long as that is. `find` is used because
// indexing a const object with an absent key is not allowed.
template <typename Json>
const Json& requiredKey(const Json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) throw std::invalid_argument(std::string("The render report has no \"") + key + "\" key.");
    return *found;
}

[[noreturn]] void wrongKind(const char* key, const char* expected) {
    throw std::invalid_argument(std::string("The render report's \"") + key + "\" must be " + expected + ".");
}

template <typename Json>
std::string readText(const Json& json, const char* key) {
    const Json& value = requiredKey(json, key);
    if (!value.is_string()) wrongKind(key, "a string");
    return value.template get<std::string>();
}

// Takes the value rather than looking up the key, so the optional "peakDb" can share it. Whole
// numbers pass too: 60 reads as 60.0.
template <typename Json>
double readNumber(const Json& value, const char* key) {
    if (!value.is_number()) wrongKind(key, "a number");
    return value.template get<double>();
}

template <typename Json>
void readReport(const Json& json, OfflineRenderReport& report) {
    if (!json.is_object()) throw std::invalid_argument("The render report must be a JSON object.");
    // Filled separately and moved out at the end, so a throw midway leaves the caller's report
    // unchanged.
    OfflineRenderReport result;
    result.plugin = readText(json, "plugin");
    result.seconds = readNumber(requiredKey(json, "seconds"), "seconds");
    result.wallSeconds = readNumber(requiredKey(json, "wallSeconds"), "wallSeconds");
    if (const auto peak = json.find("peakDb"); peak != json.end() && !peak->is_null()) {
        result.peakDb = readNumber(*peak, "peakDb");
    }
    const Json& eventCount = requiredKey(json, "eventCount");
    // The library's integer test is also true for unsigned values, so these are excluded here and
    // range-checked below before the cast. 9223372036854775808 is refused, and so is 12.0, which
    // is a floating-point value.
    if (eventCount.is_number_integer() && !eventCount.is_number_unsigned()) {
        result.eventCount = eventCount.template get<int64_t>();
    } else if (eventCount.is_number_unsigned() &&
               eventCount.template get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        result.eventCount = static_cast<int64_t>(eventCount.template get<uint64_t>());
    } else {
        wrongKind("eventCount", "an integer within the signed 64-bit range");
    }
    result.outputPath = readText(json, "outputPath");
    report = std::move(result);
}

}  // namespace

void to_json(nlohmann::json& json, const OfflineRenderReport& report) {
    writeReport(json, report);
}
void to_json(nlohmann::ordered_json& json, const OfflineRenderReport& report) {
    writeReport(json, report);
}
void from_json(const nlohmann::json& json, OfflineRenderReport& report) {
    readReport(json, report);
}
void from_json(const nlohmann::ordered_json& json, OfflineRenderReport& report) {
    readReport(json, report);
}

nlohmann::json renderedEvent(const OfflineRenderReport& report) {
    // Wrapping both branches of "peakDb" in `nlohmann::json` gives the conditional one common
    // type.
    return nlohmann::json{
        {"event", "rendered"},
        {"seconds", report.seconds},
        {"peakDb", report.peakDb ? nlohmann::json(*report.peakDb) : nlohmann::json(nullptr)},
        {"wallSeconds", report.wallSeconds},
        {"eventCount", report.eventCount},
        {"plugin", report.plugin},
        {"outputPath", report.outputPath},
    };
}

double offlineRenderWallLimit(double durationSeconds) noexcept {
    // 100 s of music gets 260 s; up to 30 s the result stays at 120.
    const double limit = 2 * durationSeconds + 60;
    return limit > 120 ? limit : 120;  // NaN fails the comparison and gets the floor
}

float linearGain(double gainDb) noexcept {
    // Computed in double and narrowed last: 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1.
    return static_cast<float>(std::pow(10.0, gainDb / 20.0));
}

namespace {
std::string shortNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
}  // namespace

std::optional<std::string> renderOptionsError(const OfflineRenderOptions& options) {
    // Checked first, so a bad gain is the error reported even when the rate is bad as well.
    if (!std::isfinite(linearGain(options.gainDb))) {
        return "Gain of " + shortNumber(options.gainDb) +
               " dB is out of range: the linear gain must be a finite number";
    }
    if (options.sampleRate) {
        const double rate = *options.sampleRate;
        // Each encoder's range lies inside the general one, and its message names the format.
        if (options.outputFormat != AudioFileFormat::wav) return audioFileRateError(options.outputFormat, rate);
        // Written as a negated range test so that NaN, which fails both comparisons, is rejected.
        if (!(rate >= minimumRenderSampleRate && rate <= maximumRenderSampleRate)) {
            return "Sample rate " + shortNumber(rate) + " Hz is out of range: the WAV writer takes " +
                   shortNumber(minimumRenderSampleRate) + " to " + shortNumber(maximumRenderSampleRate) + " Hz";
        }
    }
    return std::nullopt;
}

std::string nonFiniteSamplesLine(uint64_t count) {
    return "Wrote " + std::to_string(count) + " non-finite samples (NaN or infinity) from the instrument as silence\n";
}

std::optional<double> peakDecibels(float linearPeak) noexcept {
    // Zero has to be caught here because its logarithm is minus infinity.
    if (!std::isfinite(linearPeak) || !(linearPeak > 0)) return std::nullopt;
    // A peak of 1 gives 0 dB, 0.5 about -6.02 and 2 about 6.02.
    const double decibels = 20 * std::log10(static_cast<double>(linearPeak));
    if (!std::isfinite(decibels)) return std::nullopt;
    return decibels;
}

}  // namespace quillora
