// The reference piano's saved settings: sound, dynamics and sample-loading limits, with their ranges.
#pragma once

#include <algorithm>
#include <cmath>

#include "zone_layout.hpp"

namespace quillora::refpiano {

struct PianoSettings {
    /// Brightness: 0 dark, 0.5 neutral, 1 bright.
    float tone = 0.5f;
    /// How strongly velocity shapes the level: 0 flat, 1 very wide.
    float dynamics = 0.5f;
    /// Seconds a released note takes to fall by 60 dB.
    float releaseSeconds = 0.35f;
    /// Linear output gain.
    float volume = 1.0f;
    /// How many zones may be loaded; zones beyond this count never load.
    int maxLoadedZones = zoneCount;
    /// Zones loaded per second at most; 0 loads nothing.
    float loadZonesPerSecond = 100.0f;
};

inline constexpr float minimumReleaseSeconds = 0.02f;
inline constexpr float maximumReleaseSeconds = 10.0f;
inline constexpr float maximumVolume = 4.0f;
/// Loading speeds at or above this are not limited at all.
inline constexpr float unlimitedLoadZonesPerSecond = 1.0e6f;

/// Brings a value from outside into its range; NaN leaves the current value unchanged.
inline float clampSetting(double value, float current, float low, float high) {
    if (std::isnan(value)) return current;
    return static_cast<float>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

inline int clampZoneCount(double value, int current) {
    if (std::isnan(value)) return current;
    return static_cast<int>(std::clamp(value, 0.0, static_cast<double>(zoneCount)));
}

/// Level of a note of `velocity` (1..127) relative to full velocity under the dynamics setting.
inline float velocityLevel(int velocity, float dynamics) {
    const float exponent = 0.5f + 2.5f * std::clamp(dynamics, 0.0f, 1.0f);
    return std::pow(std::clamp(velocity, 1, 127) / 127.0f, exponent);
}

}  // namespace quillora::refpiano
