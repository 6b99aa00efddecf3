// A property-list value tree, independent of any property-list library: what an instrument's
// full state is made of, and what state files hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quillora {

struct PlistValue;
using PlistDictionary = std::map<std::string, PlistValue>;
using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<uint8_t>;

/// A date, as seconds since 2001-01-01T00:00:00Z (the property-list epoch).
struct PlistDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const PlistDate&) const = default;
};

/// One property-list value. Integers are signed 64-bit; reals are 64-bit floats.
struct PlistValue {
    using Storage = std::variant<bool, int64_t, double, std::string, PlistData, PlistDate, PlistArray, PlistDictionary>;
    Storage value;

    PlistValue() : value(false) {}
    template <typename T>
    requires std::is_constructible_v<Storage, T&&> &&(!std::is_same_v<std::decay_t<T>, PlistValue>)PlistValue(T&& v)
        : value(std::forward<T>(v)) {}
    PlistValue(const char* text) : value(std::string(text)) {}
    PlistValue(int v) : value(static_cast<int64_t>(v)) {}

    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T& as() const {
        return std::get<T>(value);
    }
    template <typename T>
    const T* getIf() const noexcept {
        return std::get_if<T>(&value);
    }

    bool operator==(const PlistValue&) const = default;
};

}  // namespace quillora
