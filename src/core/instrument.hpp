// What the host relies on from a hosted instrument, whatever plug-in format serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/parameters.hpp"
#include "core/plist_value.hpp"
#include "core/presets.hpp"

namespace quillora {

/// The event sample time that means "at the start of the next render cycle"; an event stamped
/// with this value plus n (n < 2^32) takes effect n frames into the next rendered block.
inline constexpr int64_t eventSampleTimeImmediate = static_cast<int64_t>(0xFFFFFFFF00000000ull);

/// Render call outcomes.
namespace renderStatus {
inline constexpr int32_t success = 0;
/// Nothing rendered; retry later.
inline constexpr int32_t insufficientDataFromInputNode = 1;
/// Nothing rendered; retry later.
inline constexpr int32_t cannotDoInCurrentContext = 2;
inline constexpr int32_t error = -1;
}  // namespace renderStatus

/// The largest block any engine asks an instrument to render.
inline constexpr uint32_t maximumRenderFrames = 4096;

struct AudioFormat {
    uint32_t channelCount = 0;
    double sampleRate = 0;
};

struct RenderResult {
    int32_t status = renderStatus::success;
    /// Frames written into every output channel when the status is success.
    uint32_t frames = 0;
};

/// The instrument's editor, once it exists (implemented by the editor layer).
class EditorView {
public:
    virtual ~EditorView() = default;
};

/// A preset read and ready to be applied (made by `Instrument::preparePreset`).
class PreparedPreset {
public:
    virtual ~PreparedPreset() = default;
};

/// One hosted instrument instance.
///
/// Threads: `scheduleMidiEvent` from any thread; `render` from one render thread at a time;
/// everything else from the control thread, never while `render` runs, except `fullState` when
/// `stateReadableWhileRendering` says so.
class Instrument {
public:
    virtual ~Instrument() = default;

    /// The complete state as a text-keyed dictionary, or absent when the instrument has none.
    virtual std::optional<PlistDictionary> fullState() = 0;
    /// Whether `fullState` may run while `render` runs (on another thread); it still never overlaps
    /// `setFullState` or the render-resource calls. Any thread.
    virtual bool stateReadableWhileRendering() const noexcept { return false; }
    /// Applies a dictionary read earlier. State set before render resources exist is kept
    /// and applied when they are allocated. A dictionary of another instrument is ignored.
    virtual void setFullState(const PlistDictionary& state) = 0;

    /// The instrument's presets in `sortPresets` order; none by default. Any thread but the render
    /// thread; may run while `render` runs.
    virtual std::vector<PresetDescription> presets() { return {}; }
    /// Reads the preset `nameOrUri` (found as `findPreset` finds it) for `applyPreset`. Raises
    /// `PianoHostError::io` naming it when it matches none, several, or cannot be read. Same threads
    /// as `presets`.
    virtual std::unique_ptr<PreparedPreset> preparePreset(std::string_view nameOrUri) {
        findPreset(presets(), nameOrUri);
        return nullptr;
    }
    /// Applies a preset from `preparePreset` of this instrument: its control values, then its state
    /// (kept for the next render resources when there are none). Same threads as `setFullState`.
    virtual void applyPreset(const PreparedPreset&) {}
    /// Saves the current state (control values and state) as the user preset `name`, replacing the
    /// user's preset of that name, and returns it; it is listed by `presets` from then on. Raises
    /// `PianoHostError::io` naming the preset and what is wrong. Same threads as `fullState`.
    virtual PresetDescription savePreset(std::string_view name);
    /// Removes the user preset `nameOrUri`; a preset that is not the user's is refused. Raises
    /// `PianoHostError::io`. Same threads as `presets`.
    virtual void deletePreset(std::string_view nameOrUri);

    /// The instrument's parameters with their current values; none by default. Control thread; may
    /// run while `render` runs.
    virtual std::vector<ParameterDescription> parameters() { return {}; }
    /// Queues a change of the parameter numbered `index` (a `ParameterDescription::index`, the value
    /// checked by `parameterValueError`), taken at the start of the next render call. Realtime-safe like
    /// `scheduleMidiEvent`: false when its queue is full (the change is dropped and counted in
    /// `droppedMidiEvents`).
    virtual bool scheduleParameterChange(uint32_t /*index*/, float /*value*/) noexcept { return false; }

    /// Queues one MIDI message of 1 to 3 bytes. `sampleTime` is `eventSampleTimeImmediate` plus a
    /// frame offset into the next rendered block. The bytes are read only during the call.
    /// Realtime-safe: never blocks and never allocates; when the queue is full the message is
    /// dropped and counted in `droppedMidiEvents`.
    virtual void scheduleMidiEvent(int64_t sampleTime, uint8_t cable, int32_t length,
                                   const uint8_t* bytes) noexcept = 0;
    virtual uint64_t droppedMidiEvents() const noexcept = 0;
    /// How many messages one render call is sure to take: queueing more before one `render` may
    /// drop the rest. An offline renderer that must never lose MIDI splits its blocks at this
    /// count. Any thread.
    virtual size_t midiEventsPerRender() const noexcept { return SIZE_MAX; }

    /// Output format of bus 0. The sample rate reads 0 until render resources are allocated.
    virtual AudioFormat outputFormat() const = 0;
    /// Tells the instrument that it renders faster or slower than real time.
    virtual void setOfflineRender(bool offline) = 0;
    /// Prepares rendering at this rate and block bound; raises `PianoHostError` on failure.
    virtual void allocateRenderResources(double sampleRate, uint32_t maximumFrames) = 0;
    virtual void deallocateRenderResources() = 0;
    /// Silences voices and tails and drops queued MIDI.
    virtual void reset() = 0;

    /// Renders up to `maximumRenderFrames` frames into one array per output channel
    /// (`outputFormat().channelCount` arrays). May raise a platform error (`PianoHostError`).
    virtual RenderResult render(uint32_t frameCount, float* const* channels) = 0;

    /// Asks for the editor view; `completion` runs exactly once, on any thread, with the view or
    /// nothing.
    virtual void requestEditorView(std::function<void(std::unique_ptr<EditorView>)> completion) { completion(nullptr); }
};

}  // namespace quillora
