/*
 * Plays rendered stereo audio through one PipeWire filter node with two mono output ports and a
 * MIDI input port, and makes that node's links itself. Registry events fill a table of ports and
 * nodes; changes to it, to the filter's state, to the sinks or to the chosen source lead to
 * relink, which brings the existing links in line with the wanted ones. Apart from that control
 * path, onProcess reads a cycle's MIDI, renders it and fills the ports on the realtime thread. The
 * control side runs under the thread loop's lock; releaseNode must wait out running process calls
 * before it destroys the filter.
 */
#include "platform/pipewire/pipewire_midi_output.hpp"

#include <spa/control/control.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/errors.hpp"
#include "platform/pipewire/pipewire_connection.hpp"
#include "platform/pipewire/pipewire_output_stream.hpp"

namespace quillora {
namespace {

/// The longest cycle rendered; a longer quantum renders its first frames and silence after them.
constexpr uint32_t maximumCycleFrames = 8192;
/// Input events one cycle carries at most; more in one cycle are dropped.
constexpr size_t maximumInputEvents = 1024;
/// MIDI 2.0 universal packets on a control stream (PipeWire 1.4 and later), after SPA_CONTROL_OSC.
constexpr uint32_t controlTypeUmp = 4;

// A missing dictionary or key reads as an empty string, so callers can compare, copy or parse the
// result without a null check; a missing number parses as 0.
const char* property(const spa_dict* props, const char* key) {
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? value : "";
}

// The match is by substring and case-sensitive: "8 bit raw midi" passes through "midi" and a UMP
// format through "UMP", while "32 bit float mono audio" passes neither test.
bool isMidiFormat(const std::string& dsp) {
    return dsp.find("midi") != std::string::npos || dsp.find("UMP") != std::string::npos;
}

}  // namespace

// A copy of the properties a port was announced with, taken in onGlobal and not updated
// afterwards. `node` is the global id of the owning node, whose own entry may arrive later than
// the port's.
struct PipeWireMidiOutput::Port {
    uint32_t id = 0;
    uint32_t node = 0;
    bool output = false;
    bool midi = false;
    std::string name;
    std::string alias;
    std::string path;
    std::string channel;
};

struct PipeWireMidiOutput::Node {
    uint64_t serial = 0;
    std::string name;
    std::string description;
    std::string nick;
};

// The maps are keyed by registry global ids, so an entry must go as soon as its global is removed.
// `links` holds raw proxies that this object owns: whoever erases an entry destroys its proxy
// first.
struct PipeWireMidiOutput::Registry {
    pw_registry* registry = nullptr;
    spa_hook listener{};
    std::map<uint32_t, Port> ports;
    std::map<uint32_t, Node> nodes;
    /// Our links by (output port, input port).
    std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links;
    /// Source ports linked and announced, with the name they were announced by.
    std::map<uint32_t, std::string> linkedSources;
};

// Both buffers are allocated here at their full size, so a process call needs no allocation for
// them; `interleaved_` holds 8192 * 2 = 16384 samples. The observer registers as an early one, so
// on a lost server this node is released before the ordinary observers hear of it.
PipeWireMidiOutput::PipeWireMidiOutput(std::optional<std::string> midiSource, std::string nodeLatency)
    : PipeWireOutputBase(std::move(nodeLatency)),
      input_(new InputMidiEvent[maximumInputEvents]),
      interleaved_(new float[static_cast<size_t>(maximumCycleFrames) * 2]()),
      source_(std::move(midiSource)) {
    observerToken_ = connection_.addObserver([this](AudioSystemChange change) { onConnectionChange(change); }, true);
    connection_.watchXruns(&xruns_);
}

// The registry goes under the lock because its callbacks run on the loop thread with this object
// as their data. An observer call that still comes before removeObserver finds no registry, and
// relink returns at once. The xrun counter is a member, so the reporter must let go of it before
// the object ends.
PipeWireMidiOutput::~PipeWireMidiOutput() {
    stop();
    if (connection_.loop() != nullptr) {
        PipeWireLock lock(connection_.loop());
        dropRegistry();
    }
    connection_.unwatchXruns(&xruns_);
    connection_.removeObserver(observerToken_);
}

// Does nothing when a registry is already bound. The server answers a new binding by announcing
// every existing global, but only as later events, so a caller that needs the full table must wait
// for a round trip afterwards. On failure `registry_` stays null, which the other methods check
// for.
void PipeWireMidiOutput::bindRegistry(pw_core* core) {
    if (registry_) return;
    auto registry = std::make_unique<Registry>();
    registry->registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry->registry == nullptr) return;
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            static_cast<PipeWireMidiOutput*>(self)->onGlobal(id, type, props);
        };
        e.global_remove = [](void* self, uint32_t id) { static_cast<PipeWireMidiOutput*>(self)->onGlobalRemove(id); };
        return e;
    }();
    // PipeWire keeps the addresses of the hook and of the event table. The table is therefore
    // static, and the hook lives in the heap-allocated Registry, whose address does not change
    // when the unique_ptr moves into `registry_`.
    pw_registry_add_listener(registry->registry, &registry->listener, &events, this);
    registry_ = std::move(registry);
}

// The hook is a member of the Registry, so it has to be unlinked before reset frees that memory.
// The announced sources are forgotten too, so a later binding announces them again.
void PipeWireMidiOutput::dropRegistry() {
    if (!registry_) return;
    for (auto& [key, proxy] : registry_->links) pw_proxy_destroy(proxy);
    spa_hook_remove(&registry_->listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_->registry));
    registry_.reset();
}

void PipeWireMidiOutput::onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    if (!registry_) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        Port port;
        port.id = id;
        port.node = static_cast<uint32_t>(std::strtoul(property(props, PW_KEY_NODE_ID), nullptr, 10));
        port.output = std::strcmp(property(props, PW_KEY_PORT_DIRECTION), "out") == 0;
        port.midi = isMidiFormat(property(props, PW_KEY_FORMAT_DSP));
        port.name = property(props, PW_KEY_PORT_NAME);
        port.alias = property(props, PW_KEY_PORT_ALIAS);
        port.path = property(props, PW_KEY_OBJECT_PATH);
        port.channel = property(props, PW_KEY_AUDIO_CHANNEL);
        registry_->ports[id] = std::move(port);
        // Ports and nodes can arrive in either order, and a source chosen by its node's name
        // cannot match until the node is known. Both branches therefore end in relink, and the
        // later arrival completes the link.
        relink();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        Node node;
        node.serial = std::strtoull(property(props, PW_KEY_OBJECT_SERIAL), nullptr, 10);
        node.name = property(props, PW_KEY_NODE_NAME);
        node.description = property(props, PW_KEY_NODE_DESCRIPTION);
        node.nick = property(props, PW_KEY_NODE_NICK);
        registry_->nodes[id] = std::move(node);
        relink();
    }
}

void PipeWireMidiOutput::onGlobalRemove(uint32_t id) {
    if (!registry_) return;
    // The source leaves `linkedSources` before relink runs, so its end is reported once, as gone
    // away, and not a second time as unlinked.
    if (auto linked = registry_->linkedSources.find(id); linked != registry_->linkedSources.end()) {
        connection_.reportLine("MIDI input source went away: " + linked->second + "\n");
        registry_->linkedSources.erase(linked);
    }
    registry_->ports.erase(id);
    registry_->nodes.erase(id);
    // Links to a port that went away went with it.
    for (auto it = registry_->links.begin(); it != registry_->links.end();) {
        if (it->first.first == id || it->first.second == id) {
            pw_proxy_destroy(it->second);
            it = registry_->links.erase(it);
        } else {
            ++it;
        }
    }
    relink();
}

// The alias wins; without one the name is built from node and port, so node "synth" with port
// "out" gives "synth:out". A node not yet in the registry leaves the part before the colon empty.
std::string PipeWireMidiOutput::sourceName(const Port& port) const {
    if (!port.alias.empty()) return port.alias;
    const auto node = registry_->nodes.find(port.node);
    return (node != registry_->nodes.end() ? node->second.name : std::string()) + ":" + port.name;
}

// Comparisons are exact. A port's own names select that port, whereas a node's name, description
// or nick selects every MIDI output of the node, so one setting can link several sources.
bool PipeWireMidiOutput::matchesSource(const Port& port) const {
    if (!source_ || !port.midi || !port.output) return false;
    if (*source_ == allMidiSources) return true;
    const std::string& wanted = *source_;
    if (wanted == port.name || wanted == port.alias || wanted == port.path || wanted == sourceName(port)) return true;
    const auto node = registry_->nodes.find(port.node);
    if (node == registry_->nodes.end()) return false;
    return wanted == node->second.name || wanted == node->second.description || wanted == node->second.nick;
}

// Works out the complete set of wanted links, destroys existing ones outside it and creates those
// lacking. Links that stay wanted are not touched, so an unrelated registry event does not
// interrupt sound. It can be called at any time under the lock: without a registry, a filter, a
// ready core or the own node's registry entry it returns, and a later event calls it again.
void PipeWireMidiOutput::relink() {
    if (!registry_ || filter_ == nullptr) return;
    pw_core* core = connection_.coreIfReady();
    if (core == nullptr) return;
    const uint32_t own = pw_filter_get_node_id(filter_);
    if (own == SPA_ID_INVALID || registry_->nodes.find(own) == registry_->nodes.end()) return;

    // The sink: the selected one by serial, else the default, else the first there is.
    std::optional<uint32_t> sink;
    const auto sinks = connection_.sinks();
    const auto defaultName = connection_.defaultSinkName();
    for (const auto& [id, candidate] : sinks) {
        if (targetSerial_ ? candidate.serial == *targetSerial_ : defaultName && candidate.name == *defaultName)
            sink = id;
    }
    // The fallback applies only when no sink was selected. A selected serial that is absent leaves
    // `sink` empty, so the audio ports stay unlinked instead of playing on another device.
    if (!sink && !targetSerial_ && !sinks.empty()) sink = sinks.begin()->first;

    std::set<std::pair<uint32_t, uint32_t>> wanted;
    std::optional<uint32_t> midiIn;
    for (const auto& [id, port] : registry_->ports) {
        if (port.node != own) continue;
        if (!port.output && port.midi) midiIn = id;
        if (!port.output || port.midi || !sink) continue;
        // Channels pair by name: own port 40 with channel FL and sink port 51 with channel FL give
        // the key {40, 51}, while a sink port with channel FR is passed over for it.
        for (const auto& [sinkPortId, sinkPort] : registry_->ports)
            if (sinkPort.node == *sink && !sinkPort.output && !sinkPort.midi && sinkPort.channel == port.channel)
                wanted.insert({id, sinkPortId});
    }
    std::map<uint32_t, std::string> sources;
    if (midiIn) {
        for (const auto& [id, port] : registry_->ports) {
            if (port.node == own || !matchesSource(port)) continue;
            wanted.insert({id, *midiIn});
            sources[id] = sourceName(port);
        }
    }
    for (auto it = registry_->links.begin(); it != registry_->links.end();) {
        if (wanted.count(it->first) == 0) {
            pw_proxy_destroy(it->second);
            it = registry_->links.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& key : wanted) {
        if (registry_->links.count(key) != 0) continue;
        const Port& out = registry_->ports[key.first];
        const Port& in = registry_->ports[key.second];
        // With linger off, the server removes the link when this client goes away. The create call
        // only borrows the dictionary, so the properties are freed here whether or not a proxy
        // came back.
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        if (props == nullptr) continue;
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out.node);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", key.first);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in.node);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", key.second);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (proxy != nullptr) registry_->links[key] = proxy;
    }
    // Until the new node's MIDI port is in the registry, what is linked says nothing about the sources.
    if (!midiIn) return;
    for (auto it = registry_->linkedSources.begin(); it != registry_->linkedSources.end();) {
        if (sources.count(it->first) == 0) {
            connection_.reportLine("MIDI input source unlinked: " + it->second + "\n");
            it = registry_->linkedSources.erase(it);
        } else {
            ++it;
        }
    }
    // emplace succeeds only for a source not yet announced, so repeated calls of relink print one
    // line per source.
    for (const auto& [id, name] : sources) {
        if (registry_->linkedSources.emplace(id, name).second)
            connection_.reportLine("MIDI input source linked: " + name + "\n");
    }
}

// Returns false only when no filter could be made. Later failures are recorded in `failed_` and
// `errorText_` and still return true, because by then `filter_` exists and releaseNode has to
// destroy it.
bool PipeWireMidiOutput::connectNode(pw_core* core) {
    connectRate();
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME,
        "quillora-piano-host", PW_KEY_NODE_DESCRIPTION, "quillora-piano-host", PW_KEY_APP_NAME, "quillora-piano-host",
        PW_KEY_NODE_LATENCY, nodeLatency_.c_str(), PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
    if (properties == nullptr) return false;
    filter_ = pw_filter_new(core, "quillora-piano-host", properties);
    if (filter_ == nullptr) return false;
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = [](void* self, pw_filter_state, pw_filter_state state, const char* error) {
            static_cast<PipeWireMidiOutput*>(self)->onStateChanged(state, error);
        };
        e.process = &PipeWireMidiOutput::onProcess;
        return e;
    }();
    filterListener_ = spa_hook{};
    // The listener is added before pw_filter_connect so that the first state changes are not
    // missed.
    pw_filter_add_listener(filter_, &filterListener_, &events, this);
    const auto audioPort = [&](const char* name, const char* channel) {
        return pw_filter_add_port(filter_, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                  pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                    name, PW_KEY_AUDIO_CHANNEL, channel, nullptr),
                                  nullptr, 0);
    };
    left_ = audioPort("output_FL", "FL");
    right_ = audioPort("output_FR", "FR");
    midi_ = pw_filter_add_port(
        filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME, "midi_input", nullptr), nullptr, 0);
    failed_ = false;
    errorText_.clear();
    state_ = PW_FILTER_STATE_CONNECTING;
    generation_.fetch_add(1, std::memory_order_relaxed);
    if (left_ == nullptr || right_ == nullptr || midi_ == nullptr) {
        failed_ = true;
        errorText_ = "the ports could not be added";
        return true;
    }
    // Set before the connect call, since process calls may begin on another thread before that
    // call returns, and onProcess leaves without rendering while this is false.
    connected_.store(true, std::memory_order_release);
    const int connected = pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    if (connected < 0) {
        failed_ = true;
        errorText_ = spa_strerror(connected);
    }
    return true;
}

// The order matters: the flags are cleared first, so that new process calls turn back, and then
// the running ones are waited out. Only after that may the filter and its port handles be
// destroyed, as onProcess uses them without the lock.
void PipeWireMidiOutput::releaseNode() {
    rendering_.store(false, std::memory_order_seq_cst);
    connected_.store(false, std::memory_order_seq_cst);
    waitOutProcessCalls();
    if (filter_ == nullptr) return;
    if (registry_) {
        // The sources stay announced: the next filter links them again without a line, unless they
        // went away meanwhile.
        for (auto& [key, proxy] : registry_->links) pw_proxy_destroy(proxy);
        registry_->links.clear();
    }
    // Disconnecting reports a state change from within the call. The flag makes onStateChanged
    // ignore it, so a deliberate release is not handled as a node that ended by itself; `state_`
    // is set by hand below for the same reason.
    releasing_ = true;
    pw_filter_disconnect(filter_);
    spa_hook_remove(&filterListener_);
    pw_filter_destroy(filter_);
    releasing_ = false;
    filter_ = nullptr;
    left_ = right_ = midi_ = nullptr;
    state_ = PW_FILTER_STATE_UNCONNECTED;
}

// The change takes effect at once: relink drops links to sources that no longer match and adds the
// new ones. With no source given, all MIDI links go and the audio links stay.
void PipeWireMidiOutput::setMidiSource(const std::optional<std::string>& source) {
    if (connection_.loop() == nullptr) return;
    PipeWireLock lock(connection_.loop());
    source_ = source;
    relink();
}

std::optional<std::string> PipeWireMidiOutput::midiSource() const {
    // Without a loop setMidiSource changes nothing, so the value can be read without a lock.
    if (connection_.loop() == nullptr) return source_;
    PipeWireLock lock(connection_.loop());
    return source_;
}

// Needs no running filter. The registry is bound before the round trip, so the server's
// announcements arrive ahead of its answer and the table is complete when the wait ends. Raises as
// readyCore and roundTrip do.
std::vector<PipeWireMidiSource> PipeWireMidiOutput::midiSources() {
    static constexpr const char* label = "Listing MIDI sources";
    if (connection_.loop() == nullptr) throw PianoHostError::audio(label, EIO);
    PipeWireLock lock(connection_.loop());
    pw_core* core = connection_.readyCore(label);
    bindRegistry(core);
    connection_.roundTrip(label, label);
    std::vector<PipeWireMidiSource> sources;
    if (!registry_) return sources;
    // Without a filter the invalid id stands in, which matches no announced node, so nothing is
    // left out as our own.
    const uint32_t own = filter_ != nullptr ? pw_filter_get_node_id(filter_) : SPA_ID_INVALID;
    for (const auto& [id, port] : registry_->ports) {
        if (!port.midi || !port.output || port.node == own) continue;
        const auto node = registry_->nodes.find(port.node);
        sources.push_back({sourceName(port), node != registry_->nodes.end() ? node->second.name : std::string(),
                           port.name, port.alias});
    }
    return sources;
}

// Fills `input_` with the cycle's MIDI 1.0 messages and returns their number, 0 when the port has
// no buffer or the buffer is no control sequence.
size_t PipeWireMidiOutput::readInput(uint32_t frames) noexcept {
    auto* pod = static_cast<spa_pod*>(pw_filter_get_dsp_buffer(midi_, frames));
    if (pod == nullptr || !spa_pod_is_sequence(pod)) return 0;
    auto* sequence = reinterpret_cast<spa_pod_sequence*>(pod);
    size_t count = 0;
    uint64_t skipped = 0;
    const auto add = [&](uint32_t offset, const Midi1Message& message) {
        // Once the array is full messages are dropped but parsing goes on, so the byte filter's
        // state stays in step with the stream. Offsets are held inside the cycle: with 256 frames,
        // an offset of 300 becomes 255.
        if (count == maximumInputEvents) return;
        input_[count++] = InputMidiEvent{std::min(offset, frames > 0 ? frames - 1 : 0), message.length, message.bytes};
    };
    spa_pod_control* control = nullptr;
    SPA_POD_SEQUENCE_FOREACH(sequence, control) {
        const auto* body = static_cast<const uint8_t*>(SPA_POD_BODY(&control->value));
        const uint32_t size = SPA_POD_BODY_SIZE(&control->value);
        if (control->type == SPA_CONTROL_Midi) {
            for (uint32_t i = 0; i < size; ++i) {
                if (auto message = byteFilter_.take(body[i])) {
                    add(control->offset, *message);
                } else {
                    ++skipped;
                }
            }
        } else if (control->type == controlTypeUmp) {
            uint32_t words[4];
            // The first word of a packet tells its length, and a packet cut off by the end of the
            // body stops the loop. In 12 bytes, a two-word and a one-word packet move `at` from 0
            // to 8 to 12. The loop relies on umpWordCount giving 1 to 4: 0 would never advance,
            // and more would overrun `words`.
            for (uint32_t at = 0; at + 4 <= size;) {
                std::memcpy(&words[0], body + at, 4);
                const uint32_t wordCount = umpWordCount(words[0]);
                if (at + wordCount * 4 > size) break;
                std::memcpy(words, body + at, wordCount * 4);
                std::array<Midi1Message, maximumMidi1PerUmp> out{};
                const size_t made = translateUmp(std::span<const uint32_t>(words, wordCount), out);
                if (made == 0) skipped += wordCount * 4;
                // One packet can become several MIDI 1.0 messages; all of them take the packet's
                // offset and keep their order.
                for (size_t i = 0; i < made; ++i) add(control->offset, out[i]);
                at += wordCount * 4;
            }
        }
    }
    if (skipped != 0) skippedBytes_.fetch_add(skipped, std::memory_order_relaxed);
    return count;
}

void PipeWireMidiOutput::onProcess(void* data, spa_io_position* position) noexcept {
    auto* self = static_cast<PipeWireMidiOutput*>(data);
    // This must precede the check of `connected_`. releaseNode clears the flag before it waits, so
    // a call either sees false and leaves, or is one that the release waits for.
    const ProcessCall call(*self);
    if (!self->connected_.load(std::memory_order_seq_cst) || position == nullptr) return;
    const uint32_t cycle = static_cast<uint32_t>(position->clock.duration);
    // A cycle of 10000 frames renders 8192, and the last loop writes 1808 frames of silence. The
    // port buffers are requested for the whole cycle because both loops together fill it.
    const uint32_t frames = std::min(cycle, maximumCycleFrames);
    auto* left = static_cast<float*>(pw_filter_get_dsp_buffer(self->left_, cycle));
    auto* right = static_cast<float*>(pw_filter_get_dsp_buffer(self->right_, cycle));
    const size_t events = self->readInput(cycle);
    const double rate = self->rate_.load(std::memory_order_relaxed);

    const int64_t cycleStart = static_cast<int64_t>(position->clock.nsec);
    const auto [placed, restarted] = self->placeCycle(
        GraphPosition{position->clock.position, position->clock.rate.num, position->clock.rate.denom, cycleStart}, rate,
        frames);
    if (restarted) self->byteFilter_.reset();
    // A gap counts as one xrun however many frames it spans; the connection's reporting thread
    // reads the counter.
    if (placed.discontinuityFrames > 0) self->xruns_.fetch_add(1, std::memory_order_relaxed);
    RenderTiming timing{cycleStart, placed.discontinuityFrames, true, placed.newTimeline};
    // The span points into `input_`, which the next cycle overwrites, so the renderer may use the
    // events only during this call.
    timing.inputMidi = std::span<const InputMidiEvent>(self->input_.get(), events);

    float* interleaved = self->interleaved_.get();
    self->renderInto(interleaved, frames, timing);
    // Frame i lies at 2i and 2i + 1, so frame 3 comes from samples 6 and 7. A port without a
    // buffer is skipped, but rendering has taken place all the same, so the renderer still
    // receives the cycle's timing and MIDI.
    for (uint32_t i = 0; i < frames; ++i) {
        if (left != nullptr) left[i] = interleaved[2 * i];
        if (right != nullptr) right[i] = interleaved[2 * i + 1];
    }
    for (uint32_t i = frames; i < cycle; ++i) {
        if (left != nullptr) left[i] = 0;
        if (right != nullptr) right[i] = 0;
    }
}

// `state_` is stored before the handlers run, and signal comes last, so a woken waiter sees the
// new state with its consequences already applied.
void PipeWireMidiOutput::onStateChanged(pw_filter_state state, const char* error) {
    if (releasing_) return;
    state_ = state;
    switch (state) {
        case PW_FILTER_STATE_PAUSED:
            // The node is in the registry from here on: link its ports.
            relink();
            break;
        case PW_FILTER_STATE_STREAMING:
            relink();
            onNodeStreaming();
            break;
        case PW_FILTER_STATE_ERROR:
        case PW_FILTER_STATE_UNCONNECTED:
            onNodeEnded(error);
            break;
        default:
            break;
    }
    connection_.signal();
}

// On a lost server the filter is released before the registry is dropped, while the link proxies
// can still be destroyed through it. A returning server causes nothing here.
void PipeWireMidiOutput::onConnectionChange(AudioSystemChange change) {
    if (change == AudioSystemChange::serverLost) {
        wanted_ = false;
        releaseNode();
        dropRegistry();
        return;
    }
    // A new default sink: the audio ports follow it when no sink was selected.
    if (change == AudioSystemChange::defaultOutput || change == AudioSystemChange::devices) relink();
}

}  // namespace quillora
