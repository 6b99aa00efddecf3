/*
 * Turns the argument vector into a command word and options, and converts option text to numbers
 * on request. One pass in the constructor fills two stores: a map, where a repeated option keeps
 * its last value, and a list, where each occurrence stays in order. Single lookups read the map
 * and repeatable ones the list. Number parsing waits until a caller asks, so malformed text gives
 * a default or nothing instead of an error here.
 */
#include "frontend/arguments.hpp"

#include <locale.h>

#include <clocale>
#include <cstdlib>

namespace quillora {

const std::string_view usageText =
    "quillora-piano-host\n"
    "\n"
    "  list\n"
    "  serve --plugin <vsl|pianoteq> --state <state.plist> [--output <name>] [--volume 70]\n"
    "  render --plugin <vsl|pianoteq> --midi <piece.mid> --out <audio.wav>\n"
    "         [--state <state.plist>] [--tail 5] [--gain-db 0]\n"
    "  probe --plugin <vsl|pianoteq> [--state <state.plist>] [--out <probe.wav>]";

Arguments::Arguments(const std::vector<std::string>& argv) {
    if (argv.size() < 2) return;
    command_ = argv[1];
    size_t i = 2;
    while (i < argv.size()) {
        const std::string& word = argv[i];
        // The next word is taken even when it starts with "--": in "--state --tail 5", state
        // becomes "--tail" and 5 is skipped. An option in last place has no value and is skipped
        // too.
        if (word.starts_with("--") && i + 1 < argv.size()) {
            options_[word.substr(2)] = argv[i + 1];
            given_.emplace_back(word.substr(2), argv[i + 1]);
            i += 2;
        } else {
            i += 1;
        }
    }
}

Arguments::Arguments(int argc, const char* const* argv)
    : Arguments(std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0))) {}

std::optional<std::string> Arguments::value(std::string_view key) const {
    auto found = options_.find(std::string(key));
    if (found == options_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> Arguments::values(std::string_view key) const {
    std::vector<std::string> found;
    for (const auto& [name, text] : given_) {
        if (name == key) found.push_back(text);
    }
    return found;
}

double Arguments::doubleOption(std::string_view key, double defaultValue) const {
    return optionalDouble(key).value_or(defaultValue);
}

std::optional<double> Arguments::optionalDouble(std::string_view key) const {
    auto text = value(key);
    if (!text) return std::nullopt;
    return parseDecimal(*text);
}

std::optional<double> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod would silently skip leading whitespace, so it is refused first.
    switch (text.front()) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return std::nullopt;
        default:
            break;
    }
    // strtod needs a terminated string; an embedded NUL then simply fails full consumption.
    const std::string terminated(text);
    // Made once and kept for the life of the process; it keeps "." as the decimal point whatever
    // locale the process has set.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    const double parsed = strtod_l(terminated.c_str(), &end, cLocale);
    // "70" is consumed whole; "70%" stops at the percent sign and gives nothing. "nan" and "inf"
    // do pass, so a caller that cannot use them must test for them.
    if (end != terminated.c_str() + terminated.size()) return std::nullopt;
    return parsed;
}

}  // namespace quillora
