// The realtime output: one PulseAudio playback stream, stereo 32-bit float at the sink's own rate,
// connected to the selected sink by its index and never moved by the server. The stream runs on a
// threaded main loop and a server connection of its own, which do nothing else.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <optional>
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

/// The stream's main-loop thread asks for realtime scheduling (SCHED_FIFO, `realtimePriority`) where
/// the process may; no other thread of the host runs above it. Its write callback always answers the
/// server with as much as it asked for: what the render function renders, or silence while a control
/// call of this stream waits for the loop's lock.
///
/// Threads: `selectDevice`, `start` and `stop` from one control thread at a time, never from a
/// PulseAudio main-loop thread; the getters from any thread. The render function runs on the stream's
/// own main-loop thread.
class PulseOutputStream final : public AudioOutputStream {
public:
    /// One below the server's own default realtime priority.
    static constexpr int realtimePriority = 4;

    explicit PulseOutputStream(PulseStreamSettings settings = {});
    ~PulseOutputStream() override;
    PulseOutputStream(const PulseOutputStream&) = delete;
    PulseOutputStream& operator=(const PulseOutputStream&) = delete;

    /// Looks the sink up by index (on the process-wide control connection) and keeps its index and
    /// rate for the next `start`. A sink that does not exist raises
    /// `PianoHostError::audio("Selecting audio output", PA_ERR_NOENTITY)`.
    void selectDevice(uint32_t deviceId) override;
    /// Connects a playback stream to the selected sink, by its index (the server's default when none
    /// was selected), and waits until it plays (at most `pulseOperationTimeout`). Raises
    /// `PianoHostError::noOutputUnit()` when the server cannot be reached at all, else "The audio
    /// server did not open a playback stream on <sink>: <reason>". A stream the server has not created
    /// when the wait ends is disconnected once it is, so none is left behind.
    void start(AudioRenderFunction render, void* context) override;
    /// Disconnects the stream; afterwards `render` is not running and will not run again.
    void stop() override;

    /// True while a stream plays: from `start` until `stop`, or until the sink or the server goes
    /// away (the host then restarts it where it belongs).
    bool running() const override { return playing_.load(std::memory_order_acquire); }
    double sampleRate() const override { return rate_.load(std::memory_order_relaxed); }
    uint64_t underflows() const override { return underflows_.load(std::memory_order_relaxed); }

    /// The latency the server granted the running stream (buffer plus sink), in microseconds; 0 when
    /// not playing or unknown. Control threads.
    uint64_t grantedLatencyMicroseconds() const;
    /// The buffer attributes the server granted (`tlength`, `minreq`, `prebuf` in bytes). Control threads.
    pa_buffer_attr grantedBufferAttributes() const;

private:
    class StreamLock;

    static void onWrite(pa_stream* stream, size_t bytes, void* self) noexcept;
    void onStreamState(pa_stream* stream);
    void onContextState(pa_context* context);
    /// Lock held: the stream's own server connection, connecting it when it is not ready. False, with
    /// the reason in `error`, when the server cannot be reached in time.
    bool ensureContext(int& error);
    /// Lock held: releases the context, if any.
    void dropContext();
    /// Lock held: creates a stream on the context and connects it (as `stream_`); null when that fails.
    pa_stream* connectStream();
    /// Lock held: disconnects and releases the stream, if any. One the server has not created yet is
    /// disconnected as soon as it is (its state callback keeps the last reference until then).
    void releaseStream();

    PulseStreamSettings settings_;
    PulseConnection& connection_;  // the process-wide control connection, which outlives every stream
    pa_threaded_mainloop* mainloop_ = nullptr;
    std::optional<uint32_t> sinkIndex_;  // absent: the server's default
    std::atomic<double> rate_{0};
    std::atomic<uint64_t> underflows_{0};
    /// Writes the server refused (begin or write failed); reported like the underruns.
    std::atomic<uint64_t> writeFailures_{0};
    std::atomic<bool> playing_{false};
    /// Control threads waiting for the stream's main-loop lock.
    mutable std::atomic<int> controlWaiting_{0};
    // Under the stream's main-loop lock:
    pa_context* context_ = nullptr;
    bool contextFailed_ = false;
    AudioRenderFunction render_ = nullptr;
    void* renderContext_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace quillora
