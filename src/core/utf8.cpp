/*
 * Converts between bytes and code points, with decodeUtf8Sequence as the single judge of what is
 * well formed. The validity check, the replacement and the prefix search each walk a text by the
 * length it returns and treat length 0 as one bad byte or as failure. That keeps the three in
 * agreement about where a sequence ends.
 */
#include "core/utf8.hpp"

namespace quillora {

Utf8Sequence decodeUtf8Sequence(std::string_view text) noexcept {
    if (text.empty()) return {};
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1};
    size_t length = 0;
    char32_t minimum = 0;
    char32_t point = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below
    // 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, point = lead & 0x07u;
    } else {
        return {};
    }
    if (text.size() < length) return {};
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) return {};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        point = (point << 6) | (next & 0x3Fu);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
    // the surrogate 0xD800.
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
    return {point, length};
}

bool isValidUtf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const size_t length = decodeUtf8Sequence(text).length;
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t length = decodeUtf8Sequence(bytes).length;
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Only one byte is dropped, so decoding resumes at the very next one: E2 82 41 becomes
            // two replacement characters and "A".
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

void appendUtf8(std::string& text, char32_t codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (codePoint >> 18));
        text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

size_t utf8PrefixLength(std::string_view text, size_t maximumBytes) noexcept {
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = decodeUtf8Sequence(text.substr(at)).length;
        const size_t step = length == 0 ? 1 : length;
        // With "a" followed by a three-byte sequence and a limit of 3, the second step would reach
        // 4, so the result is 1.
        if (at + step > maximumBytes) break;
        at += step;
    }
    return at;
}

}  // namespace quillora
