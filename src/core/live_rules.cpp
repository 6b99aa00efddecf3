#include "core/live_rules.hpp"

#include <algorithm>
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

namespace {

bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string normalizedDeviceName(const std::string& name) {
    static constexpr std::string_view suffix = "(Built-in)";
    std::string text = name;
    // Trailing blanks, the suffix, the blanks before it.
    size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1])) --end;
    if (end >= suffix.size() && std::string_view(text).substr(end - suffix.size(), suffix.size()) == suffix) {
        end -= suffix.size();
        while (end > 0 && isBlank(text[end - 1])) --end;
        text.resize(end);
    }
    size_t begin = 0;
    end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

bool isBlankDeviceName(const std::optional<std::string>& name) noexcept {
    if (!name) return true;
    return std::all_of(name->begin(), name->end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::optional<AudioOutputDevice> findNamedOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                                       const std::optional<std::string>& name) {
    if (isBlankDeviceName(name)) return std::nullopt;
    for (const auto& device : devices) {
        if (device.name == *name || device.uid == *name) return device;
    }
    const std::string wanted = normalizedDeviceName(*name);
    for (const auto& device : devices) {
        if (normalizedDeviceName(device.name) == wanted) return device;
    }
    return std::nullopt;
}

}  // namespace quillora
