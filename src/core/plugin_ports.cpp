/*
 * Judges whether a saved control value fits a port and words the outcome as a log line, and
 * separately chooses how a plug-in's outputs feed a stereo pair. A value is checked first, and the
 * verdict then goes to the describing function with the same value and bounds. The functions keep
 * no state between calls.
 */
#include "core/plugin_ports.hpp"

#include <cmath>
#include <limits>
#include <sstream>

namespace quillora {

ControlValueVerdict checkControlValue(double saved, float minimum, float maximum) noexcept {
    using Kind = ControlValueVerdict::Kind;
    // Must come first: NaN fails every comparison below and would be accepted, and an infinity
    // would be clamped to a bound.
    if (!std::isfinite(saved)) return {Kind::skip, 0};
    // A NaN bound means no limit on that side. With a range of 0 to 1, a saved 1.5 becomes 1.
    if (!std::isnan(minimum) && saved < minimum) return {Kind::clamp, minimum};
    if (!std::isnan(maximum) && saved > maximum) return {Kind::clamp, maximum};
    // An unbounded port still takes only what a float can hold.
    if (std::abs(saved) > static_cast<double>(std::numeric_limits<float>::max())) return {Kind::skip, 0};
    // The check above keeps this conversion in range; beyond it the cast is undefined.
    return {Kind::accept, static_cast<float>(saved)};
}

std::string describeControlValueVerdict(const ControlValueVerdict& verdict, const std::string& symbol, double saved,
                                        float minimum, float maximum) {
    if (verdict.kind == ControlValueVerdict::Kind::accept) return {};
    std::ostringstream line;
    // Nine significant digits are enough to tell any two floats apart.
    line.precision(9);
    line << "Plug-in state: port " << symbol << ": saved value " << saved;
    if (verdict.kind == ControlValueVerdict::Kind::skip) {
        line << " is not a usable number; the port keeps its value";
    } else {
        line << " is outside the port's range " << minimum << " to " << maximum << "; using " << verdict.value;
    }
    line << '\n';
    return line.str();
}

namespace {
constexpr float centreGain = 0.70710678f;  // 1/sqrt(2), -3 dB
}  // namespace

// Tries the main group's pair, then a pair among ungrouped outputs, then a mix by side. The mix is
// used only if some output declares a group or a side; otherwise the default layout is returned.
OutputLayout chooseOutputLayout(const std::vector<AudioOutputDescription>& outputs, const std::string& mainGroup) {
    using Side = AudioOutputDescription::Side;
    auto pairIn = [&](const std::string& group) -> std::optional<OutputLayout> {
        std::optional<size_t> left, right;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].group != group) continue;
            // The first output of each side wins, and the two need not be adjacent or in order:
            // right, left gives left = 1, right = 0.
            if (outputs[i].side == Side::left && !left) left = i;
            if (outputs[i].side == Side::right && !right) right = i;
        }
        if (!left || !right) return std::nullopt;
        OutputLayout layout;
        layout.kind = OutputLayout::Kind::mainPair;
        layout.left = *left;
        layout.right = *right;
        return layout;
    };
    // An empty main group would only repeat the ungrouped search below.
    if (!mainGroup.empty()) {
        if (auto layout = pairIn(mainGroup)) return *layout;
    }
    if (auto layout = pairIn(std::string())) return *layout;

    bool declared = false;
    for (const auto& output : outputs) declared = declared || !output.group.empty() || output.side != Side::unspecified;
    if (!declared) return OutputLayout{};

    OutputLayout layout;
    layout.kind = OutputLayout::Kind::designatedMix;
    // Adds one {left, right} gain pair per output in list order, so `gains[i]` belongs to
    // `outputs[i]`.
    for (const auto& output : outputs) {
        switch (output.side) {
            case Side::left:
                layout.gains.push_back({1.0f, 0.0f});
                break;
            case Side::right:
                layout.gains.push_back({0.0f, 1.0f});
                break;
            case Side::unspecified:
                // Panned to the centre at equal power: a mono output keeps its power in the mix.
                layout.gains.push_back({centreGain, centreGain});
                break;
        }
    }
    return layout;
}

}  // namespace quillora
