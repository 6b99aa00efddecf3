// The LV2 instrument's link to the plug-in's own user interface: the editor view request, and the
// two lock-free paths between the UI (main thread) and the plug-in (render thread).
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/lv2/lv2_editor_view.hpp"
#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {
namespace {

// Gives an empty string for a null node and for a URI that is not a local file, which
// `requestEditorView` takes as a UI without a usable binary. lilv allocates the parsed path, so it
// is copied before `lilv_free`.
std::string localPath(const LilvNode* node) {
    if (node == nullptr) return {};
    char* path = lilv_file_uri_parse(lilv_node_as_uri(node), nullptr);
    if (path == nullptr) return {};
    std::string result = path;
    lilv_free(path);
    return result;
}

}  // namespace

// Sizes the mirror and the sent values like `controls_`, so one port index addresses all three.
// The NaN in `sentToUi_` equals no value, not even itself, so the first `readForUi` delivers every
// control port.
void Lv2Instrument::initUiLink() {
    eventTransfer_ = UridMap::shared().map(LV2_ATOM__eventTransfer);
    controlMirror_.reset(new std::atomic<float>[controls_.size()]);
    for (size_t i = 0; i < controls_.size(); ++i) controlMirror_[i].store(controls_[i], std::memory_order_relaxed);
    sentToUi_.assign(controls_.size(), std::numeric_limits<float>::quiet_NaN());
    // Room for an event header and the largest message, rounded up to whole words: (16 + 4096) / 8
    // + 1 = 515. Allocating `uint64_t` gives the 8-byte alignment that atoms need.
    const size_t words = (sizeof(LV2_Atom_Event) + uiMessageBytes) / sizeof(uint64_t) + 1;
    uiScratch_.reset(new uint64_t[words]);
    uiMainScratch_.reset(new uint64_t[words]);
}

void Lv2Instrument::requestEditorView(std::function<void(std::unique_ptr<EditorView>)> completion) {
    LilvWorld* world = world_->get();
    std::unique_lock worldLock(world_->mutex());
    LilvNode* extensionData = lilv_new_uri(world, LV2_CORE__extensionData);
    LilvNode* showInterface = lilv_new_uri(world, LV2_UI__showInterface);
    std::vector<Lv2UiDescription> descriptions;
    LilvUIs* uis = lilv_plugin_get_uis(plugin_);
    LILV_FOREACH(uis, i, uis) {
        const LilvUI* ui = lilv_uis_get(uis, i);
        const LilvNode* uri = lilv_ui_get_uri(ui);
        lilv_world_load_resource(world, uri);  // the UI's own data file (rdfs:seeAlso)
        Lv2UiDescription description;
        description.uri = lilv_node_as_uri(uri);
        const LilvNodes* classes = lilv_ui_get_classes(ui);
        LILV_FOREACH(nodes, c, classes) description.types.emplace_back(lilv_node_as_uri(lilv_nodes_get(classes, c)));
        description.bundlePath = localPath(lilv_ui_get_bundle_uri(ui));
        description.binaryPath = localPath(lilv_ui_get_binary_uri(ui));
        description.showInterface = lilv_world_ask(world, uri, extensionData, showInterface);
        if (!description.binaryPath.empty()) descriptions.push_back(std::move(description));
    }
    lilv_uis_free(uis);
    lilv_node_free(showInterface);
    lilv_node_free(extensionData);
    worldLock.unlock();
    if (descriptions.empty()) {
        completion(nullptr);
    } else {
        completion(std::make_unique<Lv2EditorView>(*this, uri_, std::move(descriptions)));
    }
}

uint32_t Lv2Instrument::portIndex(std::string_view symbol) const {
    for (const Port& port : ports_) {
        if (port.symbol == symbol) return port.index;
    }
    return std::numeric_limits<uint32_t>::max();
}

LV2_Handle Lv2Instrument::instanceHandle() const {
    return instance_ != nullptr ? lilv_instance_get_handle(instance_) : nullptr;
}

const void* (*Lv2Instrument::extensionDataFunction() const)(const char*) {
    return instance_ != nullptr ? lilv_instance_get_descriptor(instance_)->extension_data : nullptr;
}

// The port and its kind are checked here because `applyUiWrites` indexes `controls_` and
// `atomBuffers_` with the queued port number without looking again.
bool Lv2Instrument::writeFromUi(uint32_t port, uint32_t protocol, uint32_t size, const void* buffer) noexcept {
    if (port >= atomBuffers_.size() || buffer == nullptr) return false;
    const auto description = std::find_if(ports_.begin(), ports_.end(), [&](const Port& p) { return p.index == port; });
    if (description == ports_.end()) return false;
    if (protocol == 0) {
        if (description->kind != PortKind::controlInput || size != sizeof(float)) return false;
    } else if (protocol == eventTransfer_) {
        if (description->kind != PortKind::atomInput || size < sizeof(LV2_Atom)) return false;
        // The atom states its own body size, which must fit in the bytes handed over: with a size
        // of 12 and a body of 8, 8 + 8 = 16 is more than 12 and the write is refused.
        if (sizeof(LV2_Atom) + static_cast<const LV2_Atom*>(buffer)->size > size) return false;
    } else {
        return false;
    }
    return uiToPlugin_.push(port, protocol, size, buffer);
}

// Pops each payload straight into the body of a scratch event, so an atom already sits behind its
// time stamp and only the stamp has to be filled in.
void Lv2Instrument::applyUiWrites() noexcept {
    auto* event = reinterpret_cast<LV2_Atom_Event*>(uiScratch_.get());
    PortMessageHeader header;
    while (uiToPlugin_.pop(header, &event->body)) {
        if (header.protocol == 0) {
            std::memcpy(&controls_[header.port], &event->body, sizeof(float));
            continue;
        }
        // A sequence must be in time order and this event is appended at its end, so frame 0 fits
        // only while the buffer holds no later event: this has to run before the block's MIDI is
        // written.
        event->time.frames = 0;
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffers_[header.port].data());
        // The capacity counts the bytes after the sequence's own atom header, 65536 - 8 = 65528.
        if (lv2_atom_sequence_append_event(sequence, atomBufferBytes - sizeof(LV2_Atom), event) == nullptr) {
            overflowedEvents_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// The mirror is updated even while no UI is attached, because `fullState` reads the port values
// from it too; only the atom events depend on `uiAttached_`.
void Lv2Instrument::publishForUi() noexcept {
    for (const Port& port : ports_) {
        if (port.kind == PortKind::controlInput || port.kind == PortKind::controlOutput) {
            controlMirror_[port.index].store(controls_[port.index], std::memory_order_relaxed);
        }
    }
    if (!uiAttached_.load(std::memory_order_relaxed)) return;
    for (const Port& port : ports_) {
        if (port.kind != PortKind::atomOutput) continue;
        const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(atomBuffers_[port.index].data());
        // A plug-in that wrote nothing may leave the chunk the host prepared.
        if (sequence->atom.type != sequenceType_ || sequence->atom.size > atomBufferBytes - sizeof(LV2_Atom)) continue;
        LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
            pluginToUi_.push(port.index, eventTransfer_, static_cast<uint32_t>(sizeof(LV2_Atom) + event->body.size),
                             &event->body);
        }
    }
}

// Forgets what was sent, so a newly attached UI gets every control value again and not just later
// changes.
void Lv2Instrument::setUiAttached(bool attached) {
    uiAttached_.store(attached, std::memory_order_relaxed);
    if (attached) std::fill(sentToUi_.begin(), sentToUi_.end(), std::numeric_limits<float>::quiet_NaN());
}

void Lv2Instrument::readForUi(const UiDelivery& deliver) {
    for (const Port& port : ports_) {
        if (port.kind != PortKind::controlInput && port.kind != PortKind::controlOutput) continue;
        // Only the newest value is seen here: a control that went from 0.2 to 0.5 and back between
        // two calls delivers nothing.
        const float value = controlMirror_[port.index].load(std::memory_order_relaxed);
        if (value == sentToUi_[port.index]) continue;
        sentToUi_[port.index] = value;
        deliver(port.index, 0, sizeof value, &value);
    }
    auto* body = uiMainScratch_.get();
    PortMessageHeader header;
    while (pluginToUi_.pop(header, body)) deliver(header.port, header.protocol, header.size, body);
}

}  // namespace quillora
