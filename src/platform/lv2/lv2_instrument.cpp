#include "platform/lv2/lv2_instrument.hpp"

#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {
namespace {

struct NodeDeleter {
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

/// Features a plug-in may require that the host satisfies by how it behaves rather than by data.
constexpr const char* behaviouralFeatures[] = {
    LV2_CORE__hardRTCapable,
    LV2_CORE__inPlaceBroken,
    LV2_CORE__isLive,
    LV2_STATE__loadDefaultState,  // see applyDefaultState
};

/// Loads the plug-in's library and checks that it describes the plug-in. Returns the dlopen handle.
void* loadBinary(const LilvPlugin* plugin, const std::string& uri) {
    const LilvNode* library = lilv_plugin_get_library_uri(plugin);
    if (library == nullptr) throw PianoHostError::instantiate("the plug-in " + uri + " names no binary");
    char* path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr);
    if (path == nullptr) throw PianoHostError::instantiate("the binary of " + uri + " is not a local file");
    const std::string binaryPath = path;
    lilv_free(path);

    dlerror();
    void* handle = dlopen(binaryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw PianoHostError::instantiate("could not load " + binaryPath + ": " + (reason ? reason : "unknown error"));
    }
    if (auto descriptors = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"))) {
        for (uint32_t i = 0;; ++i) {
            const LV2_Descriptor* descriptor = descriptors(i);
            if (descriptor == nullptr) break;
            if (descriptor->URI != nullptr && uri == descriptor->URI) return handle;
        }
    } else if (dlsym(handle, "lv2_lib_descriptor") != nullptr) {
        return handle;  // described on instantiation
    }
    dlclose(handle);
    throw PianoHostError::instantiate("returned no Audio Unit");
}

}  // namespace

Lv2Instrument::Lv2Instrument(std::shared_ptr<Lv2World> world, const LilvPlugin* plugin)
    : world_(std::move(world)),
      plugin_(plugin),
      uri_(lilv_node_as_uri(lilv_plugin_get_uri(plugin))),
      paths_(Lv2StatePaths::defaultRoot(uri_)) {
    auto& table = UridMap::shared();
    sequenceType_ = table.map(LV2_ATOM__Sequence);
    chunkType_ = table.map(LV2_ATOM__Chunk);
    midiEventType_ = table.map(LV2_MIDI__MidiEvent);

    buildFeatures();
    LilvNodes* required = lilv_plugin_get_required_features(plugin_);
    std::string missing;
    LILV_FOREACH(nodes, i, required) {
        const std::string feature = lilv_node_as_uri(lilv_nodes_get(required, i));
        const bool offered = std::any_of(features_.begin(), features_.end(),
                                         [&](const LV2_Feature* f) { return f && feature == f->URI; }) ||
                             std::any_of(std::begin(behaviouralFeatures), std::end(behaviouralFeatures),
                                         [&](const char* f) { return feature == f; });
        if (!offered && missing.empty()) missing = feature;
    }
    lilv_nodes_free(required);
    if (!missing.empty()) {
        throw PianoHostError::instantiate("the plug-in requires the LV2 feature " + missing +
                                          ", which this host does not offer");
    }
    describePorts();
    initUiLink();
    binary_ = loadBinary(plugin_, uri_);
}

Lv2Instrument::~Lv2Instrument() {
    if (instance_ != nullptr) {
        worker_.stop();
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    if (binary_ != nullptr) dlclose(binary_);
}

void Lv2Instrument::buildFeatures() {
    auto& table = UridMap::shared();
    const LV2_URID floatType = table.map(LV2_ATOM__Float);
    const LV2_URID intType = table.map(LV2_ATOM__Int);
    auto option = [&](const char* key, LV2_URID type, const void* value) {
        return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, table.map(key), sizeof(int32_t), type, value};
    };
    options_ = {
        option(LV2_PARAMETERS__sampleRate, floatType, &optionSampleRate_),
        option(LV2_BUF_SIZE__minBlockLength, intType, &optionMinBlock_),
        option(LV2_BUF_SIZE__maxBlockLength, intType, &optionMaxBlock_),
        option(LV2_BUF_SIZE__nominalBlockLength, intType, &optionNominalBlock_),
        option(LV2_BUF_SIZE__sequenceSize, intType, &optionSequenceSize_),
        LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    featureStorage_ = {
        {LV2_URID__map, table.mapFeature()},
        {LV2_URID__unmap, table.unmapFeature()},
        {LV2_OPTIONS__options, options_.data()},
        {LV2_BUF_SIZE__boundedBlockLength, nullptr},
        {LV2_WORKER__schedule, worker_.scheduleFeature()},
        {LV2_STATE__mapPath, paths_.mapPath()},
        {LV2_STATE__makePath, paths_.makePath()},
        {LV2_STATE__freePath, paths_.freePath()},
    };
    features_.clear();
    for (const auto& feature : featureStorage_) features_.push_back(&feature);
    features_.push_back(nullptr);
}

void Lv2Instrument::describePorts() {
    LilvWorld* world = world_->get();
    Node input(lilv_new_uri(world, LV2_CORE__InputPort));
    Node output(lilv_new_uri(world, LV2_CORE__OutputPort));
    Node control(lilv_new_uri(world, LV2_CORE__ControlPort));
    Node audio(lilv_new_uri(world, LV2_CORE__AudioPort));
    Node cv(lilv_new_uri(world, LV2_CORE__CVPort));
    Node atom(lilv_new_uri(world, LV2_ATOM__AtomPort));
    Node midiEvent(lilv_new_uri(world, LV2_MIDI__MidiEvent));
    Node optional(lilv_new_uri(world, LV2_CORE__connectionOptional));

    const uint32_t count = lilv_plugin_get_num_ports(plugin_);
    std::vector<float> minimums(count), maximums(count), defaults(count);
    lilv_plugin_get_port_ranges_float(plugin_, minimums.data(), maximums.data(), defaults.data());
    controls_.assign(count, 0.0f);
    atomBuffers_.assign(count, {});

    std::optional<uint32_t> firstAtomInput;
    for (uint32_t index = 0; index < count; ++index) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, index);
        Port description;
        description.index = index;
        description.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
        const bool isInput = lilv_port_is_a(plugin_, port, input.get());
        const bool isOutput = lilv_port_is_a(plugin_, port, output.get());
        if (lilv_port_is_a(plugin_, port, control.get()) && (isInput || isOutput)) {
            description.kind = isInput ? PortKind::controlInput : PortKind::controlOutput;
            float value = defaults[index];
            if (std::isnan(value)) value = std::isnan(minimums[index]) ? 0.0f : minimums[index];
            description.defaultValue = value;
            controls_[index] = value;
            if (isInput) controlInputs_.emplace(description.symbol, index);
        } else if (lilv_port_is_a(plugin_, port, audio.get()) && (isInput || isOutput)) {
            description.kind = isInput ? PortKind::audioInput : PortKind::audioOutput;
            if (isOutput) audioOutputs_.push_back(index);
        } else if (lilv_port_is_a(plugin_, port, cv.get()) && (isInput || isOutput)) {
            description.kind = isInput ? PortKind::cvInput : PortKind::cvOutput;
        } else if (lilv_port_is_a(plugin_, port, atom.get()) && (isInput || isOutput)) {
            description.kind = isInput ? PortKind::atomInput : PortKind::atomOutput;
            atomBuffers_[index].assign(atomBufferBytes / sizeof(uint64_t), 0);
            if (isInput) {
                if (!firstAtomInput) firstAtomInput = index;
                if (!midiInput_ && lilv_port_supports_event(plugin_, port, midiEvent.get())) midiInput_ = index;
            }
        } else if (lilv_port_has_property(plugin_, port, optional.get())) {
            continue;  // left unconnected
        } else {
            throw PianoHostError::instantiate("the port " + description.symbol + " of " + uri_ +
                                              " has a type this host does not support");
        }
        ports_.push_back(std::move(description));
    }
    if (!midiInput_) midiInput_ = firstAtomInput;
}

void Lv2Instrument::connectPorts() {
    for (const Port& port : ports_) {
        void* buffer = nullptr;
        switch (port.kind) {
            case PortKind::controlInput:
            case PortKind::controlOutput:
                buffer = &controls_[port.index];
                break;
            case PortKind::audioInput:
            case PortKind::cvInput:
                buffer = silence_.data();
                break;
            case PortKind::audioOutput:
            case PortKind::cvOutput:
                buffer = discard_.data();
                break;
            case PortKind::atomInput:
                buffer = atomBuffers_[port.index].data();
                prepareSequence(buffer, sequenceType_, sizeof(LV2_Atom_Sequence_Body));
                break;
            case PortKind::atomOutput:
                buffer = atomBuffers_[port.index].data();
                prepareSequence(buffer, chunkType_, atomBufferBytes - sizeof(LV2_Atom));
                break;
        }
        lilv_instance_connect_port(instance_, port.index, buffer);
    }
}

void Lv2Instrument::prepareSequence(void* buffer, uint32_t type, uint32_t size) noexcept {
    auto* sequence = static_cast<LV2_Atom_Sequence*>(buffer);
    sequence->atom.type = type;
    sequence->atom.size = size;
    sequence->body.unit = 0;  // frames
    sequence->body.pad = 0;
}

void Lv2Instrument::allocateRenderResources(double sampleRate, uint32_t maximumFrames) {
    if (!(sampleRate > 0) || maximumFrames == 0) {
        throw PianoHostError::audio("allocate render resources", -50);
    }
    if (instance_ != nullptr) {
        if (sampleRate == sampleRate_ && maximumFrames == maximumFrames_) return;
        deallocateRenderResources();
    }
    optionSampleRate_ = static_cast<float>(sampleRate);
    optionMinBlock_ = 0;
    optionMaxBlock_ = static_cast<int32_t>(maximumFrames);
    optionNominalBlock_ = static_cast<int32_t>(maximumFrames);
    silence_.assign(maximumFrames, 0.0f);
    discard_.assign(maximumFrames, 0.0f);

    instance_ = lilv_plugin_instantiate(plugin_, sampleRate, features_.data());
    if (instance_ == nullptr) throw PianoHostError::instantiate("returned no Audio Unit");
    sampleRate_ = sampleRate;
    maximumFrames_ = maximumFrames;
    connectPorts();

    stateInterface_ =
        static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    if (const auto* work = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
        work != nullptr && work->work != nullptr) {
        worker_.start(lilv_instance_get_handle(instance_), work);
    }
    applyDefaultState();
    if (pendingProperties_ && stateInterface_ != nullptr) {
        restoreStateProperties(*stateInterface_, lilv_instance_get_handle(instance_), *pendingProperties_,
                               features_.data());
    }
    pendingProperties_.reset();
    lilv_instance_activate(instance_);
}

void Lv2Instrument::deallocateRenderResources() {
    if (instance_ == nullptr) return;
    // The next instance picks up where this one left off.
    if (stateInterface_ != nullptr) {
        pendingProperties_ =
            saveStateProperties(*stateInterface_, lilv_instance_get_handle(instance_), features_.data());
    }
    worker_.stop();
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
    instance_ = nullptr;
    stateInterface_ = nullptr;
    sampleRate_ = 0;
    maximumFrames_ = 0;
    queue_.clear();
}

std::optional<PlistDictionary> Lv2Instrument::fullState() {
    PlistDictionary ports;
    for (const auto& [symbol, index] : controlInputs_) ports[symbol] = static_cast<double>(controls_[index]);
    PlistDictionary properties;
    if (instance_ != nullptr && stateInterface_ != nullptr) {
        properties = saveStateProperties(*stateInterface_, lilv_instance_get_handle(instance_), features_.data());
    } else if (instance_ == nullptr && pendingProperties_) {
        properties = *pendingProperties_;
    }
    PlistDictionary state;
    state["plugin"] = uri_;
    state["ports"] = std::move(ports);
    state["properties"] = std::move(properties);
    return state;
}

void Lv2Instrument::setFullState(const PlistDictionary& state) {
    const auto plugin = state.find("plugin");
    if (plugin == state.end() || !plugin->second.is<std::string>() || plugin->second.as<std::string>() != uri_) return;

    if (const auto ports = state.find("ports"); ports != state.end() && ports->second.is<PlistDictionary>()) {
        for (const auto& [symbol, value] : ports->second.as<PlistDictionary>()) {
            const auto port = controlInputs_.find(symbol);
            if (port == controlInputs_.end()) continue;
            if (const auto* real = value.getIf<double>()) {
                controls_[port->second] = static_cast<float>(*real);
            } else if (const auto* integer = value.getIf<int64_t>()) {
                controls_[port->second] = static_cast<float>(*integer);
            }
        }
    }
    const auto properties = state.find("properties");
    if (properties == state.end() || !properties->second.is<PlistDictionary>()) return;
    const auto& dictionary = properties->second.as<PlistDictionary>();
    if (instance_ == nullptr) {
        pendingProperties_ = dictionary;
    } else if (stateInterface_ != nullptr) {
        restoreStateProperties(*stateInterface_, lilv_instance_get_handle(instance_), dictionary, features_.data());
    }
}

void Lv2Instrument::scheduleMidiEvent(int64_t sampleTime, uint8_t cable, int32_t length,
                                      const uint8_t* bytes) noexcept {
    queue_.push(sampleTime, cable, length, bytes);
}

uint64_t Lv2Instrument::droppedMidiEvents() const noexcept {
    return queue_.dropped() + overflowedEvents_.load(std::memory_order_relaxed);
}

AudioFormat Lv2Instrument::outputFormat() const {
    return AudioFormat{static_cast<uint32_t>(audioOutputs_.size()), instance_ != nullptr ? sampleRate_ : 0.0};
}

void Lv2Instrument::setOfflineRender(bool offline) {
    offline_.store(offline);
}

void Lv2Instrument::reset() {
    queue_.clear();
    if (instance_ == nullptr) return;
    lilv_instance_deactivate(instance_);
    lilv_instance_activate(instance_);
    flushVoices();
}

void Lv2Instrument::flushVoices() {
    // Many plug-ins keep their voices across deactivate/activate. Release every note (pedal up,
    // all sound off, all notes off on each channel) and render into scratch buffers until a
    // whole block is silent, so the next rendered block starts from silence.
    if (!midiInput_ || audioOutputs_.empty()) return;
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffers_[*midiInput_].data());
    prepareSequence(sequence, sequenceType_, sizeof(LV2_Atom_Sequence_Body));
    for (uint8_t channel = 0; channel < 16; ++channel) {
        for (uint8_t controller : {64, 120, 123}) {
            const uint8_t bytes[3] = {static_cast<uint8_t>(0xB0 | channel), controller, 0};
            appendMidiEvent(sequence, 0, bytes, 3);
        }
    }
    std::vector<std::vector<float>> scratch(audioOutputs_.size(), std::vector<float>(maximumFrames_));
    for (size_t channel = 0; channel < audioOutputs_.size(); ++channel) {
        lilv_instance_connect_port(instance_, audioOutputs_[channel], scratch[channel].data());
    }
    const auto blocks = static_cast<uint32_t>(std::ceil(flushSeconds * sampleRate_ / maximumFrames_));
    for (uint32_t block = 0; block < blocks; ++block) {
        worker_.deliverResponses();
        lilv_instance_run(instance_, maximumFrames_);
        worker_.endRun();
        prepareSequence(sequence, sequenceType_, sizeof(LV2_Atom_Sequence_Body));
        const bool silent = std::all_of(scratch.begin(), scratch.end(), [](const std::vector<float>& channel) {
            return std::all_of(channel.begin(), channel.end(), [](float sample) { return sample == 0.0f; });
        });
        if (silent) break;
    }
}

void Lv2Instrument::writeMidi(uint32_t frames) noexcept {
    // Pop everything first: an atom sequence must be in time order, and messages may have been
    // queued with offsets out of order. A stable insertion sort keeps arrival order on ties.
    size_t count = 0;
    QueuedMidiMessage message;
    while (count < midiQueueCapacity && queue_.pop(message)) {
        const int64_t offset = message.sampleTime - eventSampleTimeImmediate;
        const int64_t last = frames == 0 ? 0 : static_cast<int64_t>(frames) - 1;
        message.sampleTime = (offset >= 0 && offset < (int64_t{1} << 32)) ? std::min(offset, last) : 0;
        size_t slot = count++;
        while (slot > 0 && pending_[slot - 1].sampleTime > message.sampleTime) {
            pending_[slot] = pending_[slot - 1];
            --slot;
        }
        pending_[slot] = message;
    }

    // The sequence was prepared by `render` and may already hold UI events at frame 0.
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffers_[*midiInput_].data());
    for (size_t i = 0; i < count; ++i) {
        if (!appendMidiEvent(sequence, pending_[i].sampleTime, pending_[i].bytes.data(), pending_[i].length)) {
            overflowedEvents_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

bool Lv2Instrument::appendMidiEvent(LV2_Atom_Sequence* sequence, int64_t frame, const uint8_t* bytes,
                                    uint32_t length) const noexcept {
    struct {
        LV2_Atom_Event header;
        uint8_t bytes[8];
    } event{};
    event.header.time.frames = frame;
    event.header.body.type = midiEventType_;
    event.header.body.size = length;
    std::memcpy(event.bytes, bytes, std::min<uint32_t>(length, sizeof event.bytes));
    return lv2_atom_sequence_append_event(sequence, atomBufferBytes - sizeof(LV2_Atom), &event.header) != nullptr;
}

RenderResult Lv2Instrument::render(uint32_t frameCount, float* const* channels) {
    if (instance_ == nullptr) return RenderResult{renderStatus::error, 0};
    const uint32_t frames = std::min(frameCount, maximumFrames_);

    if (offline_.load(std::memory_order_relaxed)) worker_.waitUntilIdle();
    worker_.deliverResponses();
    for (const Port& port : ports_) {
        if (port.kind == PortKind::atomInput) {
            prepareSequence(atomBuffers_[port.index].data(), sequenceType_, sizeof(LV2_Atom_Sequence_Body));
        } else if (port.kind == PortKind::atomOutput) {
            prepareSequence(atomBuffers_[port.index].data(), chunkType_, atomBufferBytes - sizeof(LV2_Atom));
        }
    }
    applyUiWrites();
    if (midiInput_) {
        writeMidi(frames);
    } else {
        queue_.clear();
    }
    for (size_t channel = 0; channel < audioOutputs_.size(); ++channel) {
        lilv_instance_connect_port(instance_, audioOutputs_[channel], channels[channel]);
    }
    lilv_instance_run(instance_, frames);
    worker_.endRun();
    publishForUi();
    return RenderResult{renderStatus::success, frames};
}

}  // namespace quillora
