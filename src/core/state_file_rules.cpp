/*
 * Pulls the plugin text and numeric port values out of a state dictionary, treating missing or
 * mistyped entries as absent, and separately judges by name and age whether a file is a stale
 * temporary of a target.
 */
#include "core/state_file_rules.hpp"

namespace quillora {

std::optional<std::string> fullStatePlugin(const PlistDictionary& state) {
    const auto plugin = state.find("plugin");
    if (plugin == state.end()) return std::nullopt;
    if (const auto* text = plugin->second.getIf<std::string>()) return *text;
    return std::nullopt;
}

// A missing or non-dictionary "ports" gives an empty list, just as an empty dictionary does.
std::vector<std::pair<std::string, double>> fullStatePortValues(const PlistDictionary& state) {
    std::vector<std::pair<std::string, double>> values;
    const auto ports = state.find("ports");
    if (ports == state.end()) return values;
    const auto* dictionary = ports->second.getIf<PlistDictionary>();
    if (dictionary == nullptr) return values;
    for (const auto& [symbol, value] : *dictionary) {
        if (const auto* real = value.getIf<double>()) {
            values.emplace_back(symbol, *real);
        } else if (const auto* integer = value.getIf<int64_t>()) {
            // Integers beyond 2^53 in magnitude may be rounded here.
            values.emplace_back(symbol, static_cast<double>(*integer));
        }
    }
    return values;
}

bool isTemporaryFileNameOf(std::string_view entry, std::string_view target) noexcept {
    constexpr std::string_view marker = ".tmp-";
    constexpr size_t suffixLength = 10;
    // Checking the exact length first keeps the substr offsets below in range; an out-of-range one
    // would throw and, under noexcept, terminate. Target "a.plist" needs 1 + 7 + 5 + 10 = 23
    // characters, as in ".a.plist.tmp-Ab3dE6gH9k".
    if (target.empty() || entry.size() != 1 + target.size() + marker.size() + suffixLength) return false;
    if (entry[0] != '.' || entry.substr(1, target.size()) != target) return false;
    if (entry.substr(1 + target.size(), marker.size()) != marker) return false;
    for (char c : entry.substr(entry.size() - suffixLength)) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric) return false;
    }
    return true;
}

bool isStaleTemporaryFile(std::string_view entry, std::string_view target, double ageSeconds) noexcept {
    // An age exactly at the limit is stale; a NaN age is not.
    return isTemporaryFileNameOf(entry, target) && ageSeconds >= staleTemporaryFileSeconds;
}

}  // namespace quillora
