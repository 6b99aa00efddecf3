#include "platform/lv2/lv2_presets.hpp"

#include <lv2/presets/presets.h>

#include <filesystem>

#include "core/errors.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/lv2/lilv_diagnostics.hpp"
#include "platform/lv2/lilv_handles.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using Node = LilvNodeHandle;

constexpr const char* rdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* rdfsSeeAlso = "http://www.w3.org/2000/01/rdf-schema#seeAlso";

/// The local path of a file URI, or empty.
std::string localPath(const LilvNode* node) {
    if (node == nullptr || !lilv_node_is_uri(node)) return {};
    char* path = lilv_file_uri_parse(lilv_node_as_uri(node), nullptr);
    if (path == nullptr) return {};
    std::string result = path;
    lilv_free(path);
    return result;
}

bool isInside(const std::string& path, const std::vector<std::string>& directories) {
    if (path.empty()) return false;
    const fs::path normal = fs::path(path).lexically_normal();
    for (const std::string& directory : directories) {
        const fs::path root = fs::path(directory).lexically_normal();
        const fs::path relative = normal.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") return true;
    }
    return false;
}

/// The text of the first value of `subject`'s `predicate`, or absent.
std::optional<std::string> firstText(LilvWorld* world, const LilvNode* subject, const LilvNode* predicate) {
    Node value(lilv_world_get(world, subject, predicate, nullptr));
    if (!value) return std::nullopt;
    return std::string(lilv_node_as_string(value.get()));
}

}  // namespace

Lv2PresetCatalog::Lv2PresetCatalog(std::shared_ptr<Lv2World> world, const LilvPlugin* plugin)
    : world_(std::move(world)), plugin_(plugin) {}

std::vector<PresetDescription> Lv2PresetCatalog::list() {
    std::lock_guard guard(world_->mutex());
    LilvWorld* world = world_->get();
    Node presetClass(lilv_new_uri(world, LV2_PRESETS__Preset));
    Node label(lilv_new_uri(world, rdfsLabel));
    Node seeAlso(lilv_new_uri(world, rdfsSeeAlso));
    Node bankKey(lilv_new_uri(world, LV2_PRESETS__bank));

    std::vector<PresetDescription> presets;
    LilvNodesHandle related(lilv_plugin_get_related(plugin_, presetClass.get()));
    LILV_FOREACH(nodes, i, related.get()) {
        const LilvNode* preset = lilv_nodes_get(related.get(), i);
        if (!lilv_node_is_uri(preset)) continue;
        PresetDescription description;
        description.uri = lilv_node_as_uri(preset);
        if (broken_.contains(description.uri)) continue;

        description.user = isInside(localPath(preset), world_->userDirectories());
        LilvNodesHandle files(lilv_world_find_nodes(world, preset, seeAlso.get(), nullptr));
        LILV_FOREACH(nodes, f, files.get()) {
            if (isInside(localPath(lilv_nodes_get(files.get(), f)), world_->userDirectories())) description.user = true;
        }

        std::optional<std::string> name = firstText(world, preset, label.get());
        if (description.user && !checked_.contains(description.uri)) {
            // A user's file may be anything: read it now, so that a broken one is never offered.
            checked_.insert(description.uri);
            bool failed = false;
            {
                const LilvDiagnosticCapture diagnostics("preset " + description.uri);
                lilv_world_load_resource(world, preset);
                failed = diagnostics.capturedAnything();
            }
            if (failed) {
                broken_.insert(description.uri);
                writeStandardErrorLine("The preset " + description.uri + " cannot be read; it is left out\n");
                continue;
            }
            name = firstText(world, preset, label.get());
        } else if (!name) {
            const LilvDiagnosticCapture diagnostics("preset " + description.uri);
            lilv_world_load_resource(world, preset);
            name = firstText(world, preset, label.get());
        }
        if (!name) {
            broken_.insert(description.uri);
            writeStandardErrorLine("The preset " + description.uri + " has no label; it is left out\n");
            continue;
        }
        description.name = std::move(*name);
        if (Node bank(lilv_world_get(world, preset, bankKey.get(), nullptr)); bank) {
            description.bank = firstText(world, bank.get(), label.get()).value_or(lilv_node_as_string(bank.get()));
        }
        presets.push_back(std::move(description));
    }
    sortPresets(presets);
    return presets;
}

Lv2PresetCatalog::State Lv2PresetCatalog::load(std::string_view nameOrUri) {
    const std::string uri = findPreset(list(), nameOrUri).uri;
    std::lock_guard guard(world_->mutex());
    LilvWorld* world = world_->get();
    Node node(lilv_new_uri(world, uri.c_str()));
    State state;
    {
        const LilvDiagnosticCapture diagnostics("preset " + uri);
        lilv_world_load_resource(world, node.get());
        state.reset(lilv_state_new_from_world(world, UridMap::shared().mapFeature(), node.get()));
    }
    if (!state) throw PianoHostError::io("The preset " + uri + " could not be read");
    return state;
}

std::vector<PresetDescription> pluginPresets(const SupportedPlugin& plugin, const Lv2SearchPath& searchPath) {
    auto world = std::make_shared<Lv2World>(searchPath);
    const LilvPlugin* found = world->pluginServing(plugin);
    if (found == nullptr) throw PianoHostError::pluginNotFound(plugin.name);
    return Lv2PresetCatalog(world, found).list();
}

}  // namespace quillora
