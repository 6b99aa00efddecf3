// Converting an LV2 plug-in's state properties to and from a readable property-list dictionary.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <string>

#include "core/plist_value.hpp"

namespace quillora {

/// The file-path features of state:
/// - mapPath keeps absolute paths as they are (state lives in a property list, not a folder,
///   so there is no folder to make them relative to) and resolves relative ones against
///   the instance's own directory;
/// - makePath creates files under that directory, `makePathRoot`.
class Lv2StatePaths {
public:
    explicit Lv2StatePaths(std::string makePathRoot);
    const std::string& root() const { return root_; }

    LV2_State_Map_Path* mapPath() { return &mapPath_; }
    LV2_State_Make_Path* makePath() { return &makePath_; }
    LV2_State_Free_Path* freePath() { return &freePath_; }

    /// <user cache or temp dir>/quillora-piano-host/lv2/<plug-in URI reduced to a file name>.
    static std::string defaultRoot(const std::string& pluginUri);

private:
    std::string root_;
    LV2_State_Map_Path mapPath_;
    LV2_State_Make_Path makePath_;
    LV2_State_Free_Path freePath_;
};

/// Asks the plug-in to save its properties. Each property becomes
/// key URI -> {"type": type URI, "flags": integer, "value": value}, where the value is a string
/// for atom String/Path/URI/URID values (data for a text that is not UTF-8), an integer for Int/Long, a real for
/// Float/Double, a boolean for Bool, and data for everything else. Control thread; may run while the
/// instance runs (the state interface's save is not in the instantiation threading class).
PlistDictionary saveStateProperties(const LV2_State_Interface& state, LV2_Handle instance,
                                    const LV2_Feature* const* features);

/// Hands the properties of a dictionary made by `saveStateProperties` back to the plug-in.
/// Entries of the wrong shape are left out, so the plug-in sees them as absent.
/// Control thread, outside `run`.
void restoreStateProperties(const LV2_State_Interface& state, LV2_Handle instance, const PlistDictionary& properties,
                            const LV2_Feature* const* features);

}  // namespace quillora
