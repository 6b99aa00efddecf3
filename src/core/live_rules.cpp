#include "core/live_rules.hpp"

#include <cmath>

namespace quillora {

double clampedVolumePercent(double percent) noexcept {
    if (std::isnan(percent) || percent < 0) return 0;
    if (percent > 100) return 100;
    return percent;
}

float volumeGain(double clampedPercent) noexcept {
    const float g = static_cast<float>(clampedPercent / 100.0);
    return g * g;
}

bool isCancellingController(std::span<const uint8_t> bytes) noexcept {
    if (bytes.size() < 2) return false;
    if ((bytes[0] & 0xF0) != 0xB0) return false;
    return bytes[1] == 123 || bytes[1] == 120;
}

bool namesNoDevice(const std::optional<std::string>& name) {
    return !name || isBlankDeviceName(*name);
}

std::optional<uint32_t> findNamedOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                              const std::optional<std::string>& name) {
    if (namesNoDevice(name)) return std::nullopt;
    return matchOutputDevice(devices, *name);
}

}  // namespace quillora
