// What the PipeWire outputs (the playback stream and the MIDI filter) share: the sink chosen by
// serial, the rate, the hand-over of the render function to the data thread and the wait for its
// process calls to end, the start sequence, the end of a node, and the placement of each cycle on
// the graph's timeline. Each output keeps its own node API and ports.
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

/// Threads: `selectDevice`, `start` and `stop` from one control thread at a time, never from
/// PipeWire's loop thread; the getters from any thread.
class PipeWireOutputBase : public AudioOutputStream {
public:
    PipeWireOutputBase(const PipeWireOutputBase&) = delete;
    PipeWireOutputBase& operator=(const PipeWireOutputBase&) = delete;

    /// Looks the node up by its object serial and keeps it as the target of the next `start`; the
    /// rate becomes the graph's. A node that does not exist raises
    /// `PianoHostError::audio("Selecting audio output", ENOENT)`; no connection raises it with the
    /// connection's errno.
    void selectDevice(uint32_t deviceId) override;
    /// Connects the node to the selected sink (the default when none was selected) and waits until
    /// it streams. Raises `PianoHostError::noOutputUnit()` when no node can be created at all (no
    /// server), else a description of the refusal.
    void start(AudioRenderFunction render, void* context) override;
    /// Releases the node; afterwards `render` is not running and will not run again.
    void stop() override;

    /// True while the node streams: from `start` until `stop`, or until the node or the server
    /// goes away. It never connects again by itself: the host re-routes with a new `start`.
    bool running() const override { return playing_.load(std::memory_order_acquire); }
    double sampleRate() const override { return rate_.load(std::memory_order_relaxed); }
    uint64_t underflows() const override { return xruns_.load(std::memory_order_relaxed); }

protected:
    explicit PipeWireOutputBase(std::string nodeLatency);
    ~PipeWireOutputBase() override = default;

    /// Lock held, from `start`: what the output needs on `core` before its node is made.
    virtual void prepare(pw_core* /*core*/) {}
    /// Lock held: creates and connects the node on `core`; false when it cannot be created.
    virtual bool connectNode(pw_core* core) = 0;
    /// Lock held: waits out a process call in progress (no later one touches the node), then
    /// disconnects the node and destroys it.
    virtual void releaseNode() = 0;
    /// Lock held: the node's last reported state.
    virtual bool nodeStreaming() const = 0;
    virtual bool nodeInError() const = 0;

    /// Lock held: the rate to open the node at; the graph's (else the fallback) when none is known yet.
    double connectRate();
    /// Lock held, in `releaseNode` after the data thread was told to let go: waits until no process
    /// call is in progress, and the output no longer plays.
    void waitOutProcessCalls();
    /// Loop thread, lock held: the node streams, or ended (with the server's reason, if any).
    void onNodeStreaming();
    void onNodeEnded(const char* error);

    /// Counted from before a process call reads the node until after its last touch of this object,
    /// so that `waitOutProcessCalls` can wait out every use of the node and its buffers.
    class ProcessCall {
    public:
        explicit ProcessCall(PipeWireOutputBase& output) : count_(output.inProcess_) {
            count_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~ProcessCall() { count_.fetch_sub(1, std::memory_order_seq_cst); }
        ProcessCall(const ProcessCall&) = delete;
        ProcessCall& operator=(const ProcessCall&) = delete;

    private:
        std::atomic<int>& count_;
    };
    struct PlacedCycle {
        GraphBlock block;
        bool restarted = false;  // the first cycle of a new node: the timeline began anew
    };
    /// Data thread: where the cycle at `position` sits against the end of the previous block,
    /// starting a new timeline with each new node.
    PlacedCycle placeCycle(const GraphPosition& position, double rate, uint32_t frames) noexcept;
    /// Data thread: the render function's `frames` stereo frames into `out`, or silence while none is set.
    void renderInto(float* out, uint32_t frames, const RenderTiming& timing) noexcept;

    const std::string nodeLatency_;
    PipeWireConnection& connection_;  // the process-wide one, which outlives every output
    uint64_t observerToken_ = 0;
    std::atomic<double> rate_{0};
    std::atomic<uint64_t> xruns_{0};
    std::atomic<bool> playing_{false};
    // Handed to the data thread: `rendering_` is stored last (release) and read first (acquire).
    std::atomic<AudioRenderFunction> render_{nullptr};
    std::atomic<void*> renderContext_{nullptr};
    std::atomic<bool> rendering_{false};
    std::atomic<uint32_t> generation_{0};
    // Under the loop lock:
    std::optional<uint64_t> targetSerial_;  // absent: the default node
    std::string targetName_;
    bool wanted_ = false;  // started and not stopped
    std::string errorText_;
    bool failed_ = false;
    bool releasing_ = false;  // within `releaseNode`: the node's state changes are our own

private:
    std::atomic<int> inProcess_{0};
    // Only on the data thread.
    uint32_t seenGeneration_ = 0;
    GraphTimeline timeline_;
};

}  // namespace quillora
