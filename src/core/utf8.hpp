// UTF-8: the one decoder and encoder every module uses, with the replacement and prefix rules
// built on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

/// The sequence at the start of a text: its code point and its length in bytes. `length` is 0
/// when the text is empty or does not start with a well-formed sequence.
struct Utf8Sequence {
    char32_t codePoint = 0;
    size_t length = 0;
};

/// Decodes the sequence at the start of `text`. Well-formed means: no overlong form, no surrogate
/// (U+D800...U+DFFF), nothing past U+10FFFF, no sequence cut short by the end of the text or by a
/// byte that is not a continuation byte. Pure; any thread.
Utf8Sequence decodeUtf8Sequence(std::string_view text) noexcept;

/// Whether all of `text` is well-formed UTF-8. Pure; any thread.
bool isValidUtf8(std::string_view text) noexcept;

/// `bytes` with each byte that does not start a well-formed sequence replaced by U+FFFD. Pure;
/// any thread.
std::string replacingInvalidUtf8(std::string_view bytes);

/// Appends the UTF-8 form of `codePoint` (at most U+10FFFF) to `text`. Pure; any thread.
void appendUtf8(std::string& text, char32_t codePoint);

/// The length of the longest prefix of `text` of at most `maximumBytes` bytes that does not cut a
/// well-formed sequence in two (bytes that are not UTF-8 count one each). Pure; any thread.
size_t utf8PrefixLength(std::string_view text, size_t maximumBytes) noexcept;

}  // namespace quillora
