#include "platform/plist/plist_codec.hpp"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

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
            return PlistValue(std::string(text, static_cast<size_t>(length)));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            if (bytes == nullptr || length == 0) return PlistValue(PlistData());
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
            return PlistValue(PlistData(begin, begin + length));
        }
        case PLIST_DATE: {
            int32_t seconds = 0;
            int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return PlistValue(PlistDate{static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6});
        }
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
}

Node toNode(const PlistValue& value, int depth);

Node dateNode(const PlistDate& date) {
    const double total = date.secondsSinceReferenceDate;
    double whole = std::floor(total);
    double micro = std::round((total - whole) * 1e6);
    if (micro >= 1e6) {
        whole += 1;
        micro -= 1e6;
    }
    if (!std::isfinite(total) || whole < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        whole > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        throw PlistEncodeError("A property-list date is out of the representable range (years 1933 to 2069)");
    }
    return Node(plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(micro)));
}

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
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        throw PlistDecodeError("The data is too large to be a property list");
    }
    const auto length = static_cast<uint32_t>(bytes.size());
    const bool binary = plist_is_binary(reinterpret_cast<const char*>(bytes.data()), length) != 0;
    plist_t raw = nullptr;
    if (binary) {
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), length, &raw);
    } else {
        // The XML reader gets a NUL-terminated copy so that no scan can run past the end.
        const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        plist_from_xml(text.c_str(), length, &raw);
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

std::string encodeXmlPropertyList(const PlistValue& root) {
    Node node = toNode(root, 0);
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &raw, &length);
    if (raw == nullptr) throw PlistEncodeError("Could not write the XML property list");
    std::string text(raw, length);
    plist_to_xml_free(raw);
    return text;
}

}  // namespace quillora
