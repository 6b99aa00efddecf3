// Geometry and value mapping of the reference piano's editor: pure functions of the window size, so
// that drawing, pointer handling and tests agree on where each control is.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::refpiano::ui {

inline constexpr int defaultWidth = 460;
inline constexpr int defaultHeight = 280;
inline constexpr int minimumWidth = 300;
inline constexpr int minimumHeight = 200;

inline constexpr double margin = 20;
inline constexpr double titleHeight = 36;
inline constexpr double labelWidth = 90;
inline constexpr double valueWidth = 70;
inline constexpr double progressHeight = 44;

/// The screen's dots per inch as the X resources give them (the "Xft.dpi" line of the resource
/// manager's string, as xrdb loads it); absent when not given or not a positive number.
inline std::optional<double> xftDpi(std::string_view resources) {
    constexpr std::string_view key = "Xft.dpi:";
    for (size_t start = 0; start < resources.size();) {
        size_t end = resources.find('\n', start);
        if (end == std::string_view::npos) end = resources.size();
        const std::string_view line = resources.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        const std::string value(line.substr(key.size()));
        char* parsed = nullptr;
        const double dpi = std::strtod(value.c_str(), &parsed);
        if (parsed == value.c_str() || !(dpi > 0) || !std::isfinite(dpi)) return std::nullopt;
        return dpi;
    }
    return std::nullopt;
}

/// How much the editor's layout, fonts and size are scaled at `dpi` (96 is 1): in quarter steps, so
/// that a screen that is near 96 dots per inch keeps the layout as designed, and 1 to 4.
inline double scaleForDpi(std::optional<double> dpi) {
    if (!dpi) return 1;
    return std::clamp(std::round(*dpi / 96.0 * 4) / 4, 1.0, 4.0);
}

/// The four sound settings, in the order they are drawn from top to bottom.
enum class Control { tone = 0, dynamics, release, volume };
inline constexpr int controlCount = 4;

struct ControlRange {
    const char* label;
    const char* property;  // the plug-in's patch property
    double minimum;
    double maximum;
    double defaultValue;
    bool logarithmic;
};

inline constexpr std::array<ControlRange, controlCount> controlRanges{{
    {"Tone", "urn:quillora:reference-piano#tone", 0.0, 1.0, 0.5, false},
    {"Dynamics", "urn:quillora:reference-piano#dynamics", 0.0, 1.0, 0.5, false},
    {"Release", "urn:quillora:reference-piano#release", 0.02, 10.0, 0.35, true},
    {"Volume", "urn:quillora:reference-piano#volume", 0.0, 4.0, 1.0, false},
}};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

/// The band of one control's row (label, track and value text).
inline Rect controlRow(Control control, int width, int height) {
    const double top = margin + titleHeight;
    const double rows = std::max(1.0, height - top - progressHeight - margin);
    const double rowHeight = rows / controlCount;
    return Rect{margin, top + rowHeight * static_cast<int>(control), std::max(1.0, width - 2 * margin), rowHeight};
}

/// The slider track of one control: the part of its row a click or drag sets the value in.
inline Rect controlTrack(Control control, int width, int height) {
    const Rect row = controlRow(control, width, height);
    const double x = row.x + labelWidth;
    const double trackWidth = std::max(10.0, row.width - labelWidth - valueWidth);
    const double trackHeight = std::min(18.0, row.height * 0.6);
    return Rect{x, row.y + (row.height - trackHeight) / 2, trackWidth, trackHeight};
}

/// The zone-loading progress bar at the bottom.
inline Rect progressBar(int width, int height) {
    return Rect{margin, height - margin - 18, std::max(10.0, width - 2 * margin), 18};
}

/// The control whose row holds the point, if any.
inline std::optional<Control> controlAt(double x, double y, int width, int height) {
    for (int i = 0; i < controlCount; ++i) {
        const auto control = static_cast<Control>(i);
        if (controlRow(control, width, height).contains(x, y)) return control;
    }
    return std::nullopt;
}

/// Position along the track, 0..1, of a value.
inline double positionOf(Control control, double value) {
    const ControlRange& r = controlRanges[static_cast<int>(control)];
    const double v = std::clamp(value, r.minimum, r.maximum);
    if (r.logarithmic) return std::log(v / r.minimum) / std::log(r.maximum / r.minimum);
    return (v - r.minimum) / (r.maximum - r.minimum);
}

/// The value at a position along the track (clamped to 0..1).
inline double valueAt(Control control, double position) {
    const ControlRange& r = controlRanges[static_cast<int>(control)];
    const double p = std::clamp(position, 0.0, 1.0);
    if (r.logarithmic) return r.minimum * std::pow(r.maximum / r.minimum, p);
    return r.minimum + p * (r.maximum - r.minimum);
}

/// The value as the editor shows it: tone and dynamics in percent, release in seconds, volume (a
/// linear gain) in decibels, "−∞ dB" for silence.
inline std::string valueText(Control control, double value) {
    char text[32];
    switch (control) {
        case Control::tone:
        case Control::dynamics:
            std::snprintf(text, sizeof text, "%.0f %%", value * 100);
            break;
        case Control::release:
            std::snprintf(text, sizeof text, "%.2f s", value);
            break;
        case Control::volume: {
            if (value <= 1e-5) return "\u2212\u221E dB";
            const double decibels = 20 * std::log10(value);
            const double shown = std::fabs(decibels) < 0.05 ? 0.0 : decibels;
            std::snprintf(text, sizeof text, "%s%.1f dB",
                          shown > 0   ? "+"
                          : shown < 0 ? "\u2212"
                                      : "",
                          std::fabs(shown));
            break;
        }
    }
    return text;
}

/// The value a pointer at x sets for a control (x in window coordinates).
inline double valueAtPointer(Control control, double x, int width, int height) {
    const Rect track = controlTrack(control, width, height);
    return valueAt(control, (x - track.x) / track.width);
}

}  // namespace quillora::refpiano::ui
