// The rules for an instrument's presets: their order, finding one by name or URI, what a user
// preset may be called and the bundle folder its name becomes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

/// One preset of the hosted plug-in, as listed to the parent.
struct PresetDescription {
    /// The preset's label (rdfs:label).
    std::string name;
    std::string uri;
    /// The label of its bank (pset:bank), when it has one.
    std::optional<std::string> bank;
    /// It lives in one of the user's LV2 folders (and so may be replaced or deleted).
    bool user = false;
    bool operator==(const PresetDescription&) const = default;
};

/// Sorts by bank (presets without a bank first), then name, then URI. Pure; any thread.
void sortPresets(std::vector<PresetDescription>& presets);

/// The one preset whose URI is `nameOrUri`, else the one whose name is. Raises `PianoHostError::io`
/// naming the text when none matches ("No preset is named ...") or when several share the name
/// (naming their URIs). Pure; any thread.
const PresetDescription& findPreset(const std::vector<PresetDescription>& presets, std::string_view nameOrUri);

/// Why `name` cannot name a user preset (empty, longer than `maximumPresetNameBytes` bytes, not
/// UTF-8, or holding a control character), or absent when it can. Pure; any thread.
std::optional<std::string> presetNameError(std::string_view name);
inline constexpr size_t maximumPresetNameBytes = 200;

/// The folder name of the bundle that holds the user preset `name` (valid by `presetNameError`):
/// ASCII letters, digits and '-' kept, every other byte (the '_' of the escape too) written as "_XX"
/// in upper-case hex, ending in ".preset.lv2"; nothing a file URI must escape. Never '/', never "." or "..", so it
/// stays inside the folder it is joined to; distinct names give distinct folders. Pure; any thread.
std::string presetBundleName(std::string_view name);

}  // namespace quillora
