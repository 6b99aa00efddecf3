/*
 * Carries a plug-in's state between the raw bytes it stores and readable dictionary entries, and
 * supplies the path callbacks for files that belong to that state. On saving, a store callback
 * turns key and type numbers into URIs and `valueOf` turns the bytes into a value. On restoring,
 * `bytesOf` rebuilds the bytes and a table keyed by URID answers the plug-in's retrieve calls.
 * Both directions use the shared `UridMap`, and the dictionary holds URIs because a URID means
 * nothing outside the process that mapped it.
 */
#include "platform/lv2/lv2_state.hpp"

#include <lv2/atom/atom.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "core/plist_text.hpp"
#include "core/utf8.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Uses `malloc` because the plug-in gives the string back through `free_path`, which calls
// `std::free`. The result is null when memory runs out.
char* duplicate(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool isTextType(std::string_view type) {
    return type == LV2_ATOM__String || type == LV2_ATOM__Path || type == LV2_ATOM__URI;
}

/// One property's bytes as a readable value.
PlistValue valueOf(std::string_view type, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (isTextType(type)) {
        // Drops the trailing zero bytes, so the four bytes "ab", 0, 0 become "ab"; `bytesOf` puts
        // a single terminator back, giving three bytes on restore.
        size_t length = size;
        while (length > 0 && bytes[length - 1] == 0) --length;
        std::string text(reinterpret_cast<const char*>(bytes), length);
        // A text that is not UTF-8 (a path in another encoding, say) cannot be a property-list
        // text; as data it keeps every byte.
        if (isValidUtf8(text) && text.find('\0') == std::string::npos) return text;
        return PlistData(bytes, bytes + size);
    }
    // Saved as the URI behind the number. A number the map does not know falls through to the raw
    // bytes at the end.
    if (type == LV2_ATOM__URID && size == sizeof(LV2_URID)) {
        LV2_URID urid;
        std::memcpy(&urid, data, sizeof urid);
        if (const char* uri = UridMap::shared().unmap(urid)) return std::string(uri);
    }
    // Each numeric case also requires the exact size, so a value of unexpected length is kept as
    // data and not misread. The bytes are copied out because `data` may not be aligned for the
    // number.
    if ((type == LV2_ATOM__Int || type == LV2_ATOM__Bool) && size == sizeof(int32_t)) {
        int32_t number;
        std::memcpy(&number, data, sizeof number);
        if (type == LV2_ATOM__Bool) return number != 0;
        return static_cast<int64_t>(number);
    }
    if (type == LV2_ATOM__Long && size == sizeof(int64_t)) {
        int64_t number;
        std::memcpy(&number, data, sizeof number);
        return number;
    }
    if (type == LV2_ATOM__Float && size == sizeof(float)) {
        float number;
        std::memcpy(&number, data, sizeof number);
        return static_cast<double>(number);
    }
    if (type == LV2_ATOM__Double && size == sizeof(double)) {
        double number;
        std::memcpy(&number, data, sizeof number);
        return number;
    }
    return PlistData(bytes, bytes + size);
}

template <typename T>
std::vector<uint8_t> bytesOf(T value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

/// The bytes a value stands for, or absent when value and type do not fit together.
std::optional<std::vector<uint8_t>> bytesOf(std::string_view type, const PlistValue& value) {
    // Text gets its terminator back, so "abc" becomes four bytes; for a URID the URI is mapped
    // again, which may give another number than the one saved.
    if (const auto* text = value.getIf<std::string>()) {
        if (isTextType(type)) {
            std::vector<uint8_t> bytes(text->begin(), text->end());
            bytes.push_back(0);
            return bytes;
        }
        if (type == LV2_ATOM__URID) return bytesOf(UridMap::shared().map(*text));
        return std::nullopt;
    }
    if (const auto* number = value.getIf<int64_t>()) {
        // The cast decides how many bytes `bytesOf` writes: 4 for an Int, 8 for a Long.
        if (type == LV2_ATOM__Int) return bytesOf(static_cast<int32_t>(*number));
        if (type == LV2_ATOM__Long) return bytesOf(*number);
        return std::nullopt;
    }
    if (const auto* flag = value.getIf<bool>()) {
        if (type == LV2_ATOM__Bool) return bytesOf(static_cast<int32_t>(*flag ? 1 : 0));
        return std::nullopt;
    }
    if (const auto* real = value.getIf<double>()) {
        if (type == LV2_ATOM__Float) return bytesOf(static_cast<float>(*real));
        if (type == LV2_ATOM__Double) return bytesOf(*real);
        return std::nullopt;
    }
    // Data is accepted for any type, since `valueOf` also falls back to it for types it does know,
    // such as text that is not UTF-8.
    if (const auto* data = value.getIf<PlistData>()) return *data;
    return std::nullopt;
}

// Owns the bytes of one property while the plug-in restores; the retrieve callback hands out
// pointers into them.
struct Retrieved {
    std::vector<uint8_t> bytes;
    LV2_URID type = 0;
    uint32_t flags = 0;
};

}  // namespace

// The callbacks are plain C function pointers and reach `root_` through a handle that holds
// `this`, so the object must stay at the same address while a plug-in can call them.
Lv2StatePaths::Lv2StatePaths(std::string makePathRoot) : root_(std::move(makePathRoot)) {
    mapPath_.handle = this;
    mapPath_.abstract_path = [](LV2_State_Map_Path_Handle, const char* absolutePath) -> char* {
        return duplicate(absolutePath);
    };
    mapPath_.absolute_path = [](LV2_State_Map_Path_Handle handle, const char* abstractPath) -> char* {
        const fs::path path(abstractPath);
        if (path.is_absolute()) return duplicate(abstractPath);
        return duplicate((fs::path(static_cast<Lv2StatePaths*>(handle)->root_) / path).string());
    };
    makePath_.handle = this;
    makePath_.path = [](LV2_State_Make_Path_Handle handle, const char* path) -> char* {
        // `relative_path` strips a leading root, so "/x/y.bin" lands in x/y.bin below `root_`;
        // joining an absolute path would replace `root_` altogether. Only the parent folders are
        // created, the file itself is left to the plug-in.
        const fs::path made = fs::path(static_cast<Lv2StatePaths*>(handle)->root_) / fs::path(path).relative_path();
        std::error_code ignored;  // the plug-in reports its own failure to create the file
        fs::create_directories(made.parent_path(), ignored);
        return duplicate(made.string());
    };
    freePath_.handle = this;
    freePath_.free_path = [](LV2_State_Free_Path_Handle, char* path) { std::free(path); };
}

std::string Lv2StatePaths::defaultRoot(const std::string& pluginUri) {
    fs::path base;
    // A relative XDG_CACHE_HOME is ignored, then HOME is tried, then the temporary directory.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && fs::path(cache).is_absolute()) {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = fs::path(home) / ".cache";
    } else {
        std::error_code error;
        base = fs::temp_directory_path(error);
        if (error) base = "/tmp";
    }
    std::string name;
    // For example, "urn:demo:amp#1" becomes "urn_demo_amp_1". The cast is needed because `isalnum`
    // is undefined for negative characters.
    for (char c : pluginUri) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return (base / "quillora-piano-host" / "lv2" / name).string();
}

PlistDictionary saveStateProperties(const LV2_State_Interface& state, LV2_Handle instance,
                                    const LV2_Feature* const* features) {
    PlistDictionary properties;
    // Captures nothing, as a C callback must, and gets the dictionary through `handle`. A property
    // whose key or type has no URI is refused, and a second store under the same key replaces the
    // first.
    auto store = [](LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                    uint32_t flags) -> LV2_State_Status {
        auto& table = UridMap::shared();
        const char* keyUri = table.unmap(key);
        const char* typeUri = table.unmap(type);
        if (keyUri == nullptr || typeUri == nullptr) return LV2_STATE_ERR_UNKNOWN;
        PlistDictionary entry;
        entry["type"] = std::string(typeUri);
        entry["flags"] = static_cast<int64_t>(flags);
        entry["value"] = valueOf(typeUri, value, size);
        (*static_cast<PlistDictionary*>(handle))[keyUri] = std::move(entry);
        return LV2_STATE_SUCCESS;
    };
    if (state.save != nullptr) {
        state.save(instance, store, &properties, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
    }
    return properties;
}

void restoreStateProperties(const LV2_State_Interface& state, LV2_Handle instance, const PlistDictionary& properties,
                            const LV2_Feature* const* features) {
    if (state.restore == nullptr) return;
    auto& table = UridMap::shared();
    std::map<LV2_URID, Retrieved> retrievable;
    for (const auto& [key, entryValue] : properties) {
        const auto* entry = entryValue.getIf<PlistDictionary>();
        if (entry == nullptr) continue;
        const auto type = entry->find("type");
        const auto value = entry->find("value");
        if (type == entry->end() || value == entry->end() || !type->second.is<std::string>()) continue;
        const std::string& typeUri = type->second.as<std::string>();
        auto bytes = bytesOf(typeUri, value->second);
        if (!bytes) continue;
        // Entries without integer flags count as plain, portable data.
        uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        if (const auto flagsEntry = entry->find("flags"); flagsEntry != entry->end()) {
            if (const auto* number = flagsEntry->second.getIf<int64_t>()) flags = static_cast<uint32_t>(*number);
        }
        retrievable[table.map(key)] = Retrieved{std::move(*bytes), table.map(typeUri), flags};
    }
    // The pointer returned leads into `retrievable`, which outlives the `restore` call below. Null
    // tells the plug-in that the property is absent, and out-parameters it passes as null are
    // skipped.
    auto retrieve = [](LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                       uint32_t* flags) -> const void* {
        auto& values = *static_cast<std::map<LV2_URID, Retrieved>*>(handle);
        const auto found = values.find(key);
        if (found == values.end()) return nullptr;
        if (size != nullptr) *size = found->second.bytes.size();
        if (type != nullptr) *type = found->second.type;
        if (flags != nullptr) *flags = found->second.flags;
        return found->second.bytes.data();
    };
    state.restore(instance, retrieve, &retrievable, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
}

}  // namespace quillora
