/*
 * Runs one LV2 plug-in as an instrument, from checking its Turtle data to rendering audio blocks.
 * The constructor vets the description and loads the library, but a plug-in instance exists only
 * once allocateRenderResources has made one; properties and presets given without an instance wait
 * in pendingProperties_ and pendingPreset_. Control values live in controls_, which the ports
 * point into, while controlMirror_ holds the copies that saving reads. For a block, render
 * delivers worker responses, empties the atom buffers, adds UI writes, parameter changes and
 * queued MIDI, connects the outputs and runs the plug-in.
 */
#include "platform/lv2/lv2_instrument.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/state_file_rules.hpp"
#include "platform/lv2/alternate_signal_stack.hpp"
#include "platform/lv2/lilv_diagnostics.hpp"
#include "platform/lv2/lilv_handles.hpp"
#include "platform/lv2/urid_map.hpp"
#include "platform/files/descriptor_io.hpp"

namespace quillora {
namespace {

using Node = LilvNodeHandle;

/// Features a plug-in may require that the host satisfies by how it behaves rather than by data.
constexpr const char* behaviouralFeatures[] = {
    LV2_CORE__hardRTCapable,
    LV2_CORE__inPlaceBroken,
    LV2_CORE__isLive,
};

/// Loads the plug-in's library and checks that it describes the plug-in. Returns the dlopen handle.
void* loadBinary(const LilvPlugin* plugin, const std::string& uri) {
    const LilvNode* library = lilv_plugin_get_library_uri(plugin);
    if (library == nullptr) throw PianoHostError::instantiate("the plug-in " + uri + " names no binary");
    char* path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr);
    if (path == nullptr) throw PianoHostError::instantiate("the binary of " + uri + " is not a local file");
    // The parsed path is owned here, unlike the library node, so it is copied and released at
    // once; the throws further down then leak nothing.
    const std::string binaryPath = path;
    lilv_free(path);

    // Clears any error left by an earlier call, so that the dlerror below speaks of this dlopen.
    // RTLD_NOW resolves all function symbols here, which turns a missing one into a reported
    // failure instead of a crash during a render.
    dlerror();
    void* handle = dlopen(binaryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* raw = dlerror();
        // The loader's message usually starts with the path itself; name it once.
        std::string_view reason = raw != nullptr ? raw : "unknown error";
        // With the binary /a/b.so and the message "/a/b.so: file too short", the path and the ": "
        // after it are cut and "file too short" remains. A message that begins in another way is
        // kept whole.
        if (reason.starts_with(binaryPath) && reason.substr(binaryPath.size()).starts_with(": ")) {
            reason.remove_prefix(binaryPath.size() + 2);
        }
        throw PianoHostError::instantiate("could not load " + binaryPath + ": " + std::string(reason));
    }
    if (auto descriptors = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"))) {
        // One library can describe several plug-ins, with indices running from 0 until the
        // function returns null. A match returns with the handle still open; it ends up in binary_
        // and is closed by the destructor.
        for (uint32_t i = 0;; ++i) {
            const LV2_Descriptor* descriptor = descriptors(i);
            if (descriptor == nullptr) break;
            if (descriptor->URI != nullptr && uri == descriptor->URI) return handle;
        }
    } else if (dlsym(handle, "lv2_lib_descriptor") != nullptr) {
        // Listing plug-ins through this entry point takes a bundle path and features, so its
        // presence is enough here and the URI is not compared.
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
      paths_(Lv2StatePaths::defaultRoot(uri_)),
      presetCatalog_(world_, plugin) {
    // Types are mapped once and kept as integers, so that preparing buffers and appending MIDI
    // events needs no string lookup.
    auto& table = UridMap::shared();
    sequenceType_ = table.map(LV2_ATOM__Sequence);
    chunkType_ = table.map(LV2_ATOM__Chunk);
    midiEventType_ = table.map(LV2_MIDI__MidiEvent);
    patchSet_ = table.map(LV2_PATCH__Set);
    patchProperty_ = table.map(LV2_PATCH__property);
    patchValue_ = table.map(LV2_PATCH__value);

    // Has to come before the check of required features, which searches features_ for what the
    // host offers.
    buildFeatures();
    {
        // The first query reads the plug-in's data files; their parse warnings become one line.
        const LilvDiagnosticCapture diagnostics("plug-in " + uri_);
        LilvNodesHandle required(lilv_plugin_get_required_features(plugin_));
        std::string missing;
        LILV_FOREACH(nodes, i, required.get()) {
            const std::string feature = lilv_node_as_uri(lilv_nodes_get(required.get(), i));
            // The test of f comes first because features_ ends in a null pointer. Features met by
            // behaviour are not in that list and have their own table. Only the first missing
            // feature is kept for the error message.
            const bool offered = std::any_of(features_.begin(), features_.end(),
                                             [&](const LV2_Feature* f) { return f && feature == f->URI; }) ||
                                 std::any_of(std::begin(behaviouralFeatures), std::end(behaviouralFeatures),
                                             [&](const char* f) { return feature == f; });
            if (!offered && missing.empty()) missing = feature;
        }
        // Throwing inside this block also ends the capture, so standard error is restored on the
        // way out.
        if (!missing.empty()) {
            throw PianoHostError::instantiate("the plug-in requires the LV2 feature " + missing +
                                              ", which this host does not offer");
        }
        describePorts();
        describeParameters();
    }
    if (!midiInput_) {
        throw PianoHostError::instantiate("the plug-in " + uri_ +
                                          " has no MIDI input (an atom port that supports MIDI events), "
                                          "so it is no instrument");
    }
    // Needs ports_ and controlInputs_ from describePorts, because the default state names control
    // ports by symbol.
    loadDefaultState();
    initUiLink();
    // Stays the last step: the destructor does not run when a constructor throws, so a library
    // opened earlier would remain open if a later step failed.
    binary_ = loadBinary(plugin_, uri_);
}

// Applies the control port values at once, since they need no instance. The properties can only be
// restored into an existing instance, so applyDefaultStateProperties does that from
// allocateRenderResources. Without a declared default, defaultState_ stays empty.
void Lv2Instrument::loadDefaultState() {
    LilvWorld* world = world_->get();
    Node stateKey(lilv_new_uri(world, LV2_STATE__state));
    Node subject(lilv_new_uri(world, uri_.c_str()));
    // lilv reads any plug-in description into a state; only one with a state:state is a default.
    if (!lilv_world_ask(world, subject.get(), stateKey.get(), nullptr)) return;
    {
        const LilvDiagnosticCapture diagnostics("plug-in " + uri_ + " default state");
        defaultState_.reset(lilv_state_new_from_world(world, UridMap::shared().mapFeature(), subject.get()));
    }
    if (defaultState_) setControlsFromLilvState(defaultState_.get());
}

// lilv calls the lambda once for each port value in the state. It must convert to a plain C
// function pointer, so it captures nothing and receives the instrument through the last argument.
// Symbols that are not control inputs are passed over, so a preset naming an unknown port still
// applies the rest.
void Lv2Instrument::setControlsFromLilvState(const LilvState* state) {
    lilv_state_emit_port_values(
        state,
        [](const char* symbol, void* self, const void* value, uint32_t size, uint32_t type) {
            auto& instrument = *static_cast<Lv2Instrument*>(self);
            const auto port = instrument.controlInputs_.find(std::string_view(symbol));
            if (port == instrument.controlInputs_.end() || value == nullptr) return;
            auto& table = UridMap::shared();
            double number = 0;
            // Type and size must both match before the bytes are read. Int and Bool atoms are 32
            // bits wide, so a Bool of 1 becomes 1.0; other types, such as Long or String, leave
            // the port as it was.
            if (type == table.map(LV2_ATOM__Float) && size == sizeof(float)) {
                number = *static_cast<const float*>(value);
            } else if (type == table.map(LV2_ATOM__Double) && size == sizeof(double)) {
                number = *static_cast<const double*>(value);
            } else if ((type == table.map(LV2_ATOM__Int) || type == table.map(LV2_ATOM__Bool)) &&
                       size == sizeof(int32_t)) {
                number = *static_cast<const int32_t*>(value);
            } else {
                return;
            }
            instrument.setControlFromState(port->second, number);
        },
        this);
}

// Takes effect for the first instance alone. A later instance receives the properties saved from
// the one before it, and the plug-in's default must not be applied afresh underneath them.
void Lv2Instrument::applyDefaultStateProperties() {
    if (defaultStateApplied_) return;
    defaultStateApplied_ = true;
    if (defaultState_) restoreLilvState(defaultState_.get());
}

// Restores properties only: the port callback is null because the control ports are set separately
// through setControlsFromLilvState. Without an instance stateInterface_ is null, so the call then
// does nothing.
void Lv2Instrument::restoreLilvState(const LilvState* state) {
    if (stateInterface_ == nullptr || lilv_state_get_num_properties(state) == 0) return;
    // lilv maps the bundle's file paths itself; the host's own path features would shadow its.
    std::vector<const LV2_Feature*> features;
    // The null that ends features_ passes the filter and is copied too, which keeps the new list
    // null-terminated as LV2 requires.
    for (const LV2_Feature* feature : features_) {
        if (feature != nullptr && (std::string_view(feature->URI) == LV2_STATE__mapPath ||
                                   std::string_view(feature->URI) == LV2_STATE__freePath)) {
            continue;
        }
        features.push_back(feature);
    }
    lilv_state_restore(state, instance_, nullptr, nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
}

// Values from a saved state, a preset or the default state all arrive here. An accepted value is
// stored silently, a skipped one leaves the port alone and is reported, and any other verdict
// stores the value it carries and is reported as well.
void Lv2Instrument::setControlFromState(uint32_t index, double saved) {
    // Searches by port number because ports_ omits optional ports that stay unconnected: when port
    // 2 is omitted, port 3 sits at position 2.
    const auto port = std::find_if(ports_.begin(), ports_.end(), [&](const Port& p) { return p.index == index; });
    if (port == ports_.end()) return;
    const ControlValueVerdict verdict = checkControlValue(saved, port->minimum, port->maximum);
    if (verdict.kind != ControlValueVerdict::Kind::skip) {
        controls_[index] = verdict.value;
        // The mirror is what a save reads; the render thread refreshes it after each block.
        if (controlMirror_) controlMirror_[index].store(verdict.value, std::memory_order_relaxed);
    }
    if (verdict.kind != ControlValueVerdict::Kind::accept) {
        writeStandardErrorLine(describeControlValueVerdict(verdict, port->symbol, saved, port->minimum, port->maximum));
    }
}

// The worker stops before the instance it calls into is freed, and the library handle is closed
// last because the instance's code comes from that library.
Lv2Instrument::~Lv2Instrument() {
    if (instance_ != nullptr) {
        worker_.stop();
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    if (binary_ != nullptr) dlclose(binary_);
}

// features_ points into featureStorage_, and the options point at members of this object, so
// neither container may be resized nor the object moved while a plug-in can read them. The option
// values themselves may come later: allocateRenderResources writes them before it instantiates.
void Lv2Instrument::buildFeatures() {
    auto& table = UridMap::shared();
    const LV2_URID floatType = table.map(LV2_ATOM__Float);
    const LV2_URID intType = table.map(LV2_ATOM__Int);
    auto option = [&](const char* key, LV2_URID type, const void* value) {
        // One size serves both types in use, as a float and a 32-bit integer take 4 bytes each.
        return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, table.map(key), sizeof(int32_t), type, value};
    };
    // The entry with key 0 and a null value ends the list, since LV2 passes options without a
    // count.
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
        {LV2_STATE__loadDefaultState, nullptr},
    };
    features_.clear();
    for (const auto& feature : featureStorage_) features_.push_back(&feature);
    features_.push_back(nullptr);
}

// Fills the port tables from the plug-in's data, then picks the output layout. Vectors indexed by
// port number are sized to the full port count, so a port omitted from ports_ merely leaves its
// slot unused. The address of controls_ is later handed to the plug-in, so this must not run again
// while an instance exists.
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
    Node designation(lilv_new_uri(world, LV2_CORE__designation));
    Node groupKey(lilv_new_uri(world, LV2_PORT_GROUPS__group));
    Node leftSide(lilv_new_uri(world, LV2_PORT_GROUPS__left));
    Node rightSide(lilv_new_uri(world, LV2_PORT_GROUPS__right));
    Node mainOutputKey(lilv_new_uri(world, LV2_PORT_GROUPS__mainOutput));
    std::vector<AudioOutputDescription> outputDescriptions;

    const uint32_t count = lilv_plugin_get_num_ports(plugin_);
    std::vector<float> minimums(count), maximums(count), defaults(count);
    // lilv reports NaN for a limit or default that the data does not give.
    lilv_plugin_get_port_ranges_float(plugin_, minimums.data(), maximums.data(), defaults.data());
    controls_.assign(count, 0.0f);
    atomBuffers_.assign(count, {});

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
            // The minimum stands in for a missing default, and 0 when both are missing: a port
            // with only a minimum of 20 starts at 20.
            if (std::isnan(value)) value = std::isnan(minimums[index]) ? 0.0f : minimums[index];
            description.defaultValue = value;
            description.minimum = minimums[index];
            description.maximum = maximums[index];
            controls_[index] = value;
            if (isInput) controlInputs_.emplace(description.symbol, index);
        } else if (lilv_port_is_a(plugin_, port, audio.get()) && (isInput || isOutput)) {
            description.kind = isInput ? PortKind::audioInput : PortKind::audioOutput;
            if (isOutput) {
                // Each output adds one entry here and one to outputDescriptions, in the same
                // order. A position in the chosen layout is therefore also a position in
                // audioOutputs_, which connectOutputs and mixDesignatedOutputs rely on.
                audioOutputs_.push_back(index);
                AudioOutputDescription output;
                LilvNodesHandle groups(lilv_port_get_value(plugin_, port, groupKey.get()));
                if (groups && lilv_nodes_size(groups.get()) > 0) {
                    output.group = lilv_node_as_string(lilv_nodes_get_first(groups.get()));
                }
                LilvNodesHandle sides(lilv_port_get_value(plugin_, port, designation.get()));
                if (sides && lilv_nodes_contains(sides.get(), leftSide.get())) {
                    output.side = AudioOutputDescription::Side::left;
                } else if (sides && lilv_nodes_contains(sides.get(), rightSide.get())) {
                    output.side = AudioOutputDescription::Side::right;
                }
                outputDescriptions.push_back(std::move(output));
            }
        } else if (lilv_port_is_a(plugin_, port, cv.get()) && (isInput || isOutput)) {
            description.kind = isInput ? PortKind::cvInput : PortKind::cvOutput;
        } else if (lilv_port_is_a(plugin_, port, atom.get()) && (isInput || isOutput)) {
            description.kind = isInput ? PortKind::atomInput : PortKind::atomOutput;
            // Built from 64-bit words because atoms must be aligned to 8 bytes; a size of 4096
            // bytes would take 512 words.
            atomBuffers_[index].assign(atomBufferBytes / sizeof(uint64_t), 0);
            // The first atom input that supports MIDI is chosen, and later ones get none of the
            // queued messages.
            if (isInput && !midiInput_ && lilv_port_supports_event(plugin_, port, midiEvent.get())) {
                midiInput_ = index;
            }
        } else if (lilv_port_has_property(plugin_, port, optional.get())) {
            continue;  // left unconnected
        } else {
            throw PianoHostError::instantiate("the port " + description.symbol + " of " + uri_ +
                                              " has a type this host does not support");
        }
        ports_.push_back(std::move(description));
    }
    std::string mainGroup;
    if (LilvNodesHandle mains(lilv_plugin_get_value(plugin_, mainOutputKey.get()));
        mains && lilv_nodes_size(mains.get()) > 0) {
        mainGroup = lilv_node_as_string(lilv_nodes_get_first(mains.get()));
    }
    outputLayout_ = chooseOutputLayout(outputDescriptions, mainGroup);
}

// Gives the new instance memory for its ports, which must be connected before it runs. The buffers
// have to be at their final size by now, because the plug-in keeps the raw pointers. Audio outputs
// go to discard_ only for the moment; connectOutputs redirects them in each render.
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
                // The host has no audio or CV to feed in, so these inputs share one block of
                // zeros.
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

// An atom's size leaves out its own 8-byte header. An empty input sequence thus has size 8, for
// the unit and pad fields, while an output buffer gets atomBufferBytes - 8, which tells the
// plug-in how much room it has to write its own sequence.
void Lv2Instrument::prepareSequence(void* buffer, uint32_t type, uint32_t size) noexcept {
    auto* sequence = static_cast<LV2_Atom_Sequence*>(buffer);
    sequence->atom.type = type;
    sequence->atom.size = size;
    sequence->body.unit = 0;  // frames
    sequence->body.pad = 0;
}

// Creates, connects, restores and activates an instance, in that order. An unchanged rate and
// block size keep the present instance, while a change goes through deallocateRenderResources,
// which saves the properties for the next one. Control values carry over because controls_ belongs
// to the host and is not reset here.
void Lv2Instrument::allocateRenderResources(double sampleRate, uint32_t maximumFrames) {
    // Written as a negation so that a NaN rate is refused along with zero and negative ones.
    if (!(sampleRate > 0) || maximumFrames == 0) {
        throw PianoHostError::audio("allocate render resources", -50);
    }
    if (instance_ != nullptr) {
        if (sampleRate == sampleRate_ && maximumFrames == maximumFrames_) return;
        deallocateRenderResources();
    }
    // The entries in options_ point at these members, so they must hold the new values before the
    // plug-in reads them during instantiation.
    optionSampleRate_ = static_cast<float>(sampleRate);
    optionMinBlock_ = 0;
    optionMaxBlock_ = static_cast<int32_t>(maximumFrames);
    optionNominalBlock_ = static_cast<int32_t>(maximumFrames);
    silence_.assign(maximumFrames, 0.0f);
    discard_.assign(maximumFrames, 0.0f);
    // Only the mixed layout needs a buffer for each output; the other layouts leave the list
    // empty.
    mixScratch_.assign(outputLayout_.kind == OutputLayout::Kind::designatedMix ? audioOutputs_.size() : 0,
                       std::vector<float>(maximumFrames, 0.0f));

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
        // Started before the restores below, because the features passed to them include the
        // worker's schedule function.
        worker_.start(lilv_instance_get_handle(instance_), work);
    }
    // What is restored last wins: the plug-in's default first, then properties set or carried
    // over, then a preset chosen while there was no instance. Pending data is cleared afterwards,
    // so that it does not return with a later instance.
    applyDefaultStateProperties();
    if (pendingProperties_ && stateInterface_ != nullptr) {
        restoreStateProperties(*stateInterface_, lilv_instance_get_handle(instance_), *pendingProperties_,
                               features_.data());
    }
    pendingProperties_.reset();
    if (pendingPreset_) restoreLilvState(pendingPreset_.get());
    pendingPreset_.reset();
    lilv_instance_activate(instance_);
}

// Reads the properties while the plug-in is still alive, then stops the worker before freeing the
// instance it calls into. Queued events are discarded, and without an instance the call does
// nothing.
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
    // Port values from the mirror the render thread keeps, so that this may run while it renders.
    for (const auto& [symbol, index] : controlInputs_) {
        ports[symbol] = static_cast<double>(controlMirror_[index].load(std::memory_order_relaxed));
    }
    PlistDictionary properties;
    // A live instance is asked for its properties. Without one, the properties still waiting for
    // the next instance are handed back, so saving before allocation does not lose them. In the
    // remaining cases the dictionary is empty.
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

// A state without a plug-in URI is refused just like one for another plug-in. Port values are
// applied with or without an instance, while properties wait in pendingProperties_ if there is
// none. Ports the state does not name keep their values, and symbols the plug-in lacks are
// skipped.
void Lv2Instrument::setFullState(const PlistDictionary& state) {
    const std::optional<std::string> plugin = fullStatePlugin(state);
    if (plugin != uri_) {
        const std::string owner = plugin ? "the plug-in " + *plugin : "no plug-in";
        writeStandardErrorLine("Plug-in state belongs to " + owner + ", not to " + uri_ + "; ignored\n");
        return;
    }
    for (const auto& [symbol, value] : fullStatePortValues(state)) {
        const auto port = controlInputs_.find(symbol);
        if (port != controlInputs_.end()) setControlFromState(port->second, value);
    }
    const auto properties = state.find("properties");
    if (properties == state.end() || !properties->second.is<PlistDictionary>()) return;
    const auto& dictionary = properties->second.as<PlistDictionary>();
    if (instance_ == nullptr) {
        pendingProperties_ = dictionary;
        // The preset was chosen before this state, and since pending presets are restored after
        // pending properties it would otherwise override them.
        pendingPreset_.reset();
    } else if (stateInterface_ != nullptr) {
        restoreStateProperties(*stateInterface_, lilv_instance_get_handle(instance_), dictionary, features_.data());
    }
}

namespace {

// Carries a loaded preset from preparePreset to applyPreset. Shared ownership lets pendingPreset_
// keep the state after the prepared object is gone.
struct Lv2PreparedPreset final : PreparedPreset {
    std::shared_ptr<LilvState> state;
};

}  // namespace

std::vector<PresetDescription> Lv2Instrument::presets() {
    return presetCatalog_.list();
}

// Only loads: the control values and pending state stay as they are until applyPreset is called
// with the result.
std::unique_ptr<PreparedPreset> Lv2Instrument::preparePreset(std::string_view nameOrUri) {
    auto prepared = std::make_unique<Lv2PreparedPreset>();
    prepared->state = presetCatalog_.load(nameOrUri);
    return prepared;
}

// A preset prepared by another kind of instrument fails the cast and is ignored, as is one without
// a state. Port values apply at once, and properties wait if there is no instance.
// pendingProperties_ is left in place, since the preset is then restored on top of it.
void Lv2Instrument::applyPreset(const PreparedPreset& preset) {
    const auto* prepared = dynamic_cast<const Lv2PreparedPreset*>(&preset);
    if (prepared == nullptr || !prepared->state) return;
    setControlsFromLilvState(prepared->state.get());
    if (instance_ == nullptr) {
        pendingPreset_ = prepared->state;
    } else {
        restoreLilvState(prepared->state.get());
    }
}

// Builds a lilv state from the live instance and passes it to the catalog. An instance is required
// because lilv asks the plug-in itself for its properties; the port values come from the portValue
// callback.
PresetDescription Lv2Instrument::savePreset(std::string_view name) {
    if (const auto error = presetNameError(name)) throw PianoHostError::io(*error);
    if (instance_ == nullptr) {
        throw PianoHostError::io("Could not save the preset \"" + std::string(name) +
                                 "\": the instrument is not running");
    }
    // values is indexed by port number, like controls_, but filled from the mirror, because a
    // render may be using controls_ meanwhile. The callback returns pointers into it, so the
    // snapshot has to outlive the lilv call below.
    struct Snapshot {
        const Lv2Instrument* instrument;
        std::vector<float> values;
        uint32_t floatType;
    } snapshot{this, std::vector<float>(controls_.size()), UridMap::shared().map(LV2_ATOM__Float)};
    for (const auto& [symbol, index] : controlInputs_) {
        snapshot.values[index] = controlMirror_[index].load(std::memory_order_relaxed);
    }
    const auto portValue = [](const char* symbol, void* data, uint32_t* size, uint32_t* type) -> const void* {
        auto& taken = *static_cast<Snapshot*>(data);
        const auto port = taken.instrument->controlInputs_.find(std::string_view(symbol));
        // Null tells lilv that there is no value, so nothing is stored for a port that is not a
        // control input.
        if (port == taken.instrument->controlInputs_.end()) return nullptr;
        *size = sizeof(float);
        *type = taken.floatType;
        return &taken.values[port->second];
    };
    std::unique_ptr<LilvState, StateFree> state;
    {
        // Held while lilv builds the state and released before presetCatalog_.save is called.
        std::lock_guard guard(world_->mutex());
        state.reset(lilv_state_new_from_instance(plugin_, instance_, UridMap::shared().mapFeature(), nullptr, nullptr,
                                                 nullptr, nullptr, portValue, &snapshot,
                                                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_.data()));
    }
    if (!state) throw PianoHostError::io("Could not save the preset \"" + std::string(name) + "\": lilv read no state");
    lilv_state_set_label(state.get(), std::string(name).c_str());
    return presetCatalog_.save(name, *state);
}

void Lv2Instrument::deletePreset(std::string_view nameOrUri) {
    presetCatalog_.remove(nameOrUri);
}

// The time is queued as given; writeMidi turns it into a frame of whichever block takes the
// message from the queue.
void Lv2Instrument::scheduleMidiEvent(int64_t sampleTime, uint8_t cable, int32_t length,
                                      const uint8_t* bytes) noexcept {
    queue_.push(sampleTime, cable, length, bytes);
}

// Adds up the two places where events are lost: the queue itself, and an atom sequence with no
// room left, which writeMidi counts.
uint64_t Lv2Instrument::droppedMidiEvents() const noexcept {
    return queue_.dropped() + overflowedEvents_.load(std::memory_order_relaxed);
}

// Only everyOutput exposes the plug-in's own number of channels; the other layouts deliver two.
// The rate is 0 while there is no instance.
AudioFormat Lv2Instrument::outputFormat() const {
    const size_t channels = outputLayout_.kind == OutputLayout::Kind::everyOutput ? audioOutputs_.size() : 2;
    return AudioFormat{static_cast<uint32_t>(channels), instance_ != nullptr ? sampleRate_ : 0.0};
}

// While this is set, each render waits for the worker to be idle, so the result does not depend on
// how quickly background work keeps up.
void Lv2Instrument::setOfflineRender(bool offline) {
    offline_.store(offline);
}

// Events queued earlier are dropped first, so they cannot sound after the reset. This must not
// overlap with render, because it deactivates and runs the same instance.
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
            // Controllers 64, 120 and 123 with value 0 on 16 channels give 48 messages, all at
            // frame 0. Channel index 2, for example, has the status byte 0xB2.
            const uint8_t bytes[3] = {static_cast<uint8_t>(0xB0 | channel), controller, 0};
            appendMidiEvent(sequence, 0, bytes, 3);
        }
    }
    std::vector<std::vector<float>> scratch(audioOutputs_.size(), std::vector<float>(maximumFrames_));
    // These buffers are gone once the function returns, so the outputs must be connected anew
    // before the next run, as connectOutputs does.
    for (size_t channel = 0; channel < audioOutputs_.size(); ++channel) {
        lilv_instance_connect_port(instance_, audioOutputs_[channel], scratch[channel].data());
    }
    // Bounds the wait for plug-ins that do not fall silent. At 48000 Hz with 512 frames, one
    // second is 93.75 blocks, rounded up to 94.
    const auto blocks = static_cast<uint32_t>(std::ceil(flushSeconds * sampleRate_ / maximumFrames_));
    for (uint32_t block = 0; block < blocks; ++block) {
        worker_.deliverResponses();
        lilv_instance_run(instance_, maximumFrames_);
        worker_.endRun();
        // The release messages go out with the first block only; the blocks after it run on an
        // empty sequence.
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
    // The limit is tested before the pop, so that on reaching it no further message is taken from
    // the queue and lost.
    while (count < midiQueueCapacity && queue_.pop(message)) {
        const int64_t offset = message.sampleTime - eventSampleTimeImmediate;
        const int64_t last = frames == 0 ? 0 : static_cast<int64_t>(frames) - 1;
        // Offsets from 0 to just below 2^32 count as frames and are capped at the last frame of
        // the block; anything else means at once. With 256 frames, offset 300 lands on frame 255
        // and a negative offset on frame 0.
        message.sampleTime = (offset >= 0 && offset < (int64_t{1} << 32)) ? std::min(offset, last) : 0;
        size_t slot = count++;
        // The strict comparison leaves equal times in arrival order: offsets 10, 0, 10 become 0,
        // 10, 10, with the message that came first still ahead of the one that came third.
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

// Returns false when the sequence has no room for the event and leaves it unchanged. The capacity
// omits the atom header because the sequence's own size omits it too.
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

namespace {

/// Audio libraries run their callback threads with nearly every signal blocked. Plug-in code run
/// there must not keep that mask: a fault in it would kill the process without the crash report (the
/// kernel skips the handler of a blocked fault signal), and whatever it starts would inherit the
/// mask. Cleared once per thread; the host's own handlers that may then run here only write a byte
/// (and the libraries' loops retry a wait that a signal cut short).
void unblockSignalsOnThisThread() noexcept {
    thread_local bool cleared = false;
    if (cleared) return;
    cleared = true;
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

// The caller has to read the frame count from the result: a request for 1024 frames with a maximum
// of 512 renders 512, as the host's buffers are no longer than that.
RenderResult Lv2Instrument::render(uint32_t frameCount, float* const* channels) {
    if (instance_ == nullptr) return RenderResult{renderStatus::error, 0};
    unblockSignalsOnThisThread();
    useAlternateSignalStackOnThisThread();
    const uint32_t frames = std::min(frameCount, maximumFrames_);

    // Offline, work scheduled by earlier blocks is finished first, so that its responses can be
    // delivered in this block.
    if (offline_.load(std::memory_order_relaxed)) worker_.waitUntilIdle();
    worker_.deliverResponses();
    // Input buffers still hold the events of the last block, and the plug-in may have overwritten
    // the output buffers, so both are set up again before anything is appended.
    for (const Port& port : ports_) {
        if (port.kind == PortKind::atomInput) {
            prepareSequence(atomBuffers_[port.index].data(), sequenceType_, sizeof(LV2_Atom_Sequence_Body));
        } else if (port.kind == PortKind::atomOutput) {
            prepareSequence(atomBuffers_[port.index].data(), chunkType_, atomBufferBytes - sizeof(LV2_Atom));
        }
    }
    applyUiWrites();
    applyParameterChanges();
    if (midiInput_) {
        writeMidi(frames);
    } else {
        queue_.clear();
    }
    connectOutputs(channels);
    lilv_instance_run(instance_, frames);
    worker_.endRun();
    // In this layout the plug-in has filled only mixScratch_; the caller's two channels receive
    // their sound here.
    if (outputLayout_.kind == OutputLayout::Kind::designatedMix) mixDesignatedOutputs(frames, channels);
    publishForUi();
    return RenderResult{renderStatus::success, frames};
}

void Lv2Instrument::connectOutputs(float* const* channels) noexcept {
    // Every render connects every output: `reset` connects them to its own scratch buffers.
    for (size_t output = 0; output < audioOutputs_.size(); ++output) {
        float* buffer = discard_.data();
        switch (outputLayout_.kind) {
            case OutputLayout::Kind::everyOutput:
                buffer = channels[output];
                break;
            case OutputLayout::Kind::mainPair:
                // Outputs outside the pair keep discard_, which gives them valid memory to write
                // to.
                if (output == outputLayout_.left) buffer = channels[0];
                if (output == outputLayout_.right) buffer = channels[1];
                break;
            case OutputLayout::Kind::designatedMix:
                buffer = mixScratch_[output].data();
                break;
        }
        lilv_instance_connect_port(instance_, audioOutputs_[output], buffer);
    }
}

// Sums all outputs into two channels, which are cleared first because the loop only adds. A sample
// of 0.5 with gains 1 and 0.5 adds 0.5 on the left and 0.25 on the right. The sum is not limited,
// so loud outputs together can exceed 1.
void Lv2Instrument::mixDesignatedOutputs(uint32_t frames, float* const* channels) const noexcept {
    std::fill_n(channels[0], frames, 0.0f);
    std::fill_n(channels[1], frames, 0.0f);
    for (size_t output = 0; output < mixScratch_.size(); ++output) {
        const OutputLayout::Gains gains = outputLayout_.gains[output];
        const float* source = mixScratch_[output].data();
        for (uint32_t i = 0; i < frames; ++i) {
            channels[0][i] += source[i] * gains.left;
            channels[1][i] += source[i] * gains.right;
        }
    }
}

}  // namespace quillora
