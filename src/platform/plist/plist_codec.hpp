// Conversion between `PlistValue` trees and property-list bytes (binary, XML and old-style text),
// over libplist and the text reader of core.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/plist_value.hpp"

namespace quillora {

/// Bytes that are no property list, or one this host cannot represent. `what()` is a one-sentence
/// description fit for the state quarantine log line.
class PlistDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A value tree that cannot be written as a property list (see `encodeBinaryPropertyList`).
class PlistEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Containers nested deeper than this are refused when decoding and encoding, so hostile input
/// cannot exhaust the stack.
inline constexpr int plistMaximumNestingDepth = 512;

/// The largest property list `decodePropertyList` reads (libplist takes 32-bit lengths). Readers of
/// files check a file's size against it before reading, so a huge file is refused without reading.
inline constexpr uint64_t plistMaximumBytes = UINT32_MAX;

/// The description `PlistDecodeError` carries for data larger than `plistMaximumBytes`.
inline constexpr const char* plistTooLargeDescription = "The data is too large to be a property list";

/// Decodes a binary (bplist00), XML (UTF-8, UTF-8 with a byte-order mark, or UTF-16) or old-style
/// text property list (see `parseOldStylePropertyList`), detected from its first bytes.
/// Keyed-archiver UIDs are returned as the dictionary {"CF$UID": n}, which is how XML spells them.
/// Texts and keys that are not UTF-8 make the bytes no property list.
/// Raises `PlistDecodeError`; never crashes on malformed bytes.
/// Threads: any.
PlistValue decodePropertyList(std::span<const uint8_t> bytes);

/// Encodes as a binary property list (version 1.0). Raises `PlistEncodeError` for a text or key
/// with an embedded NUL character (libplist keeps texts NUL-terminated) or that is not UTF-8
/// (libplist would rewrite it), or nesting deeper than
/// `plistMaximumNestingDepth`. Threads: any.
std::vector<uint8_t> encodeBinaryPropertyList(const PlistValue& root);

}  // namespace quillora
