/*
 * Runs the piano plug-in in-process through lilv, turning queued MIDI bytes into LV2 atom events
 * and copying the output ports into returned blocks. Construction loads the bundle, instantiates
 * the plug-in and connects its ports to buffers owned by the host object. After that, messages
 * collect in a queue until the next render, which activates the plug-in if needed, delivers them
 * and runs one block. State passes through C callbacks that translate between URIDs and URI
 * strings with the same UridMap the plug-in uses, so both sides agree on the numbers.
 */
#include "hosted_piano.hpp"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quillora::refpiano::testing {

std::string propertyUri(const std::string& name) {
    return std::string(pianoUri) + "#" + name;
}

// Largest absolute sample over both channels, 0 for an empty block.
float StereoBlock::peak() const {
    float p = 0;
    for (float v : left) p = std::max(p, std::fabs(v));
    for (float v : right) p = std::max(p, std::fabs(v));
    return p;
}

LV2_URID UridMap::map(const char* uri) {
    // URIDs start at 1 because LV2 reserves 0 as invalid. The first URI gets 1 and sits at
    // uris_[0], and a known URI keeps its number because try_emplace leaves the existing entry
    // alone.
    auto [it, added] = ids_.try_emplace(uri, static_cast<LV2_URID>(uris_.size() + 1));
    if (added) uris_.emplace_back(uri);
    return it->second;
}

// Returns null for 0 or a number never handed out. The pointer holds until a new URI is mapped,
// since growing uris_ may move its strings.
const char* UridMap::unmap(LV2_URID urid) const {
    return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
}

namespace {

// Size of the output buffers connected to the plug-in, and so the longest block render accepts.
constexpr uint32_t maxFrames = 4096;

struct World {
    LilvWorld* world;
    const LilvPlugin* plugin;
};

// The caller takes ownership of the world, even when the plug-in is null because its URI was not
// found.
World loadWorld(const std::string& bundleDirectory) {
    LilvWorld* world = lilv_world_new();
    std::string dir = bundleDirectory;
    if (dir.empty() || dir.back() != '/') dir += '/';
    LilvNode* bundle = lilv_new_file_uri(world, nullptr, dir.c_str());
    lilv_world_load_bundle(world, bundle);
    lilv_node_free(bundle);
    LilvNode* uri = lilv_new_uri(world, pianoUri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    return {world, plugin};
}

}  // namespace

std::string HostedPiano::defaultBundle() {
    return QUILLORA_PIANO_BUNDLE;
}

bool HostedPiano::instantiates(const std::string& bundleDirectory) {
    try {
        HostedPiano piano(48000, bundleDirectory);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

HostedPiano::HostedPiano(double sampleRate, std::string bundleDirectory)
    : sampleRate_(sampleRate), midiBuffer_(8192), left_(maxFrames), right_(maxFrames) {
    auto [world, plugin] = loadWorld(bundleDirectory);
    world_ = world;
    if (plugin == nullptr) {
        // The destructor does not run when a constructor throws, so each failure path frees the
        // world itself.
        lilv_world_free(world_);
        throw std::runtime_error("reference piano not found in " + bundleDirectory);
    }
    // These feature structs last just for the call, but the URID map they point to is a member and
    // outlives the instance.
    const LV2_Feature mapFeature{LV2_URID__map, urids_.feature()};
    const LV2_Feature* features[] = {&mapFeature, nullptr};
    instance_ = lilv_plugin_instantiate(plugin, sampleRate, features);
    if (instance_ == nullptr) {
        lilv_world_free(world_);
        throw std::runtime_error("reference piano refused to instantiate from " + bundleDirectory);
    }
    state_ = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    // Ports are wired by index: MIDI in, left, right, loaded-zone count. The plug-in keeps these
    // addresses, so the vectors must never be resized afterwards.
    lilv_instance_connect_port(instance_, 0, midiBuffer_.data());
    lilv_instance_connect_port(instance_, 1, left_.data());
    lilv_instance_connect_port(instance_, 2, right_.data());
    lilv_instance_connect_port(instance_, 3, &loadedZones_);
}

HostedPiano::~HostedPiano() {
    // The order matters: deactivate first, then free the instance, and last the world that holds
    // the plug-in's description.
    if (active_) lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
    lilv_world_free(world_);
}

namespace {

// Context for the state callbacks. They are lambdas without captures, as C function pointers
// require, so everything they need travels through the handle.
struct StateIo {
    UridMap* urids;
    StateMap* values;
    std::string scratch;
};

}  // namespace

LV2_State_Status HostedPiano::restore(const StateMap& properties) {
    if (state_ == nullptr) throw std::runtime_error("no state interface");
    // The callback returns pointers into this copy, which stays alive until the plug-in's restore
    // has returned.
    StateMap values = properties;
    StateIo io{&urids_, &values, {}};
    auto retrieve = [](LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                       uint32_t* flags) -> const void* {
        auto* io = static_cast<StateIo*>(handle);
        const char* uri = io->urids->unmap(key);
        if (uri == nullptr) return nullptr;
        auto it = io->values->find(uri);
        // A null return tells the plug-in that the property is absent from this state, so a test
        // can restore a single property.
        if (it == io->values->end()) return nullptr;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        StateValue& value = it->second;
        if (auto* f = std::get_if<float>(&value)) {
            *size = sizeof *f;
            *type = io->urids->map(LV2_ATOM__Float);
            return f;
        }
        if (auto* i = std::get_if<int32_t>(&value)) {
            *size = sizeof *i;
            *type = io->urids->map(LV2_ATOM__Int);
            return i;
        }
        if (auto* d = std::get_if<double>(&value)) {
            *size = sizeof *d;
            *type = io->urids->map(LV2_ATOM__Double);
            return d;
        }
        // The size of an atom string includes its terminating zero, hence the extra byte: "abc" is
        // passed as 4.
        auto& s = std::get<std::string>(value);
        *size = s.size() + 1;
        *type = io->urids->map(LV2_ATOM__String);
        return s.c_str();
    };
    // Map every key first so that the plug-in's lookups find them by URID.
    for (const auto& [uri, value] : values) urids_.map(uri.c_str());
    return state_->restore(instance_->lv2_handle, retrieve, &io, 0, nullptr);
}

StateMap HostedPiano::save() {
    if (state_ == nullptr) throw std::runtime_error("no state interface");
    StateMap values;
    StateIo io{&urids_, &values, {}};
    // Accepts floats and 32-bit integers and answers any other type or a wrong size with an error.
    // The value is copied during the call through memcpy, which makes no demand on its alignment.
    auto store = [](LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                    uint32_t) -> LV2_State_Status {
        auto* io = static_cast<StateIo*>(handle);
        const char* uri = io->urids->unmap(key);
        const char* typeUri = io->urids->unmap(type);
        if (uri == nullptr || typeUri == nullptr) return LV2_STATE_ERR_UNKNOWN;
        const std::string t = typeUri;
        if (t == LV2_ATOM__Float && size == sizeof(float)) {
            float f;
            std::memcpy(&f, value, sizeof f);
            (*io->values)[uri] = f;
        } else if (t == LV2_ATOM__Int && size == sizeof(int32_t)) {
            int32_t i;
            std::memcpy(&i, value, sizeof i);
            (*io->values)[uri] = i;
        } else {
            return LV2_STATE_ERR_BAD_TYPE;
        }
        return LV2_STATE_SUCCESS;
    };
    if (state_->save(instance_->lv2_handle, store, &io, 0, nullptr) != LV2_STATE_SUCCESS) {
        throw std::runtime_error("state save failed");
    }
    return values;
}

void HostedPiano::activate() {
    // Repeated calls do nothing, which lets render call this before every block.
    if (active_) return;
    lilv_instance_activate(instance_);
    active_ = true;
}

void HostedPiano::reset() {
    if (active_) lilv_instance_deactivate(instance_);
    active_ = false;
    // Messages queued before a reset are dropped, so they cannot leak into the next test's first
    // block.
    pending_.clear();
    activate();
}

void HostedPiano::send(std::vector<uint8_t> bytes, uint32_t offset) {
    pending_.emplace_back(offset, std::move(bytes));
}

StereoBlock HostedPiano::render(uint32_t frames) {
    if (frames > maxFrames) throw std::runtime_error("block too long");
    activate();
    // Events in a sequence must be in time order. The stable sort also keeps messages with equal
    // offsets in the order they were sent, so pedal down followed by key up at frame 0 stays that
    // way round.
    std::stable_sort(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Build the atom sequence by hand: header, then each event padded to 8 bytes.
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(midiBuffer_.data());
    seq->atom.type = urids_.map(LV2_ATOM__Sequence);
    seq->body.unit = 0;
    seq->body.pad = 0;
    // The atom's size covers its 8-byte body header but not the atom header before it. A 3-byte
    // note-on adds 16 + 3 = 19 bytes, padded to 24, so a sequence with one note has size 32.
    uint32_t used = sizeof(LV2_Atom_Sequence_Body);
    auto* base = reinterpret_cast<uint8_t*>(&seq->body);
    for (const auto& [offset, bytes] : pending_) {
        auto* event = reinterpret_cast<LV2_Atom_Event*>(base + used);
        event->time.frames = offset;
        event->body.type = urids_.map(LV2_MIDI__MidiEvent);
        event->body.size = static_cast<uint32_t>(bytes.size());
        std::memcpy(event + 1, bytes.data(), bytes.size());
        used += lv2_atom_pad_size(static_cast<uint32_t>(sizeof(LV2_Atom_Event) + bytes.size()));
    }
    seq->atom.size = used;
    // Each message is delivered once; the events are already copied into the port buffer.
    pending_.clear();
    lilv_instance_run(instance_, frames);
    return {std::vector<float>(left_.begin(), left_.begin() + frames),
            std::vector<float>(right_.begin(), right_.begin() + frames)};
}

float HostedPiano::renderFor(double seconds, uint32_t blockFrames) {
    // Rounds up to whole blocks: 1.2 s at 48000 Hz is 57600 frames, or 56.25 blocks of 1024, so 57
    // are rendered. At least one block runs even for zero seconds.
    auto blocks = static_cast<long>(std::ceil(seconds * sampleRate_ / blockFrames));
    float peak = 0;
    for (long i = 0; i < std::max(blocks, 1L); ++i) peak = render(blockFrames).peak();
    return peak;
}

bool HostedPiano::waitForLoadedZones(int count, std::chrono::duration<double> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The zone count is an output port, so it changes only when the plug-in runs. Queued MIDI
        // goes out with the first of these blocks, and one block is rendered even when the timeout
        // is zero.
        render(64);
        if (loadedZones() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quillora::refpiano::testing
