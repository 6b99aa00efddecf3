// The live host's view of the audio system: output devices, changes to them, and one realtime
// playback stream. The platform layer implements these over the audio server; tests may use
// in-process stand-ins.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillora {

/// One output device (an audio-server sink).
struct AudioOutputDevice {
    /// Valid only while the device is present.
    uint32_t id = 0;
    /// Persistent identifier (the sink name).
    std::string uid;
    /// Human-readable name (the sink description).
    std::string name;
    bool isDefault = false;

    friend bool operator==(const AudioOutputDevice&, const AudioOutputDevice&) = default;
};

/// What changed on the audio system.
enum class AudioSystemChange {
    /// The default output device changed.
    defaultOutput,
    /// A device appeared or disappeared.
    devices,
    /// The connection to the audio server was lost; calls fail until `serverBack`.
    serverLost,
    /// The connection is back after `serverLost`.
    serverBack,
};

/// Output devices and their changes. Every query asks the audio system afresh; failures raise
/// `PianoHostError::audio` with the operation label and the audio system's status.
///
/// Threads: any thread.
class AudioDeviceSystem {
public:
    virtual ~AudioDeviceSystem() = default;

    /// Devices with output channels, the default first, then by name (locale-aware, case-insensitive,
    /// stable).
    virtual std::vector<AudioOutputDevice> audioOutputDevices() = 0;
    /// The current default output device.
    virtual uint32_t defaultOutputDeviceID() = 0;
    /// Resolves a requested device name: absent, blank or unmatched names give the default.
    virtual uint32_t outputDeviceID(const std::optional<std::string>& name) = 0;

    /// Registers the one change listener, replacing any earlier one; false when registration fails.
    /// The listener runs on the audio system's own thread and must only hand the change on (for
    /// example to a serial queue): it must not block or call back into this object.
    virtual bool setChangeListener(std::function<void(AudioSystemChange)> listener) = 0;
    /// Removes the listener; when this returns, the listener is not running and will not run again.
    virtual void removeChangeListener() = 0;
};

/// A MIDI channel message a graph's input port carried in the cycle being rendered, at its frame
/// within the block.
struct InputMidiEvent {
    uint32_t offset = 0;
    uint8_t length = 0;
    std::array<uint8_t, 3> bytes{};
};

/// When the stream asked for a block, on the steady clock (CLOCK_MONOTONIC, as std::chrono::steady_clock).
struct RenderTiming {
    /// Nanoseconds on the steady clock at which the stream asked for this block: for a graph-driven
    /// server the start of the cycle that will play it, otherwise the moment the callback began.
    int64_t requestNanoseconds = 0;
    /// Frames of the output's own timeline between the end of the previous block and the start of this
    /// one: positive when the output played that many frames without the stream (cycles of a graph it
    /// missed), so that this block and every later one play that much later than the frames given so
    /// far say; negative when this block starts that many frames before the previous one ended (the
    /// previous one was placed a cycle ahead). 0 from a stream whose server keeps the written audio on
    /// its own timeline (PulseAudio).
    int64_t discontinuityFrames = 0;
    /// True from a graph-driven server: `requestNanoseconds` is the start of the cycle, which belongs to
    /// this block's first frame whatever the block's length (the frames given once answered move with
    /// the block size). False: the request belongs to the frames given once it has been answered.
    bool graphCycle = false;
    /// The output's position started a new timeline with this block (a graph whose driver changed):
    /// the frames before it say nothing about where it sits, and `discontinuityFrames` is 0.
    bool newTimeline = false;
    /// MIDI from the output's own input port in this cycle, in arrival order (empty from an output
    /// without one). Valid during the call only.
    std::span<const InputMidiEvent> inputMidi{};
};
/// Fills `frameCount` interleaved stereo frames of 32-bit float at `interleaved`.
/// Runs on the audio thread: never blocks, allocates or does I/O.
using AudioRenderFunction = void (*)(void* context, float* interleaved, uint32_t frameCount,
                                     const RenderTiming& timing) noexcept;

/// One realtime playback stream, stereo float at the selected device's own rate.
///
/// Threads: the control calls (`selectDevice`, `start`, `stop`) from one thread at a time (the live
/// host serialises them); the getters from any thread.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;

    /// Chooses the device the next `start` plays on. Raises `PianoHostError::audio`
    /// ("Selecting audio output", status) when the device cannot be selected.
    virtual void selectDevice(uint32_t deviceId) = 0;
    /// Starts playing on the selected device, pulling audio from `render`. Raises `PianoHostError`
    /// with a description of the failure.
    virtual void start(AudioRenderFunction render, void* context) = 0;
    /// Stops playing; when this returns `render` is not running and will not be called again.
    virtual void stop() = 0;

    virtual bool running() const = 0;
    /// The stream's sample rate (that of the selected device). No lock.
    virtual double sampleRate() const = 0;
    /// Buffer underruns since construction.
    virtual uint64_t underflows() const = 0;
};

}  // namespace quillora
