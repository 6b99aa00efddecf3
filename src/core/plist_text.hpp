// Property lists in text: the encodings an XML property list arrives in, and the old-style text
// form ( arrays ), { dictionaries = ...; }, "strings" and <hex data>, read without any library.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/plist_value.hpp"

namespace quillora {

/// Text that is no readable property list. `what()` is one sentence naming the place.
class PlistTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The bytes of a text property list as UTF-8: a UTF-8 byte-order mark is dropped; UTF-16 (big or
/// little endian, with a byte-order mark, or without one when the first character is ASCII) is
/// converted, and the XML declaration's encoding then says UTF-8. Other bytes pass unchanged.
/// Raises `PlistTextError` for UTF-16 of odd length or with an unpaired surrogate. Pure; any thread.
std::string propertyListTextAsUtf8(std::span<const uint8_t> bytes);

/// Whether UTF-8 text is an XML document (after white space it opens with "<?", "<!" or
/// "<plist"), as opposed to the old-style form. Pure; any thread.
bool isXmlPropertyListText(std::string_view text) noexcept;

/// Reads the old-style text form into a value tree. Every scalar is a string (the form has no
/// numbers); <hex> is data; ( a, b ) an array, trailing comma allowed; { key = value; } a
/// dictionary with string keys (a later duplicate key wins). Strings are quoted ("..." or '...',
/// with the escapes \\ \" \' \n \t \r \a \b \f \v, \ooo octal for a Latin-1 character and
/// \Uxxxx) or unquoted runs of
/// letters, digits and _$+/:.-. Comments // and /* */ count as white space. Containers nested
/// deeper than `maximumDepth` are refused, and so is text that is not UTF-8. Raises `PlistTextError` (with the line
/// number) for anything else, including text after the root value. Pure; any thread.
PlistValue parseOldStylePropertyList(std::string_view text, int maximumDepth = 512);

}  // namespace quillora
