// The realtime output: one PulseAudio playback stream, stereo 32-bit float at the sink's own rate,
// connected to the selected sink by name and never moved by the server.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/audio_output.hpp"

namespace quillora {

class PulseConnection;

/// Buffering asked of the server, in milliseconds at the stream's rate. The server may grant more.
struct PulseStreamSettings {
    /// Total latency asked for (stream buffer plus the sink's own latency; `tlength`).
    double targetLatencyMs = 15;
    /// The smallest request the server makes for more audio (`minreq`).
    double minimumRequestMs = 4;
    /// Audio buffered before playback starts (`prebuf`); 0 plays at once and never pauses on an underrun.
    double prebufferMs = 0;
};

/// Threads: `selectDevice`, `start` and `stop` from one control thread at a time, never from
/// PulseAudio's main-loop thread; the getters from any thread. The render function runs on the
/// main-loop thread.
class PulseOutputStream final : public AudioOutputStream {
public:
    explicit PulseOutputStream(PulseStreamSettings settings = {});
    ~PulseOutputStream() override;
    PulseOutputStream(const PulseOutputStream&) = delete;
    PulseOutputStream& operator=(const PulseOutputStream&) = delete;

    /// Looks the sink up by index and keeps its name and rate for the next `start`. A sink that does
    /// not exist raises `PianoHostError::audio("Selecting audio output", PA_ERR_NOENTITY)`.
    void selectDevice(uint32_t deviceId) override;
    /// Connects a playback stream to the selected sink (the server's default when none was selected)
    /// and waits until it plays. Raises `PianoHostError::io`: "AVAudioEngine has no output Audio
    /// Unit" when no stream can be created at all (no server), else a description of the refusal.
    void start(AudioRenderFunction render, void* context) override;
    /// Disconnects the stream; afterwards `render` is not running and will not run again.
    void stop() override;

    /// True while a stream plays: from `start` until `stop`, or until the sink or the server goes
    /// away (the stream then reconnects itself to the same sink when the server or the sink is back).
    bool running() const override { return playing_.load(std::memory_order_acquire); }
    double sampleRate() const override { return rate_.load(std::memory_order_relaxed); }
    uint64_t underflows() const override { return underflows_.load(std::memory_order_relaxed); }

    /// The latency the server granted the running stream (buffer plus sink), in microseconds; 0 when
    /// not playing or unknown. Control threads.
    uint64_t grantedLatencyMicroseconds() const;
    /// The buffer attributes the server granted (`tlength`, `minreq`, `prebuf` in bytes). Control threads.
    pa_buffer_attr grantedBufferAttributes() const;

private:
    static void onWrite(pa_stream* stream, size_t bytes, void* self) noexcept;
    void onStateChange(pa_stream* stream);
    void onConnectionChange(AudioSystemChange change);
    /// Lock held: creates and connects the stream on `context`; false when it cannot be created.
    bool connectStream(pa_context* context);
    /// Lock held: disconnects and releases the stream, if any.
    void releaseStream();

    PulseStreamSettings settings_;
    PulseConnection& connection_;  // the process-wide one, which outlives every stream
    uint64_t observerToken_ = 0;
    std::string sinkName_;  // empty: the server's default
    std::atomic<double> rate_{0};
    std::atomic<uint64_t> underflows_{0};
    std::atomic<bool> playing_{false};
    // Under the main-loop lock:
    bool wanted_ = false;  // started and not stopped
    AudioRenderFunction render_ = nullptr;
    void* renderContext_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool failed_ = false;
};

}  // namespace quillora
