/*
 * Lists, loads, saves and deletes the presets of one LV2 plug-in by combining what the lilv world
 * knows with direct work on the user's bundle folders. Loading and deleting first go through the
 * listing, which also decides whether a preset belongs to the user and drops those that cannot be
 * read. Saving builds both Turtle files in memory, writes them into a hidden folder and renames
 * that into place; deleting renames the bundle to a hidden name before removing it. Both then
 * refresh the world through `reloadBundle`, while still holding the world's mutex, so that the
 * next listing agrees with the disk.
 */
#include "platform/lv2/lv2_presets.hpp"

#include <fcntl.h>
#include <lv2/presets/presets.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/errors.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/files/unique_descriptor.hpp"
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
    // A preset may be named by a URI that is not a file, such as an http one; lilv then finds no
    // path and the result is empty, which `isInside` treats as outside.
    if (node == nullptr || !lilv_node_is_uri(node)) return {};
    char* path = lilv_file_uri_parse(lilv_node_as_uri(node), nullptr);
    if (path == nullptr) return {};
    std::string result = path;
    lilv_free(path);
    return result;
}

// Compares the paths as text, without touching the disk, so symbolic links are not resolved. With
// the directory /u/.lv2, the path /u/.lv2/a.lv2/p.ttl gives the relative path a.lv2/p.ttl and
// counts as inside; /u/b.ttl gives ../b.ttl and does not. The directory itself gives "." and does
// not count either.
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
    // lilv hands over a new node here, so the handle must own it; the text is copied out before
    // the node is freed.
    Node value(lilv_world_get(world, subject, predicate, nullptr));
    if (!value) return std::nullopt;
    return std::string(lilv_node_as_string(value.get()));
}

constexpr const char* turtlePrefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n\n";

/// Raised inside a save or delete with the reason; the caller names the preset.
struct FileStepError {
    // The path and the system's error text, as in "/u/.lv2: Permission denied"; `save` puts the
    // preset's name in front.
    std::string reason;
};

[[noreturn]] void failStep(const std::string& what, int error) {
    throw FileStepError{what + ": " + std::strerror(error)};
}

/// Creates `path` (which must not exist) holding `text`, synced to the disk.
void writeNewFile(const fs::path& path, std::string_view text) {
    // O_EXCL makes the call fail when the name already exists, even as a symbolic link, so nothing
    // is overwritten or followed.
    UniqueDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid()) failStep(path.string(), errno);
    // A failed write may leave errno at zero, which would read as success in the message, so EIO
    // stands in for it.
    if (!writeAll(file.get(), text)) failStep(path.string(), errno != 0 ? errno : EIO);
    if (::fsync(file.get()) != 0) failStep(path.string(), errno);
    // Closed by hand because a close can still report an error, which must stop the save before
    // the bundle takes its final name.
    if (const int error = file.close(); error != 0) failStep(path.string(), error);
}

// Syncing a file does not by itself make its directory entry durable, so `save` calls this for the
// hidden folder once its files are written, and for the user folder after the rename.
void syncDirectory(const fs::path& path) {
    UniqueDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When the open fails, fsync is not tried, so errno still belongs to the open.
    if (!directory.valid() || ::fsync(directory.get()) != 0) failStep(path.string(), errno);
}

/// A name for a hidden folder beside the bundles: ".<bundle>.<what>-<random>".
fs::path hiddenSibling(const fs::path& bundle, const char* what) {
    // The folder shares the bundle's parent so that a rename can move between the two names
    // without crossing file systems. For the bundle /u/.lv2/A.preset.lv2 and "new", the name is
    // /u/.lv2/.A.preset.lv2.new- followed by ten random characters. `removeStaleFolders` looks for
    // this pattern, so the two must change together.
    std::random_device source;
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // The size of the array counts the closing null, hence the minus one: the index runs from 0 to
    // 35.
    for (int i = 0; i < 10; ++i) suffix += letters[source() % (sizeof letters - 1)];
    return bundle.parent_path() / ("." + bundle.filename().string() + "." + what + "-" + suffix);
}

/// `text` as the body of a Turtle string literal (control characters are refused before).
std::string turtleString(std::string_view text) {
    // A backslash goes in front of each quote and backslash, so a"b\c becomes a\"b\\c and cannot
    // end the literal early.
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

/// How old a hidden folder of an interrupted save or delete must be before a later save removes it:
/// younger ones may belong to a save of another process still under way.
constexpr auto staleFolderAge = std::chrono::seconds(60);

/// Removes the hidden folders that saves and deletes killed midway left in `folder` (our exact
/// naming, at least `staleFolderAge` old), each with one line on standard error.
void removeStaleFolders(const fs::path& folder) {
    // The error-code form keeps a folder that cannot be opened from throwing; the loop then ends
    // at once and the save goes on.
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const bool ours = name.starts_with(".") && (name.find(".preset.lv2.new-") != std::string::npos ||
                                                    name.find(".preset.lv2.deleted-") != std::string::npos);
        std::error_code ignored;
        if (!ours || !entries->is_directory(ignored)) continue;
        // A folder whose time cannot be read is kept, as is one changed 59 seconds ago; at 60
        // seconds it is removed. A time in the future gives a negative age, so that folder stays
        // too.
        const auto modified = fs::last_write_time(entries->path(), ignored);
        if (ignored || fs::file_time_type::clock::now() - modified < staleFolderAge) continue;
        // On failure `remove_all` returns the largest unsigned value, which is above zero, so the
        // error code has to be tested as well before the removal is reported.
        if (fs::remove_all(entries->path(), ignored) > 0 && !ignored) {
            writeStandardErrorLine("Removed " + entries->path().string() +
                                   ", left by a preset save or delete that did not finish\n");
        }
    }
}

// Gives an empty string when lilv cannot make the URI. No slash is added for a folder, so `save`
// appends it for the bundle.
std::string fileUri(LilvWorld* world, const fs::path& path) {
    Node uri(lilv_new_file_uri(world, nullptr, path.c_str()));
    return uri ? lilv_node_as_uri(uri.get()) : std::string();
}

}  // namespace

// The plug-in pointer is borrowed from the world and must come from this same one; sharing
// ownership of the world keeps it valid as long as the catalog lives.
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
        // A blank node has no URI by which `load` or `remove` could name it again.
        if (!lilv_node_is_uri(preset)) continue;
        PresetDescription description;
        description.uri = lilv_node_as_uri(preset);
        if (broken_.contains(description.uri)) continue;

        // There are two ways to be a user preset: its own URI is a file in a user folder, or one
        // of its rdfs:seeAlso files is. The second covers presets named by some other kind of URI.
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
                // Whatever lilv reports while reading counts as failure; its return value is not
                // consulted.
                failed = diagnostics.capturedAnything();
            }
            if (failed) {
                broken_.insert(description.uri);
                writeStandardErrorLine("The preset " + description.uri + " cannot be read; it is left out\n");
                continue;
            }
            // Asked again because the label may stand only in the preset's file, which the world
            // has just read.
            name = firstText(world, preset, label.get());
        } else if (!name) {
            // A preset outside the user folders is read only when its manifest gave no label,
            // which spares opening the files of the others.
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
            // The bank's own label is preferred; without one, the bank's URI serves as its name.
            description.bank = firstText(world, bank.get(), label.get()).value_or(lilv_node_as_string(bank.get()));
        }
        presets.push_back(std::move(description));
    }
    sortPresets(presets);
    return presets;
}

Lv2PresetCatalog::State Lv2PresetCatalog::load(std::string_view nameOrUri) {
    // `list` takes the mutex itself, so it has to finish before the lock below is taken.
    const std::string uri = findPreset(list(), nameOrUri).uri;
    std::lock_guard guard(world_->mutex());
    LilvWorld* world = world_->get();
    Node node(lilv_new_uri(world, uri.c_str()));
    State state;
    {
        const LilvDiagnosticCapture diagnostics("preset " + uri);
        // The listing may have taken the label from the manifest without opening the preset's
        // file, so the file is loaded here before lilv builds the state from the world.
        lilv_world_load_resource(world, node.get());
        state.reset(lilv_state_new_from_world(world, UridMap::shared().mapFeature(), node.get()));
    }
    if (!state) throw PianoHostError::io("The preset " + uri + " could not be read");
    return state;
}

// Takes no lock: `save` and `remove` call it with the world's mutex already held.
void Lv2PresetCatalog::reloadBundle(const std::string& bundle, const std::string& presetUri, bool load) {
    LilvWorld* world = world_->get();
    // A bundle URI ends in a slash, while the callers pass the path without one.
    Node bundleUri(lilv_new_file_uri(world, nullptr, (bundle + "/").c_str()));
    Node preset(lilv_new_uri(world, presetUri.c_str()));
    // The preset's own file first (it is found through the manifest's rdfs:seeAlso), then the manifest.
    lilv_world_unload_resource(world, preset.get());
    lilv_world_unload_bundle(world, bundleUri.get());
    // Both marks go, so that a preset saved again under the same URI is read and judged afresh by
    // the next `list`.
    checked_.erase(presetUri);
    broken_.erase(presetUri);
    if (load) {
        const LilvDiagnosticCapture diagnostics("bundle " + bundle);
        lilv_world_load_bundle(world, bundleUri.get());
    }
}

PresetDescription Lv2PresetCatalog::save(std::string_view name, const LilvState& state) {
    // Comes first because the name goes into both a folder name and a Turtle literal.
    if (const auto error = presetNameError(name)) throw PianoHostError::io(*error);
    const std::string quoted = "\"" + std::string(name) + "\"";
    if (world_->userDirectories().empty()) {
        throw PianoHostError::io("Could not save the preset " + quoted +
                                 ": there is no user LV2 folder (HOME is not set)");
    }
    const fs::path folder = world_->userDirectories().front();
    const fs::path bundle = folder / presetBundleName(name);
    const std::string pluginUri = lilv_node_as_uri(lilv_plugin_get_uri(plugin_));

    std::lock_guard guard(world_->mutex());
    LilvWorld* world = world_->get();
    // Both URIs name the final place, not the hidden folder the files are first written to, so
    // they hold once the rename is done.
    const std::string presetUri = fileUri(world, bundle / "preset.ttl");
    const std::string bundleUri = fileUri(world, bundle) + "/";
    char* text = lilv_state_to_string(world, UridMap::shared().mapFeature(), UridMap::shared().unmapFeature(), &state,
                                      presetUri.c_str(), bundleUri.c_str());
    if (text == nullptr) throw PianoHostError::io("Could not save the preset " + quoted + ": lilv wrote no state");
    // lilv writes prefixed names without declaring the prefixes.
    const std::string presetText = std::string(turtlePrefixes) + text;
    lilv_free(text);
    // The manifest names the preset by the relative <preset.ttl>, which is resolved against the
    // manifest's own location and so survives the rename.
    const std::string manifest =
        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
        "<preset.ttl>\n"
        "\ta pset:Preset ;\n"
        "\tlv2:appliesTo <" +
        pluginUri +
        "> ;\n"
        "\trdfs:label \"" +
        turtleString(name) +
        "\" ;\n"
        "\trdfs:seeAlso <preset.ttl> .\n";

    const fs::path staging = hiddenSibling(bundle, "new");
    // Set once the exchange has swapped the two folders: from then on the hidden name holds the
    // old bundle instead of the new one.
    bool replaced = false;
    try {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) failStep(folder.string(), error.value());
        removeStaleFolders(folder);
        // mkdir fails when the name is taken, so a folder made by someone else is not used. The
        // inner try starts only after it, so its cleanup concerns a folder this call created.
        if (::mkdir(staging.c_str(), 0755) != 0) failStep(folder.string(), errno);
        try {
            writeNewFile(staging / "preset.ttl", presetText);
            writeNewFile(staging / "manifest.ttl", manifest);
            // Contents and entries reach the disk before the final name points at them.
            syncDirectory(staging);
            // Exchanged with the old bundle when there is one, so that the name never points at nothing.
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
                replaced = true;
            } else if (errno == EINVAL || errno == ENOSYS) {
                // A file system without exchange: the old bundle goes aside first (and comes back when
                // the new one cannot take its place), so the name is without a bundle for a moment.
                const fs::path aside = hiddenSibling(bundle, "deleted");
                const bool hadOld = ::rename(bundle.c_str(), aside.c_str()) == 0;
                // ENOENT just means that no bundle has this name yet, as on a first save; other
                // errors stop the save with the old bundle still in place.
                if (!hadOld && errno != ENOENT) failStep(bundle.string(), errno);
                if (::rename(staging.c_str(), bundle.c_str()) != 0) {
                    // Kept aside because the rename that puts the old bundle back may overwrite
                    // errno.
                    const int reason = errno;
                    if (hadOld) ::rename(aside.c_str(), bundle.c_str());
                    failStep(bundle.string(), reason);
                }
                if (hadOld) fs::remove_all(aside, error);
            } else if (errno != ENOENT || ::rename(staging.c_str(), bundle.c_str()) != 0) {
                // Reached when the exchange failed for another reason than a missing old bundle,
                // or when the plain rename used for a first save failed; errno is from whichever
                // ran last.
                failStep(bundle.string(), errno);
            }
            syncDirectory(folder);
        } catch (...) {
            if (!replaced) fs::remove_all(staging, error);
            throw;
        }
        // `staging` now holds the old bundle.
        if (replaced) fs::remove_all(staging, error);
    } catch (const FileStepError& failure) {
        throw PianoHostError::io("Could not save the preset " + quoted + ": " + failure.reason);
    }
    reloadBundle(bundle.string(), presetUri, true);
    PresetDescription description;
    description.name = std::string(name);
    description.uri = presetUri;
    description.user = true;
    return description;
}

// Three checks come before the disk is touched: the preset is the user's, its bundle lies directly
// in a user folder, and no other known preset lives in that bundle.
void Lv2PresetCatalog::remove(std::string_view nameOrUri) {
    const PresetDescription preset = findPreset(list(), nameOrUri);
    const std::string quoted = "\"" + preset.name + "\"";
    if (!preset.user) {
        throw PianoHostError::io("The preset " + quoted + " (" + preset.uri +
                                 ") is not in the user's LV2 folder; only the user's presets can be deleted");
    }
    std::lock_guard guard(world_->mutex());
    LilvWorld* world = world_->get();
    // The bundle: the folder of the preset's file, which must be a bundle directly in a user folder.
    Node presetNode(lilv_new_uri(world, preset.uri.c_str()));
    std::string file = localPath(presetNode.get());
    if (file.empty()) {
        Node seeAlso(lilv_new_uri(world, rdfsSeeAlso));
        Node first(lilv_world_get(world, presetNode.get(), seeAlso.get(), nullptr));
        file = localPath(first.get());
    }
    // For /u/.lv2/A.preset.lv2/preset.ttl this gives /u/.lv2/A.preset.lv2. When no file was found
    // the path is empty, has no .lv2 extension and is refused below.
    const fs::path bundle = fs::path(file).lexically_normal().parent_path();
    const auto& folders = world_->userDirectories();
    // The second comparison ends both sides with a slash, so a user folder configured as /u/.lv2/
    // still matches the parent /u/.lv2. A bundle one level deeper, such as /u/.lv2/x/a.lv2, is
    // refused.
    const bool ownBundle =
        bundle.extension() == ".lv2" && std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
            return fs::path(folder).lexically_normal() == bundle.parent_path() ||
                   fs::path(folder).lexically_normal() / "" == bundle.parent_path() / "";
        });
    if (!ownBundle) {
        throw PianoHostError::io("The preset " + quoted + " is not in a bundle of its own in the user's LV2 folder (" +
                                 file + "); it was not deleted");
    }
    // A bundle that holds other presets too (a bank another host wrote) is not ours to remove.
    size_t held = 0;
    {
        Node type(lilv_new_uri(world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"));
        Node presetClass(lilv_new_uri(world, LV2_PRESETS__Preset));
        Node seeAlso(lilv_new_uri(world, rdfsSeeAlso));
        // Asks for the presets of all plug-ins in the world, not just this one, since deleting the
        // folder would take those along too.
        LilvNodesHandle all(lilv_world_find_nodes(world, nullptr, type.get(), presetClass.get()));
        LILV_FOREACH(nodes, i, all.get()) {
            const LilvNode* other = lilv_nodes_get(all.get(), i);
            bool inside = isInside(localPath(other), {bundle.string()});
            LilvNodesHandle files(lilv_world_find_nodes(world, other, seeAlso.get(), nullptr));
            LILV_FOREACH(nodes, f, files.get()) {
                // Joined with "or", so a preset counts once even when several of its files lie in
                // the bundle.
                inside = inside || isInside(localPath(lilv_nodes_get(files.get(), f)), {bundle.string()});
            }
            if (inside) ++held;
        }
    }
    if (held > 1) {
        // The count includes the preset to be deleted: with three held, the message speaks of two
        // others.
        throw PianoHostError::io("The preset " + quoted + " shares its bundle " + bundle.string() + " with " +
                                 std::to_string(held - 1) + " other presets; it was not deleted");
    }
    // One rename takes the whole bundle away from its name, so other hosts do not see it half
    // deleted while its files are being removed.
    const fs::path aside = hiddenSibling(bundle, "deleted");
    if (::rename(bundle.c_str(), aside.c_str()) != 0) {
        throw PianoHostError::io("Could not delete the preset " + quoted + ": " + bundle.string() + ": " +
                                 std::strerror(errno));
    }
    std::error_code ignored;
    // A failure here is not raised, since the preset is already gone from its name.
    fs::remove_all(aside, ignored);
    reloadBundle(bundle.string(), preset.uri, false);
}

std::vector<PresetDescription> pluginPresets(const SupportedPlugin& plugin, const Lv2SearchPath& searchPath) {
    auto world = std::make_shared<Lv2World>(searchPath);
    const LilvPlugin* found = world->pluginServing(plugin);
    // Checked before the catalog is made, because `list` hands the plug-in pointer to lilv without
    // testing it.
    if (found == nullptr) throw PianoHostError::pluginNotFound(plugin.name);
    return Lv2PresetCatalog(world, found).list();
}

}  // namespace quillora
