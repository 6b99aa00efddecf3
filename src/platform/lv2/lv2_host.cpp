/*
 * Turns the environment into an ordered set of LV2 bundle directories, then looks up catalog
 * entries in a world built from them. The lookup functions each build an Lv2World and ask it
 * through pluginServing, so they agree on which plug-in serves an entry. instantiate goes further:
 * it creates the Lv2Instrument on a detached thread and waits for the result through
 * awaitInstantiation. The shared world travels with that thread, because the plug-in pointer found
 * in it is valid only while the world lives.
 */
#include "platform/lv2/lv2_host.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/errors.hpp"
#include "platform/lv2/instantiation.hpp"
#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/lv2_world.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

/// Whether `path` lies inside `home` (compared component by component).
bool isUnder(const fs::path& path, const fs::path& home) {
    if (home.empty()) return false;
    const fs::path normal = path.lexically_normal();
    const fs::path root = home.lexically_normal();
    auto mismatch = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
    // A home written as /home/ann/ ends in an empty component, which the second test accepts:
    // /home/ann/lv2 is inside, while /home/annex differs at a real component and is not.
    return mismatch.first == root.end() || (std::next(mismatch.first) == root.end() && mismatch.first->empty());
}

}  // namespace

std::vector<std::string> Lv2SearchPath::defaultSystemDirectories() {
    std::vector<std::string> directories{"/usr/local/lib/lv2"};
#ifdef QUILLORA_MULTIARCH
    if (std::string_view(QUILLORA_MULTIARCH).size() > 0) {
        directories.push_back(std::string("/usr/lib/") + QUILLORA_MULTIARCH + "/lv2");
    }
#endif
    directories.push_back("/usr/lib/lv2");
    return directories;
}

std::string Lv2SearchPath::shippedBundleDirectory() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // Two parents drop the file name and its directory: /opt/q/bin/host becomes /opt/q before the
    // subdirectory is added.
    return (executable.parent_path().parent_path() / QUILLORA_BUNDLE_SUBDIR).lexically_normal().string();
}

Lv2SearchPath Lv2SearchPath::fromEnvironment(const char* lv2Path, const char* homeVariable,
                                             const std::string& shippedDirectory) {
    Lv2SearchPath searchPath;
    const fs::path home = homeVariable != nullptr ? fs::path(homeVariable) : fs::path();
    if (lv2Path != nullptr && *lv2Path != '\0') {
        std::stringstream entries(lv2Path);
        for (std::string entry; std::getline(entries, entry, ':');) {
            if (entry.empty()) continue;
            // Expanded before the test below, so that ~/lv2 is sorted as a user directory. Without
            // HOME the entry stays literal and counts as a system one.
            if (entry.rfind("~/", 0) == 0 && !home.empty()) entry = (home / entry.substr(2)).string();
            (isUnder(entry, home) ? searchPath.userDirectories : searchPath.systemDirectories).push_back(entry);
        }
    } else {
        if (!home.empty()) searchPath.userDirectories.push_back((home / ".lv2").string());
        searchPath.systemDirectories = defaultSystemDirectories();
    }
    if (!shippedDirectory.empty()) searchPath.bundledDirectories.push_back(shippedDirectory);
    return searchPath;
}

Lv2SearchPath Lv2SearchPath::standard() {
    return fromEnvironment(std::getenv("LV2_PATH"), std::getenv("HOME"), shippedBundleDirectory());
}

std::vector<PluginAvailability> installedPlugins(const Lv2SearchPath& searchPath) {
    std::vector<PluginAvailability> availability;
    const Lv2World world(searchPath);
    for (const auto& entry : SupportedPlugin::all()) {
        availability.push_back({entry.id, entry.name, world.pluginServing(entry) != nullptr});
    }
    return availability;
}

std::string servingPluginUri(const SupportedPlugin& plugin, const Lv2SearchPath& searchPath) {
    const Lv2World world(searchPath);
    const LilvPlugin* found = world.pluginServing(plugin);
    // The URI text belongs to the world, so it is copied into the result before the local world
    // goes away.
    return found == nullptr ? std::string() : lilv_node_as_uri(lilv_plugin_get_uri(found));
}

std::unique_ptr<Instrument> instantiate(const SupportedPlugin& plugin, const Lv2SearchPath& searchPath) {
    auto world = std::make_shared<Lv2World>(searchPath);
    const LilvPlugin* found = world->pluginServing(plugin);
    if (found == nullptr) throw PianoHostError::pluginNotFound(plugin.name);

    // Loading the plug-in's data and binary happens on its own thread, so a plug-in that hangs
    // while loading cannot hold the caller beyond the time-out.
    return awaitInstantiation([world = std::move(world), found](InstantiationCompletion completion) mutable {
        // Ownership of the world moves into the thread, so `found` stays valid even if the caller
        // has given up waiting.
        std::thread([world = std::move(world), found, completion = std::move(completion)]() mutable {
            // An exception that leaves a thread function ends the process, so these failures are
            // passed on as a null instrument with a text.
            try {
                completion(std::make_unique<Lv2Instrument>(std::move(world), found), std::nullopt);
            } catch (const PianoHostError& error) {
                completion(nullptr,
                           error.kind() == PianoHostError::Kind::instantiate ? error.text() : error.errorDescription());
            } catch (const std::exception& error) {
                completion(nullptr, std::string(error.what()));
            }
        }).detach();
    });
}

}  // namespace quillora
