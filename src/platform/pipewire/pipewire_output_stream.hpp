// The realtime output over PipeWire: one playback stream, stereo 32-bit float at the graph's rate,
// processed on PipeWire's realtime data thread, linked to the selected node and never moved by the
// server (only the host re-routes).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/audio_output.hpp"
#include "core/graph_timeline.hpp"

namespace quillora {

class PipeWireConnection;

/// The node latency a new stream asks for: QUILLORA_PIPEWIRE_LATENCY when it holds a valid latency
/// ("frames/rate", or frames alone at 48000 Hz), else `defaultPipeWireNodeLatency`. PipeWire itself
/// lets PIPEWIRE_LATENCY override whatever a stream asks for. Any thread.
std::string pipewireNodeLatency();
inline constexpr const char* defaultPipeWireNodeLatency = "128/48000";

/// Threads: `selectDevice`, `start` and `stop` from one control thread at a time, never from
/// PipeWire's loop thread; the getters from any thread. The render function runs on PipeWire's
/// data thread (realtime where the process may have it), with the start of the graph cycle as its
/// request time and, as its discontinuity, the frames between the end of the previous block and the
/// cycle's position on the graph (`GraphTimeline`: cycles the graph ran without the stream), or a
/// new timeline when the position moved by what no cycle explains.
class PipeWireOutputStream final : public AudioOutputStream {
public:
    explicit PipeWireOutputStream(std::string nodeLatency = pipewireNodeLatency());
    ~PipeWireOutputStream() override;
    PipeWireOutputStream(const PipeWireOutputStream&) = delete;
    PipeWireOutputStream& operator=(const PipeWireOutputStream&) = delete;

    /// Looks the node up by its object serial and keeps it as the target of the next `start`; the
    /// rate becomes the graph's. A node that does not exist raises
    /// `PianoHostError::audio("Selecting audio output", ENOENT)`; no connection raises it with the
    /// connection's errno.
    void selectDevice(uint32_t deviceId) override;
    /// Connects a playback stream to the selected node (the default when none was selected) and
    /// waits until it streams. Raises `PianoHostError::noOutputUnit()` when no stream can be created at
    /// all (no server), else a description of the refusal.
    void start(AudioRenderFunction render, void* context) override;
    /// Disconnects the stream; afterwards `render` is not running and will not run again.
    void stop() override;

    /// True while the stream streams: from `start` until `stop`, or until the node or the server
    /// goes away. It never connects again by itself: the host re-routes with a new `start`.
    bool running() const override { return playing_.load(std::memory_order_acquire); }
    double sampleRate() const override { return rate_.load(std::memory_order_relaxed); }
    /// Xruns of the stream's node since construction: cycles it finished after the graph had moved
    /// on, cycles it missed, and cycles without a free buffer.
    uint64_t underflows() const override { return xruns_.load(std::memory_order_relaxed); }

    /// The node latency this stream asks for ("frames/rate"). Any thread.
    const std::string& nodeLatency() const { return nodeLatency_; }
    /// The xruns by kind. Any thread.
    struct XrunCounts {
        uint64_t late = 0;      // finished after the graph's next cycle had begun
        uint64_t missed = 0;    // a jump of the graph's position: cycles run without us
        uint64_t noBuffer = 0;  // no free buffer to fill
    };
    XrunCounts xrunCounts() const {
        return {late_.load(std::memory_order_relaxed), missed_.load(std::memory_order_relaxed),
                noBuffer_.load(std::memory_order_relaxed)};
    }
    /// Frames of the last process call (the quantum at the stream's rate), 0 before the first. Any thread.
    uint32_t lastQuantum() const { return lastQuantum_.load(std::memory_order_relaxed); }

private:
    static void onProcess(void* self) noexcept;
    void onStateChanged(pw_stream_state state, const char* error);
    void onConnectionChange(AudioSystemChange change);
    /// Lock held: creates and connects the stream on `core`; false when it cannot be created.
    bool connectStream(pw_core* core);
    /// Lock held: waits out a process call in progress (no later one touches the stream), then
    /// disconnects the stream, removes its listener and destroys it.
    void releaseStream();

    const std::string nodeLatency_;
    PipeWireConnection& connection_;  // the process-wide one, which outlives every stream
    uint64_t observerToken_ = 0;
    std::atomic<double> rate_{0};
    std::atomic<uint64_t> xruns_{0};
    std::atomic<bool> playing_{false};
    std::atomic<uint32_t> lastQuantum_{0};
    std::atomic<uint64_t> late_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> noBuffer_{0};
    // Handed to the data thread: `rendering_` is stored last (release) and read first (acquire).
    std::atomic<AudioRenderFunction> render_{nullptr};
    std::atomic<void*> renderContext_{nullptr};
    std::atomic<pw_stream*> rtStream_{nullptr};
    std::atomic<bool> rendering_{false};
    std::atomic<int> inProcess_{0};
    std::atomic<uint32_t> generation_{0};
    // Only on the data thread.
    uint32_t seenGeneration_ = 0;
    GraphTimeline timeline_;
    bool lastWasLate_ = false;
    // Under the loop lock:
    std::optional<uint64_t> targetSerial_;  // absent: the default node
    std::string targetName_;
    bool wanted_ = false;  // started and not stopped
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::string errorText_;
    bool failed_ = false;
    bool releasing_ = false;  // within `releaseStream`: the stream's state changes are our own
};

}  // namespace quillora
