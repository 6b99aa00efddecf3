// Finding and instantiating the supported pianos among the installed LV2 plugins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/instrument.hpp"

namespace quillora {

/// Where the registry looks for LV2 bundles, most preferred first when two plug-ins serve the
/// same catalog entry: the user's bundles, the system's, then the bundles shipped with the host.
struct Lv2SearchPath {
    std::vector<std::string> userDirectories;
    std::vector<std::string> systemDirectories;
    std::vector<std::string> bundledDirectories;

    /// The standard places: LV2_PATH when set (its entries under the user's home count as user
    /// directories), else ~/.lv2 then /usr/local/lib/lv2 and /usr/lib/<multiarch>/lv2, /usr/lib/lv2;
    /// plus the bundle directory that ships next to the running executable.
    static Lv2SearchPath standard();
    /// `standard()` with its inputs given: the value of LV2_PATH (null or empty when unset), of
    /// HOME (null when unset) and the shipped bundle directory (empty for none).
    static Lv2SearchPath fromEnvironment(const char* lv2Path, const char* home, const std::string& shippedDirectory);
    /// The system places alone, without looking at the environment.
    static std::vector<std::string> defaultSystemDirectories();
    /// <directory of the running executable>/../lib/quillora-piano-host/lv2, normalised.
    static std::string shippedBundleDirectory();
};

/// The URI of the plug-in that serves `plugin` under `searchPath`, or empty when none does.
/// Uses the same query as `installedPlugins` and `instantiate`. Control thread.
std::string servingPluginUri(const SupportedPlugin& plugin,
                             const Lv2SearchPath& searchPath = Lv2SearchPath::standard());

/// Availability of every catalog entry, in catalog order. Never fails. Control thread.
std::vector<PluginAvailability> installedPlugins(const Lv2SearchPath& searchPath = Lv2SearchPath::standard());

/// A new instance of the plug-in that serves `plugin`. Raises `PianoHostError`:
/// pluginNotFound (nothing serves the entry), instantiate (with the reason). Control thread.
std::unique_ptr<Instrument> instantiate(const SupportedPlugin& plugin,
                                        const Lv2SearchPath& searchPath = Lv2SearchPath::standard());

}  // namespace quillora
