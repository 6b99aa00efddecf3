// The realtime output over PipeWire: one playback stream, stereo 32-bit float at the graph's rate,
// processed on PipeWire's realtime data thread, linked to the selected node and never moved by the
// server (only the host re-routes).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/pipewire/pipewire_output_common.hpp"

namespace quillora {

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
class PipeWireOutputStream final : public PipeWireOutputBase {
public:
    explicit PipeWireOutputStream(std::string nodeLatency = pipewireNodeLatency());
    ~PipeWireOutputStream() override;
    PipeWireOutputStream(const PipeWireOutputStream&) = delete;
    PipeWireOutputStream& operator=(const PipeWireOutputStream&) = delete;

    // `selectDevice`, `start` (a playback stream), `stop` and the getters: as `PipeWireOutputBase`.
    // `underflows`: xruns of the stream's node since construction: cycles it finished after the
    // graph had moved on, cycles it missed, and cycles without a free buffer.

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
    /// Creates and connects the stream.
    bool connectNode(pw_core* core) override;
    /// Disconnects the stream, removes its listener and destroys it.
    void releaseNode() override;
    bool nodeStreaming() const override { return state_ == PW_STREAM_STATE_STREAMING; }
    bool nodeInError() const override { return state_ == PW_STREAM_STATE_ERROR; }

    std::atomic<uint32_t> lastQuantum_{0};
    std::atomic<uint64_t> late_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> noBuffer_{0};
    // Handed to the data thread with the render function.
    std::atomic<pw_stream*> rtStream_{nullptr};
    // Only on the data thread.
    bool lastWasLate_ = false;
    // Under the loop lock:
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
};

}  // namespace quillora
