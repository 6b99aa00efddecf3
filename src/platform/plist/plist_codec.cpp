#include "platform/plist/plist_codec.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "core/plist_text.hpp"
#include "core/utf8.hpp"

namespace quillora {

namespace {

struct NodeFree {
    void operator()(void* node) const noexcept { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct MallocFree {
    void operator()(void* p) const noexcept { std::free(p); }
};

// The key the keyed archiver uses to spell a UID in XML.
constexpr const char* uidKey = "CF$UID";

// libplist 2.2 parses nested containers recursively and expands every reference of a binary
// property list into a fresh copy, so deep nesting overflows the stack and shared references
// ("billion laughs") exhaust memory. The checks below bound both before libplist sees the bytes.

/// Expanded value count allowed beyond the number of references in the file.
constexpr uint64_t maximumExpandedValues = 1'000'000;

[[noreturn]] void damagedBinary() {
    throw PlistDecodeError("The data is a damaged binary property list");
}

uint64_t readBigEndian(std::span<const uint8_t> bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

/// Walks the object graph of a bplist00 file without recursion: references in range, no cycles,
/// nesting within `plistMaximumNestingDepth`, and an expanded size that stays near the file's own.
void checkBinaryStructure(std::span<const uint8_t> bytes) {
    constexpr size_t headerSize = 8;
    constexpr size_t trailerSize = 32;
    if (bytes.size() < headerSize + trailerSize) damagedBinary();
    const size_t trailer = bytes.size() - trailerSize;
    const size_t offsetSize = bytes[trailer + 6];
    const size_t refSize = bytes[trailer + 7];
    const uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
    const uint64_t topObject = readBigEndian(bytes, trailer + 16, 8);
    const uint64_t tableOffset = readBigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) damagedBinary();
    if (objectCount == 0 || topObject >= objectCount) damagedBinary();
    if (tableOffset < headerSize || tableOffset > trailer) damagedBinary();
    if (objectCount > (trailer - tableOffset) / offsetSize) damagedBinary();

    auto objectStart = [&](uint64_t index) -> size_t {
        if (index >= objectCount) damagedBinary();
        const uint64_t offset = readBigEndian(bytes, static_cast<size_t>(tableOffset + index * offsetSize), offsetSize);
        if (offset < headerSize || offset >= tableOffset) damagedBinary();
        return static_cast<size_t>(offset);
    };
    // The element count of the object whose marker is at `at`; `at` moves past the count.
    auto readCount = [&](size_t& at) -> uint64_t {
        uint64_t count = bytes[at++] & 0x0F;
        if (count != 0x0F) return count;
        if (at >= tableOffset || (bytes[at] >> 4) != 0x1) damagedBinary();
        const size_t width = size_t{1} << (bytes[at] & 0x0F);
        ++at;
        if (width > 8 || width > tableOffset - at) damagedBinary();
        count = readBigEndian(bytes, at, width);
        at += width;
        return count;
    };
    // libplist asserts (aborts) when a dictionary key holds a NUL character, so such keys are
    // refused here. Keys that are no text at all are left to libplist, which rejects them.
    auto checkKey = [&](uint64_t index) {
        size_t at = objectStart(index);
        const uint8_t kind = bytes[at] >> 4;
        if (kind != 0x5 && kind != 0x6) return;
        const size_t unit = kind == 0x5 ? 1 : 2;
        const uint64_t length = readCount(at);
        if (length > (tableOffset - at) / unit) damagedBinary();
        for (uint64_t i = 0; i < length; ++i) {
            const size_t u = at + static_cast<size_t>(i) * unit;
            if (bytes[u] == 0 && (unit == 1 || bytes[u + 1] == 0)) {
                throw PlistDecodeError("The property list has a dictionary key with a NUL character");
            }
        }
    };

    // The references held by object `index`: [first, first + count * refSize), or none for a scalar.
    struct Children {
        size_t first = 0;
        uint64_t count = 0;
    };
    auto childrenOf = [&](uint64_t index) {
        size_t at = objectStart(index);
        const uint8_t kind = bytes[at] >> 4;
        const bool isContainer = kind == 0xA || kind == 0xC || kind == 0xD;
        if (!isContainer) return Children{};
        const uint64_t count = readCount(at);
        const uint64_t references = kind == 0xD ? 2 : 1;
        if (count > (tableOffset - at) / refSize / references) damagedBinary();
        if (kind == 0xD) {
            for (uint64_t k = 0; k < count; ++k) {
                checkKey(readBigEndian(bytes, static_cast<size_t>(at + k * refSize), refSize));
            }
        }
        return Children{at, count * references};
    };

    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> mark(static_cast<size_t>(objectCount), unseen);
    std::vector<uint32_t> height(static_cast<size_t>(objectCount), 0);
    std::vector<uint64_t> expanded(static_cast<size_t>(objectCount), 0);
    uint64_t allowedValues = maximumExpandedValues;

    struct Frame {
        uint64_t index;
        Children children;
        uint64_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({topObject, childrenOf(topObject)});
    mark[static_cast<size_t>(topObject)] = open;
    allowedValues += stack.back().children.count;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.children.count) {
            const uint64_t child =
                readBigEndian(bytes, static_cast<size_t>(frame.children.first + frame.next * refSize), refSize);
            ++frame.next;
            if (child >= objectCount) damagedBinary();
            const auto c = static_cast<size_t>(child);
            if (mark[c] == open) damagedBinary();  // a container that holds itself
            if (mark[c] == unseen) {
                if (stack.size() > static_cast<size_t>(plistMaximumNestingDepth)) {
                    throw PlistDecodeError("The property list is nested too deeply");
                }
                mark[c] = open;
                Children grandchildren = childrenOf(child);
                allowedValues += grandchildren.count;
                stack.push_back({child, grandchildren});
            }
            continue;
        }
        // All children are done: fold them into this object's height and expanded size.
        const auto i = static_cast<size_t>(frame.index);
        uint32_t tallest = 0;
        uint64_t total = 1;
        for (uint64_t n = 0; n < frame.children.count; ++n) {
            const auto c = static_cast<size_t>(
                readBigEndian(bytes, static_cast<size_t>(frame.children.first + n * refSize), refSize));
            tallest = std::max(tallest, height[c]);
            total = std::min(total + expanded[c], allowedValues + 1);
        }
        height[i] = tallest + 1;
        expanded[i] = total;
        if (height[i] > static_cast<uint32_t>(plistMaximumNestingDepth) + 1) {
            throw PlistDecodeError("The property list is nested too deeply");
        }
        if (total > allowedValues) throw PlistDecodeError("The property list expands to too many values");
        mark[i] = done;
        stack.pop_back();
    }
}

/// Rejects XML whose elements nest deeper than the decoder allows (plus the plist element).
/// Comments, processing instructions, declarations and CDATA sections are skipped.
void checkXmlNesting(std::string_view text) {
    int depth = 0;
    size_t at = 0;
    auto skipPast = [&](std::string_view end) {
        const size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!") || rest.starts_with("</")) {
            if (rest.starts_with("</")) --depth;
            skipPast(">");
        } else {
            const size_t close = text.find('>', at);
            if (close == std::string_view::npos) return;  // unterminated: the parser rejects it
            if (text[close - 1] != '/' && ++depth > plistMaximumNestingDepth + 2) {
                throw PlistDecodeError("The property list is nested too deeply");
            }
            at = close + 1;
        }
    }
}

// libplist 2.2 keeps a date as a 64-bit float but exposes it only as whole seconds plus
// microseconds (losing the sign of dates between -1 and 0 and everything below a microsecond)
// and creates it only from 32-bit seconds. A one-object binary property list carries the exact
// value both ways.
constexpr size_t singleObjectPlistSize = 8 + 9 + 1 + 32;

Node dateNode(const PlistDate& date) {
    uint8_t bytes[singleObjectPlistSize] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33};
    uint64_t bits = 0;
    std::memcpy(&bits, &date.secondsSinceReferenceDate, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes[9 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    bytes[17] = 8;  // offset table: the date object starts right after the header
    uint8_t* trailer = bytes + 18;
    trailer[6] = 1;    // offset size
    trailer[7] = 1;    // reference size
    trailer[15] = 1;   // one object
    trailer[31] = 17;  // offset table position
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes), sizeof bytes, &node);
    if (node != nullptr && plist_get_node_type(node) != PLIST_DATE) {
        plist_free(node);
        node = nullptr;
    }
    return Node(node);
}

double dateSeconds(plist_t node) {
    Node copy(plist_copy(node));
    char* raw = nullptr;
    uint32_t length = 0;
    if (copy) plist_to_bin(copy.get(), &raw, &length);
    std::unique_ptr<char, void (*)(char*)> bytes(raw, plist_to_bin_free);
    const auto* b = reinterpret_cast<const uint8_t*>(raw);
    if (b == nullptr || length != singleObjectPlistSize || b[8] != 0x33) {
        throw PlistDecodeError("The property list has an unreadable date");
    }
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | b[9 + i];
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

PlistValue fromNode(plist_t node, int depth);

PlistArray arrayFromNode(plist_t node, int depth) {
    PlistArray array;
    const uint32_t count = plist_array_get_size(node);
    array.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (item == nullptr) throw PlistDecodeError("The property list has an array with a missing element");
        array.push_back(fromNode(item, depth + 1));
    }
    return array;
}

PlistDictionary dictionaryFromNode(plist_t node, int depth) {
    PlistDictionary dictionary;
    plist_dict_iter rawIter = nullptr;
    plist_dict_new_iter(node, &rawIter);
    std::unique_ptr<void, MallocFree> iter(rawIter);
    if (!iter) throw PlistDecodeError("The property list has an unreadable dictionary");
    for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter.get(), &rawKey, &item);
        std::unique_ptr<char, MallocFree> key(rawKey);
        if (item == nullptr) break;
        if (!key) throw PlistDecodeError("The property list has a dictionary key that is not text");
        if (!isValidUtf8(key.get())) throw PlistDecodeError("The property list has a dictionary key that is not UTF-8");
        dictionary.insert_or_assign(std::string(key.get()), fromNode(item, depth + 1));
    }
    return dictionary;
}

PlistValue fromNode(plist_t node, int depth) {
    if (depth > plistMaximumNestingDepth) throw PlistDecodeError("The property list is nested too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PlistValue(value != 0);
        }
        case PLIST_UINT: {
            // libplist keeps every integer as its unsigned 64-bit pattern; property-list integers
            // are signed, so the pattern is read back as two's complement.
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return PlistValue(static_cast<int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PlistValue(value);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr) return PlistValue(std::string());
            std::string value(text, static_cast<size_t>(length));
            if (!isValidUtf8(value)) throw PlistDecodeError("The property list has a text that is not UTF-8");
            return PlistValue(std::move(value));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            if (bytes == nullptr || length == 0) return PlistValue(PlistData());
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
            return PlistValue(PlistData(begin, begin + length));
        }
        case PLIST_DATE:
            return PlistValue(PlistDate{dateSeconds(node)});
        case PLIST_ARRAY:
            return PlistValue(arrayFromNode(node, depth));
        case PLIST_DICT:
            return PlistValue(dictionaryFromNode(node, depth));
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return PlistValue(PlistDictionary{{uidKey, PlistValue(static_cast<int64_t>(value))}});
        }
        case PLIST_NONE:
            break;
    }
    throw PlistDecodeError("The property list holds a value of an unknown type");
}

void checkText(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        throw PlistEncodeError(std::string("A property-list ") + what + " contains a NUL character");
    }
    if (!isValidUtf8(text)) throw PlistEncodeError(std::string("A property-list ") + what + " is not UTF-8");
}

Node toNode(const PlistValue& value, int depth);

Node toNode(const PlistValue& value, int depth) {
    if (depth > plistMaximumNestingDepth) throw PlistEncodeError("The property list is nested too deeply");
    struct Visitor {
        int depth;
        Node operator()(bool v) const { return Node(plist_new_bool(v ? 1 : 0)); }
        Node operator()(int64_t v) const { return Node(plist_new_uint(static_cast<uint64_t>(v))); }
        Node operator()(double v) const { return Node(plist_new_real(v)); }
        Node operator()(const std::string& v) const {
            checkText(v, "text");
            return Node(plist_new_string(v.c_str()));
        }
        Node operator()(const PlistData& v) const {
            static const char empty = 0;
            const char* bytes = v.empty() ? &empty : reinterpret_cast<const char*>(v.data());
            return Node(plist_new_data(bytes, v.size()));
        }
        Node operator()(const PlistDate& v) const { return dateNode(v); }
        Node operator()(const PlistArray& v) const {
            Node array(plist_new_array());
            for (const PlistValue& element : v) {
                Node child = toNode(element, depth + 1);
                plist_array_append_item(array.get(), child.release());
            }
            return array;
        }
        Node operator()(const PlistDictionary& v) const {
            Node dictionary(plist_new_dict());
            for (const auto& [key, element] : v) {
                checkText(key, "dictionary key");
                Node child = toNode(element, depth + 1);
                plist_dict_set_item(dictionary.get(), key.c_str(), child.release());
            }
            return dictionary;
        }
    };
    Node node = std::visit(Visitor{depth}, value.value);
    if (!node) throw PlistEncodeError("Could not build the property list (out of memory)");
    return node;
}

}  // namespace

PlistValue decodePropertyList(std::span<const uint8_t> bytes) {
    if (bytes.empty()) throw PlistDecodeError("The data is empty, so it is not a property list");
    if (bytes.size() > plistMaximumBytes) throw PlistDecodeError(plistTooLargeDescription);
    const auto length = static_cast<uint32_t>(bytes.size());
    // Anything that starts like a binary property list is read as one (and refused when damaged),
    // never as old-style text.
    const bool binary =
        plist_is_binary(reinterpret_cast<const char*>(bytes.data()), length) != 0 ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).starts_with("bplist");
    plist_t raw = nullptr;
    if (binary) {
        checkBinaryStructure(bytes);
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), length, &raw);
    } else {
        // Text: XML in UTF-8, with a byte-order mark or in UTF-16, or the old-style form. The XML
        // reader gets a NUL-terminated UTF-8 copy so that no scan can run past the end.
        std::string text;
        try {
            text = propertyListTextAsUtf8(bytes);
            if (!isXmlPropertyListText(text)) return parseOldStylePropertyList(text, plistMaximumNestingDepth);
        } catch (const PlistTextError& error) {
            throw PlistDecodeError(error.what());
        }
        if (text.size() > plistMaximumBytes) throw PlistDecodeError(plistTooLargeDescription);
        checkXmlNesting(text);
        plist_from_xml(text.c_str(), static_cast<uint32_t>(text.size()), &raw);
    }
    Node root(raw);
    if (!root) {
        throw PlistDecodeError(binary ? "The data is a damaged binary property list"
                                      : "The data is not a property list (neither binary nor XML)");
    }
    return fromNode(root.get(), 0);
}

std::vector<uint8_t> encodeBinaryPropertyList(const PlistValue& root) {
    Node node = toNode(root, 0);
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(node.get(), &raw, &length);
    if (raw == nullptr) throw PlistEncodeError("Could not write the binary property list");
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw), reinterpret_cast<const uint8_t*>(raw) + length);
    plist_to_bin_free(raw);
    return bytes;
}

}  // namespace quillora
