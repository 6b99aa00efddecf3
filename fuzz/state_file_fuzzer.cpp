// Feeds arbitrary bytes to the state-file decoding (binary, XML in any of its encodings, old-style
// text) and then reads the full-state dictionary as the LV2 instrument does. Checks what the
// decoder promises for any input: its own errors only, and a decoded state survives being saved
// and read back unchanged.
// fuzz-build: src/platform/plist/plist_codec.cpp src/platform/plist/plugin_state.cpp
// fuzz-build: src/platform/plist/atomic_file.cpp src/platform/files/descriptor_io.cpp pkg:libplist-2.0
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/errors.hpp"
#include "core/plist_text.hpp"
#include "core/plugin_ports.hpp"
#include "core/state_file_rules.hpp"
#include "platform/plist/plist_codec.hpp"
#include "platform/plist/plugin_state.hpp"

namespace {

using namespace quillora;

/// Equality where NaN equals NaN (a saved real may be NaN).
bool same(const PlistValue& a, const PlistValue& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const auto* x = a.getIf<double>()) {
        const double y = b.as<double>();
        return (std::isnan(*x) && std::isnan(y)) || *x == y;
    }
    if (const auto* x = a.getIf<PlistDate>()) {
        const double s = x->secondsSinceReferenceDate, t = b.as<PlistDate>().secondsSinceReferenceDate;
        return (std::isnan(s) && std::isnan(t)) || s == t;
    }
    if (const auto* x = a.getIf<PlistArray>()) {
        const auto& y = b.as<PlistArray>();
        if (x->size() != y.size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i], y[i])) return false;
        return true;
    }
    if (const auto* x = a.getIf<PlistDictionary>()) {
        const auto& y = b.as<PlistDictionary>();
        if (x->size() != y.size()) return false;
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
            if (i->first != j->first || !same(i->second, j->second)) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The old-style reader on its own, whatever the bytes.
    try {
        parseOldStylePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const PlistTextError&) {
    }

    PlistDictionary state;
    try {
        state = decodePluginState({data, size}, "fuzz.plist");
    } catch (const PlistDecodeError& error) {
        if (std::string_view(error.what()).empty()) std::abort();
        return 0;
    } catch (const PianoHostError& error) {
        if (error.kind() != PianoHostError::Kind::invalidState) std::abort();
        return 0;
    }

    // The full-state shape, as the instrument reads it.
    (void)fullStatePlugin(state);
    for (const auto& [symbol, value] : fullStatePortValues(state)) {
        const ControlValueVerdict verdict = checkControlValue(value, 0.0f, 1.0f);
        if (verdict.kind != ControlValueVerdict::Kind::skip && !(verdict.value >= 0.0f && verdict.value <= 1.0f)) {
            std::abort();
        }
        (void)describeControlValueVerdict(verdict, symbol, value, 0.0f, 1.0f);
    }

    // Saved as a binary property list and read back, the state is unchanged.
    std::vector<uint8_t> saved;
    try {
        saved = encodeBinaryPropertyList(PlistValue(state));
    } catch (const PlistEncodeError&) {
        return 0;  // a text with a NUL character, which the writer refuses by design
    }
    if (!same(decodePropertyList(saved), PlistValue(state))) std::abort();
    return 0;
}
