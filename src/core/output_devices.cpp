/*
 * Orders the list of output devices and finds a requested name in it. Text is decoded to code
 * points, changed there and encoded back, with invalid bytes carried along as placeholders.
 * normalizeDeviceName gives the key for loose matching, while foldedWide gives the text that
 * sorting collates. The list should be sorted before matchOutputDevice searches it, because the
 * first hit wins. resolveOutputDeviceID falls back to the default id when nothing is named or
 * found.
 */
#include "core/output_devices.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace quillora {
namespace {

/// Invalid UTF-8 bytes decode to U+DC80..U+DCFF (lone surrogates, which valid UTF-8 never holds)
/// and encode back to the same byte, so no text is lost.
constexpr char32_t invalidByteBase = 0xDC00;

std::u32string decodeUtf8(std::string_view text) {
    std::u32string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const Utf8Sequence sequence = decodeUtf8Sequence(text);
        if (sequence.length == 0) {
            // Consumes exactly one byte, so decoding resumes at the next one. A stray 0xE9 becomes
            // U+DCE9, and encodeUtf8 subtracts the base to get 0xE9 back.
            result.push_back(invalidByteBase + static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
        } else {
            result.push_back(sequence.codePoint);
            text.remove_prefix(sequence.length);
        }
    }
    return result;
}

std::string encodeUtf8(std::u32string_view points) {
    std::string result;
    result.reserve(points.size());
    for (const char32_t point : points) {
        if (point >= invalidByteBase + 0x80 && point <= invalidByteBase + 0xFF) {
            result.push_back(static_cast<char>(point - invalidByteBase));
        } else {
            appendUtf8(result, point);
        }
    }
    return result;
}

/// Unicode space separators and the tab: blanks within a line.
bool isHorizontalSpace(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

/// White space including line ends (Unicode White_Space).
bool isWhiteSpace(char32_t c) {
    return isHorizontalSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

/// Unicode simple lower-case mapping through the C.UTF-8 locale's wide ctype, which covers all of
/// Unicode regardless of the user's language (the classic locale maps ASCII only, the fallback
/// where C.UTF-8 is missing).
const std::ctype<wchar_t>& caseMapping() {
    // Built once, on first use. It must stay alive because the facet returned below is a reference
    // into it.
    static const std::locale locale = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

char32_t lowerCase(char32_t c) {
    static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide characters hold code points");
    // ASCII is mapped directly, so it does not depend on which locale could be loaded.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    // Placeholders for invalid bytes pass through untouched; a changed value could no longer be
    // encoded back to its byte.
    if (c >= invalidByteBase + 0x80 && c <= invalidByteBase + 0xFF) return c;
    return static_cast<char32_t>(caseMapping().tolower(static_cast<wchar_t>(c)));
}

// Folds case only. Unlike normalizeDeviceName it keeps white space and the suffix, so "Speakers"
// and "Speakers (Built-in)" still sort as different names.
std::wstring foldedWide(std::string_view name) {
    const std::u32string points = decodeUtf8(name);
    std::wstring result;
    result.reserve(points.size());
    for (const char32_t c : points) result.push_back(static_cast<wchar_t>(lowerCase(c)));
    return result;
}

}  // namespace

std::string normalizeDeviceName(std::string_view name) {
    std::u32string points = decodeUtf8(name);
    // A trailing "(Built-in)" with the white space on both sides of it.
    static constexpr std::u32string_view suffix = U"(Built-in)";
    size_t end = points.size();
    while (end > 0 && isWhiteSpace(points[end - 1])) --end;
    // Compared before lower-casing, so only this exact spelling is removed; "Speakers (built-in)"
    // keeps its ending.
    if (end >= suffix.size() && std::u32string_view(points).substr(end - suffix.size(), suffix.size()) == suffix) {
        size_t start = end - suffix.size();
        while (start > 0 && isWhiteSpace(points[start - 1])) --start;
        // Erases to the end of the text, including white space after the suffix. For "Speakers
        // (Built-in) " end is 19, start moves from 9 to 8, and "Speakers" is left.
        points.erase(start);
    }
    size_t first = 0;
    size_t last = points.size();
    while (first < last && isWhiteSpace(points[first])) ++first;
    while (last > first && isWhiteSpace(points[last - 1])) --last;
    std::u32string trimmed = points.substr(first, last - first);
    for (char32_t& c : trimmed) c = lowerCase(c);
    return encodeUtf8(trimmed);
}

bool isBlankDeviceName(std::string_view name) {
    const std::u32string points = decodeUtf8(name);
    // An empty name counts as blank, since all_of is true for an empty range. A name containing a
    // line end does not.
    return std::all_of(points.begin(), points.end(), isHorizontalSpace);
}

int compareDeviceNames(std::string_view left, std::string_view right, const std::locale& collationLocale) {
    // Names that differ only in case fold to the same text and compare as 0, which leaves their
    // order to the stable sort.
    const std::wstring a = foldedWide(left);
    const std::wstring b = foldedWide(right);
    return std::use_facet<std::collate<wchar_t>>(collationLocale)
        .compare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
}

void sortOutputDevices(std::vector<AudioOutputDevice>& devices, const std::locale& collationLocale) {
    std::stable_sort(devices.begin(), devices.end(), [&](const AudioOutputDevice& a, const AudioOutputDevice& b) {
        // Two entries with the same flag fall through to the name comparison, which keeps the
        // ordering consistent even if several are marked default.
        if (a.isDefault != b.isDefault) return a.isDefault;
        return compareDeviceNames(a.name, b.name, collationLocale) < 0;
    });
}

std::optional<uint32_t> matchOutputDevice(const std::vector<AudioOutputDevice>& sortedDevices, std::string_view name) {
    for (const AudioOutputDevice& device : sortedDevices) {
        // The whole list is tried for an exact name or uid before any loose match. With "speakers"
        // listed ahead of "Speakers", asking for "Speakers" gets the second.
        if (device.name == name || device.uid == name) return device.id;
    }
    const std::string wanted = normalizeDeviceName(name);
    for (const AudioOutputDevice& device : sortedDevices) {
        // Only names are compared loosely; a uid has to match exactly in the first pass.
        if (normalizeDeviceName(device.name) == wanted) return device.id;
    }
    return std::nullopt;
}

uint32_t resolveOutputDeviceID(const std::optional<std::string>& name,
                               const std::function<std::vector<AudioOutputDevice>()>& enumerate,
                               const std::function<uint32_t()>& defaultDeviceID) {
    // The devices are enumerated only when a name has to be looked up.
    if (!name || isBlankDeviceName(*name)) return defaultDeviceID();
    // The enumerated list is searched in the order it arrives, so enumerate decides which of two
    // equally named devices wins.
    if (const auto match = matchOutputDevice(enumerate(), *name)) return *match;
    return defaultDeviceID();
}

}  // namespace quillora
