// The hosted instrument backed by an LV2 plug-in instance.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/instrument.hpp"
#include "core/midi_event_queue.hpp"
#include "core/plugin_ports.hpp"
#include "core/port_message_ring.hpp"
#include "platform/lv2/lv2_presets.hpp"
#include "platform/lv2/lv2_state.hpp"
#include "platform/lv2/lv2_worker.hpp"
#include "platform/lv2/lv2_world.hpp"

namespace quillora {

/// The full-state dictionary:
///   "plugin":     the plug-in URI (a dictionary with another URI is ignored by `setFullState`,
///                 with one line on standard error),
///   "ports":      control-input symbol -> real value; `setFullState` clamps each value into the
///                 port's declared range and skips values that are not finite, with one line on
///                 standard error per such port,
///   "properties": the plug-in's state properties, see `saveStateProperties`.
///
/// The plug-in's default state from its bundle (`state:state`) is applied at instantiation: its
/// port values at construction, its properties to the first instance, before any `setFullState`
/// of properties reaches the plug-in.
///
/// Channels: the plug-in's main stereo pair when it declares one (port groups, designations), a
/// stereo mix by designation when it declares sides or groups but no main pair, else every audio
/// output in port order.
///
/// The lilv instance exists between `allocateRenderResources` and `deallocateRenderResources`;
/// properties set or saved outside that span are kept and handed to the next instance.
/// Threads as in `Instrument`.
class Lv2Instrument final : public Instrument {
public:
    static constexpr size_t midiQueueCapacity = 1024;
    static constexpr size_t atomBufferBytes = 1 << 16;
    /// The longest release tail `reset` renders away.
    static constexpr double flushSeconds = 2.0;

    /// Checks that the host offers every feature the plug-in requires, supports its ports, that
    /// the plug-in takes MIDI, and that its binary loads. Raises `PianoHostError::instantiate`
    /// with the reason otherwise. lilv's parse warnings meanwhile reach standard error as one line.
    Lv2Instrument(std::shared_ptr<Lv2World> world, const LilvPlugin* plugin);
    ~Lv2Instrument() override;

    const std::string& pluginUri() const { return uri_; }

    /// Reads the port values from the render thread's mirror and asks the plug-in to save its
    /// properties, which the LV2 state interface allows while the plug-in runs (the plug-in does its
    /// own locking); restoring stays outside `run`.
    std::optional<PlistDictionary> fullState() override;
    bool stateReadableWhileRendering() const noexcept override { return true; }
    void setFullState(const PlistDictionary& state) override;
    std::vector<PresetDescription> presets() override;
    std::unique_ptr<PreparedPreset> preparePreset(std::string_view nameOrUri) override;
    /// Port values are clamped as a state file's are; the properties reach the plug-in through
    /// lilv's restore with the bundle's own file paths.
    void applyPreset(const PreparedPreset& preset) override;
    /// Needs render resources (the state is read from the running instance, the port values from the
    /// render thread's mirror, as `fullState` does).
    PresetDescription savePreset(std::string_view name) override;
    void deletePreset(std::string_view nameOrUri) override;
    /// Control inputs by port index, then writable patch properties from `patchParameterBase` on.
    std::vector<ParameterDescription> parameters() override;
    bool scheduleParameterChange(uint32_t index, float value) noexcept override;
    static constexpr uint32_t patchParameterBase = 0x10000;
    void scheduleMidiEvent(int64_t sampleTime, uint8_t cable, int32_t length, const uint8_t* bytes) noexcept override;
    uint64_t droppedMidiEvents() const noexcept override;
    /// The queue's capacity; the atom buffer holds more messages than that.
    size_t midiEventsPerRender() const noexcept override { return midiQueueCapacity; }
    AudioFormat outputFormat() const override;
    void setOfflineRender(bool offline) override;
    void allocateRenderResources(double sampleRate, uint32_t maximumFrames) override;
    void deallocateRenderResources() override;
    /// Deactivates and activates the instance, drops queued MIDI, then releases every note and
    /// renders (into scratch buffers, at most `flushSeconds`) until the output is silent.
    void reset() override;
    RenderResult render(uint32_t frameCount, float* const* channels) override;

    // The link to the plug-in's own user interface (lv2_instrument_ui.cpp). The UI runs on the
    // main thread; its writes reach the plug-in at the start of the next rendered block, and what
    // the plug-in outputs is collected after each block for the main thread to hand to the UI.

    /// Answers with an `Lv2EditorView` listing the plug-in's UIs, or nothing when it has none.
    /// Calls `completion` before returning. Main thread.
    void requestEditorView(std::function<void(std::unique_ptr<EditorView>)> completion) override;
    /// Queues a UI's port write: protocol 0 is a float for a control input, otherwise the URID of
    /// atom:eventTransfer (an atom for an atom input). False when refused (unknown port, wrong
    /// size or protocol, queue full). Realtime-safe. The one UI thread (the main thread).
    bool writeFromUi(uint32_t port, uint32_t protocol, uint32_t size, const void* buffer) noexcept;
    /// Hands `deliver` every control port value changed since the last call (float protocol),
    /// then the atom events the plug-in output since (atom:eventTransfer). Main thread.
    using UiDelivery = std::function<void(uint32_t port, uint32_t protocol, uint32_t size, const void* body)>;
    void readForUi(const UiDelivery& deliver);
    /// Collect the plug-in's output events for a UI only while one is attached. Main thread.
    void setUiAttached(bool attached);
    /// The running instance's handle and its descriptor's extension-data function, for UIs that
    /// require instance-access or data-access; nullptr without render resources. Main thread.
    LV2_Handle instanceHandle() const;
    const void* (*extensionDataFunction() const)(const char*);
    /// The index of the port with this symbol, or UINT32_MAX. Any thread.
    uint32_t portIndex(std::string_view symbol) const;
    const LilvPlugin* plugin() const { return plugin_; }
    const std::shared_ptr<Lv2World>& world() const { return world_; }

private:
    enum class PortKind {
        controlInput,
        controlOutput,
        audioInput,
        audioOutput,
        cvInput,
        cvOutput,
        atomInput,
        atomOutput
    };
    struct Port {
        uint32_t index = 0;
        std::string symbol;
        PortKind kind = PortKind::controlInput;
        float defaultValue = 0;
        float minimum = std::numeric_limits<float>::quiet_NaN();  // NaN: no declared bound
        float maximum = std::numeric_limits<float>::quiet_NaN();
    };
    struct StateFree {
        void operator()(LilvState* state) const noexcept { lilv_state_free(state); }
    };

    void describePorts();
    void describeParameters();
    /// Render thread: the queued parameter changes, control values and patch:Set messages at frame 0.
    void applyParameterChanges() noexcept;
    void buildFeatures();
    void connectPorts();
    void loadDefaultState();
    void applyDefaultStateProperties();
    /// Hands a lilv state's properties to the running instance (no port values).
    void restoreLilvState(const LilvState* state);
    /// Sets the control inputs from a lilv state's port values.
    void setControlsFromLilvState(const LilvState* state);
    /// Sets one control input from a saved value, clamped or skipped as `checkControlValue` says.
    void setControlFromState(uint32_t index, double saved);
    void connectOutputs(float* const* channels) noexcept;
    void mixDesignatedOutputs(uint32_t frames, float* const* channels) const noexcept;
    void writeMidi(uint32_t frames) noexcept;
    /// Appends one MIDI event to an atom sequence; false when the sequence is full. Render thread.
    bool appendMidiEvent(LV2_Atom_Sequence* sequence, int64_t frame, const uint8_t* bytes,
                         uint32_t length) const noexcept;
    void flushVoices();
    static void prepareSequence(void* buffer, uint32_t type, uint32_t size) noexcept;

    std::shared_ptr<Lv2World> world_;
    const LilvPlugin* plugin_;
    std::string uri_;
    void* binary_ = nullptr;  // keeps the plug-in's library loaded for the instrument's life

    std::vector<Port> ports_;
    std::map<std::string, uint32_t, std::less<>> controlInputs_;  // symbol -> port index
    std::vector<float> controls_;                                 // by port index
    std::vector<uint32_t> audioOutputs_;                          // every audio output port, in port order
    OutputLayout outputLayout_;
    std::vector<std::vector<float>> mixScratch_;  // by audio output, for the designated mix
    std::optional<uint32_t> midiInput_;
    std::vector<std::vector<uint64_t>> atomBuffers_;  // by port index, empty for other ports
    std::vector<float> silence_;                      // audio and CV inputs
    std::vector<float> discard_;                      // outputs nobody reads

    MidiEventQueue queue_{midiQueueCapacity};
    struct ParameterChange {
        uint32_t index = 0;
        float value = 0;
    };
    struct PatchParameter {
        uint32_t key = 0;
        uint32_t type = 0;
    };
    std::vector<ParameterDescription> parameters_;
    std::vector<PatchParameter> patchParameters_;  // by index - patchParameterBase
    BoundedMpscQueue<ParameterChange> parameterChanges_{midiQueueCapacity};
    uint32_t patchSet_ = 0;
    uint32_t patchProperty_ = 0;
    uint32_t patchValue_ = 0;
    std::unique_ptr<QueuedMidiMessage[]> pending_{new QueuedMidiMessage[midiQueueCapacity]};
    std::atomic<uint64_t> overflowedEvents_{0};

    // Feature data; the option values are read by the plug-in through pointers into these fields.
    float optionSampleRate_ = 0;
    int32_t optionMinBlock_ = 0;
    int32_t optionMaxBlock_ = 0;
    int32_t optionNominalBlock_ = 0;
    int32_t optionSequenceSize_ = static_cast<int32_t>(atomBufferBytes);
    std::vector<LV2_Options_Option> options_;
    Lv2Worker worker_;
    Lv2StatePaths paths_;
    std::vector<LV2_Feature> featureStorage_;
    std::vector<const LV2_Feature*> features_;

    LilvInstance* instance_ = nullptr;
    const LV2_State_Interface* stateInterface_ = nullptr;
    std::optional<PlistDictionary> pendingProperties_;
    std::unique_ptr<LilvState, StateFree> defaultState_;
    bool defaultStateApplied_ = false;
    Lv2PresetCatalog presetCatalog_;
    /// A preset applied while no instance exists; restored after `pendingProperties_`.
    std::shared_ptr<LilvState> pendingPreset_;
    double sampleRate_ = 0;
    uint32_t maximumFrames_ = 0;
    std::atomic<bool> offline_{false};

    uint32_t sequenceType_ = 0;
    uint32_t chunkType_ = 0;
    uint32_t midiEventType_ = 0;

    // UI link, see lv2_instrument_ui.cpp.
    static constexpr uint32_t uiMessageBytes = 4096;
    void initUiLink();
    /// Render thread: applies queued UI writes; atom events go to the start of their port's sequence.
    void applyUiWrites() noexcept;
    /// Render thread: mirrors control values and queues atom outputs for the UI.
    void publishForUi() noexcept;
    PortMessageRing uiToPlugin_{1 << 16, uiMessageBytes};
    PortMessageRing pluginToUi_{1 << 18, uiMessageBytes};
    std::unique_ptr<std::atomic<float>[]> controlMirror_;
    std::vector<float> sentToUi_;                // main thread: the control values the UI last got
    std::unique_ptr<uint64_t[]> uiScratch_;      // render thread: one event being moved
    std::unique_ptr<uint64_t[]> uiMainScratch_;  // main thread: one event being delivered
    std::atomic<bool> uiAttached_{false};
    uint32_t eventTransfer_ = 0;
};

}  // namespace quillora
