/*
 * Orders and looks up presets, vets the names of user presets and turns a name into a bundle
 * folder name. presetBundleName does no checking itself and relies on a name that presetNameError
 * has passed. The Instrument members here are the behaviour of an instrument that stores no
 * presets: both end by throwing.
 */
#include "core/presets.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "core/errors.hpp"
#include "core/instrument.hpp"
#include "core/utf8.hpp"

namespace quillora {

void sortPresets(std::vector<PresetDescription>& presets) {
    std::sort(presets.begin(), presets.end(), [](const PresetDescription& a, const PresetDescription& b) {
        // false sorts before true, which puts presets without a bank first and keeps them apart
        // from a bank whose label is empty. The URI settles ties between equal names.
        return std::tuple(a.bank.has_value(), a.bank.value_or(""), a.name, a.uri) <
               std::tuple(b.bank.has_value(), b.bank.value_or(""), b.name, b.uri);
    });
}

// The result refers into `presets`, so it is valid only as long as that vector lives unchanged.
// URIs are searched through the whole list first, so a URI match beats an earlier preset that has
// the same text as its name.
const PresetDescription& findPreset(const std::vector<PresetDescription>& presets, std::string_view nameOrUri) {
    for (const PresetDescription& preset : presets) {
        if (preset.uri == nameOrUri) return preset;
    }
    std::vector<const PresetDescription*> named;
    for (const PresetDescription& preset : presets) {
        if (preset.name == nameOrUri) named.push_back(&preset);
    }
    const std::string quoted = "\"" + replacingInvalidUtf8(nameOrUri) + "\"";
    if (named.empty()) throw PianoHostError::io("No preset is named " + quoted + " or has that URI");
    if (named.size() > 1) {
        std::string uris;
        for (const PresetDescription* preset : named) {
            if (!uris.empty()) uris += ", ";
            uris += preset->uri;
        }
        throw PianoHostError::io(std::to_string(named.size()) + " presets are named " + quoted +
                                 "; name one by its URI: " + uris);
    }
    return *named.front();
}

std::optional<std::string> presetNameError(std::string_view name) {
    if (name.empty()) return "A preset name must not be empty";
    if (name.size() > maximumPresetNameBytes) {
        return "The preset name is " + std::to_string(name.size()) + " bytes long; at most " +
               std::to_string(maximumPresetNameBytes) + " are allowed";
    }
    // Checked before the loop, which steps by the length of each decoded sequence and so needs
    // well-formed text.
    if (!isValidUtf8(name)) return "The preset name is not valid UTF-8";
    for (size_t at = 0; at < name.size();) {
        const Utf8Sequence sequence = decodeUtf8Sequence(name.substr(at));
        const char32_t c = sequence.codePoint;
        // Tests code points rather than bytes, since bytes 0x80 to 0x9F also occur inside ordinary
        // letters: "É" is C3 89. The refused values lie below 0xA0, so four hex digits and the
        // terminator fit the buffer.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            char codePoint[8];
            std::snprintf(codePoint, sizeof codePoint, "%04X", static_cast<unsigned>(c));
            return "The preset name holds a control character (U+" + std::string(codePoint) + ") at byte " +
                   std::to_string(at);
        }
        at += sequence.length;
    }
    return std::nullopt;
}

std::string presetBundleName(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string folder;
    for (const char raw : name) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index outside `hex`.
        const auto byte = static_cast<unsigned char>(raw);
        const bool kept =
            (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-';
        if (kept) {
            folder += static_cast<char>(byte);
        } else {
            // "My_a b" becomes "My_5Fa_20b.preset.lv2". Escaping the underscore too keeps names
            // distinct: otherwise "a b" and "a_20b" would share a folder.
            folder += '_';
            folder += hex[byte >> 4];
            folder += hex[byte & 0xF];
        }
    }
    return folder + ".preset.lv2";
}

PresetDescription Instrument::savePreset(std::string_view name) {
    throw PianoHostError::io("Could not save the preset \"" + replacingInvalidUtf8(name) +
                             "\": this instrument keeps no presets");
}

void Instrument::deletePreset(std::string_view nameOrUri) {
    // Called for its exceptions alone: an unknown or ambiguous name is reported as such before the
    // general refusal below.
    findPreset(presets(), nameOrUri);
    throw PianoHostError::io("Could not delete the preset \"" + replacingInvalidUtf8(nameOrUri) +
                             "\": this instrument keeps no presets");
}

}  // namespace quillora
