#include "platform/lv2/lv2_world.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/lv2/lilv_diagnostics.hpp"
#include "platform/lv2/lilv_handles.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

using Node = LilvNodeHandle;

using Nodes = LilvNodesHandle;

/// The bundles (folders holding a manifest.ttl) directly inside `directory`, in name order.
std::vector<fs::path> bundlesIn(const std::string& directory) {
    std::vector<fs::path> bundles;
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    // A folder that is missing or unreadable, or vanishes while being listed, holds no bundles.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code ignored;
        if (entries->is_directory(ignored) && fs::is_regular_file(entries->path() / "manifest.ttl", ignored)) {
            bundles.push_back(entries->path());
        }
    }
    std::sort(bundles.begin(), bundles.end());
    return bundles;
}

/// Whether any of the literals has this four-character code.
bool hasCode(const LilvNodes* literals, uint32_t code) {
    LILV_FOREACH(nodes, i, literals) {
        const LilvNode* node = lilv_nodes_get(literals, i);
        if (lilv_node_is_string(node) && fourCC(lilv_node_as_string(node)) == code) return true;
    }
    return false;
}

}  // namespace

Lv2World::Lv2World(const Lv2SearchPath& searchPath)
    : world_(lilv_world_new()), userDirectories_(searchPath.userDirectories) {
    // Groups load most preferred first, and registrations are read after each group: a triple is
    // therefore attributed to the most preferred group that declares it.
    std::vector<std::string> loaded;
    loadGroup(searchPath.userDirectories, 0, loaded);
    loadGroup(searchPath.systemDirectories, 1, loaded);
    loadGroup(searchPath.bundledDirectories, 2, loaded);
}

Lv2World::~Lv2World() {
    lilv_world_free(world_);
}

void Lv2World::loadGroup(const std::vector<std::string>& directories, int rank, std::vector<std::string>& loaded) {
    for (const auto& directory : directories) {
        for (const auto& bundle : bundlesIn(directory)) {
            std::error_code error;
            std::string canonical = fs::canonical(bundle, error).string();
            if (error) continue;
            if (std::find(loaded.begin(), loaded.end(), canonical) != loaded.end()) continue;
            loaded.push_back(canonical);
            Node bundleUri(lilv_new_file_uri(world_, nullptr, (canonical + "/").c_str()));
            const LilvDiagnosticCapture diagnostics("bundle " + canonical);
            lilv_world_load_bundle(world_, bundleUri.get());
        }
    }
    collectRegistrations(rank);
}

void Lv2World::collectRegistrations(int rank) {
    const std::string ns = registrationNamespace;
    Node typePredicate(lilv_new_uri(world_, (ns + "type").c_str()));
    Node subtypePredicate(lilv_new_uri(world_, (ns + "subtype").c_str()));
    Node manufacturerPredicate(lilv_new_uri(world_, (ns + "manufacturer").c_str()));
    Node musicDevice(lilv_new_string(world_, "aumu"));

    const size_t firstNew = registrations_.size();
    Nodes subjects(lilv_world_find_nodes(world_, nullptr, typePredicate.get(), musicDevice.get()));
    LILV_FOREACH(nodes, i, subjects.get()) {
        const LilvNode* subject = lilv_nodes_get(subjects.get(), i);
        if (!lilv_node_is_uri(subject)) continue;
        const std::string uri = lilv_node_as_uri(subject);
        Nodes subtypes(lilv_world_find_nodes(world_, subject, subtypePredicate.get(), nullptr));
        Nodes manufacturers(lilv_world_find_nodes(world_, subject, manufacturerPredicate.get(), nullptr));
        for (const auto& entry : SupportedPlugin::all()) {
            if (!hasCode(subtypes.get(), entry.componentSubtype) ||
                !hasCode(manufacturers.get(), entry.componentManufacturer)) {
                continue;
            }
            const bool known = std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
                return r.pluginUri == uri && r.subtype == entry.componentSubtype &&
                       r.manufacturer == entry.componentManufacturer;
            });
            if (!known) registrations_.push_back({uri, entry.componentSubtype, entry.componentManufacturer, rank});
        }
    }
    // Two plug-ins registered for one entry in the same group: the smaller URI wins, whatever
    // order the store returns them in.
    std::sort(registrations_.begin() + static_cast<std::ptrdiff_t>(firstNew), registrations_.end(),
              [](const Registration& a, const Registration& b) { return a.pluginUri < b.pluginUri; });
}

const LilvPlugin* Lv2World::pluginServing(const SupportedPlugin& plugin) const {
    if (plugin.componentType != fourCC("aumu")) return nullptr;
    const LilvPlugins* installed = lilv_world_get_all_plugins(world_);
    // registrations_ is already in rank order (groups are read in preference order).
    for (const auto& registration : registrations_) {
        if (registration.subtype != plugin.componentSubtype ||
            registration.manufacturer != plugin.componentManufacturer) {
            continue;
        }
        Node uri(lilv_new_uri(world_, registration.pluginUri.c_str()));
        if (const LilvPlugin* found = lilv_plugins_get_by_uri(installed, uri.get())) return found;
    }
    return nullptr;
}

}  // namespace quillora
