// The presets (pset:Preset) of one LV2 plug-in, as the lilv world holding its bundles knows them.
#pragma once

#include <lilv/lilv.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/presets.hpp"
#include "platform/lv2/lv2_world.hpp"

namespace quillora {

/// Lists a plug-in's presets and loads one as a lilv state. Every call takes the world's mutex.
/// Threads: any, one call at a time per world (the mutex sees to it).
class Lv2PresetCatalog {
public:
    Lv2PresetCatalog(std::shared_ptr<Lv2World> world, const LilvPlugin* plugin);

    /// The presets that apply to the plug-in (lv2:appliesTo), in `sortPresets` order. A preset in a
    /// user folder is read whole the first time it is listed: one that lilv cannot parse is left out
    /// from then on, with one standard-error line naming it; so is a preset without a label.
    std::vector<PresetDescription> list();

    struct StateFree {
        void operator()(LilvState* state) const noexcept { lilv_state_free(state); }
    };
    using State = std::unique_ptr<LilvState, StateFree>;
    /// The preset `nameOrUri` (`findPreset` over `list()`) read as a state. Raises `PianoHostError::io`
    /// naming it when it matches none, several, or cannot be read.
    State load(std::string_view nameOrUri);

    /// Saves `state` as the user preset `name` (checked by `presetNameError`), replacing the user's
    /// preset of that name: a bundle `presetBundleName(name)` in the first user folder (made when
    /// missing) holding manifest.ttl and preset.ttl, written into a hidden folder beside it, synced,
    /// then renamed into place (exchanged with the old bundle, which is then removed), so that
    /// another host sees the old bundle or the new one, never a part. The world then knows the new
    /// preset. Returns its description. Raises `PianoHostError::io` naming the preset and the reason;
    /// nothing is left in the folder then.
    PresetDescription save(std::string_view name, const LilvState& state);
    /// Removes the user preset `nameOrUri` (`findPreset`): its bundle is renamed aside, then removed,
    /// and the world forgets it. Raises `PianoHostError::io` for a preset that is not the user's (or
    /// whose file is not in a bundle of its own in a user folder), or one that cannot be removed.
    void remove(std::string_view nameOrUri);

private:
    /// Loads (again) the bundle at `bundle` into the world, forgetting what it held before.
    void reloadBundle(const std::string& bundle, const std::string& presetUri, bool load);

    std::shared_ptr<Lv2World> world_;
    const LilvPlugin* plugin_;
    /// User presets already read: those that failed are left out of every later listing.
    std::set<std::string> checked_;
    std::set<std::string> broken_;
};

/// The presets of the plug-in that serves `plugin` under `searchPath`, without instantiating it.
/// Raises `PianoHostError::pluginNotFound` when none serves it. Control thread.
std::vector<PresetDescription> pluginPresets(const SupportedPlugin& plugin, const Lv2SearchPath& searchPath);

}  // namespace quillora
