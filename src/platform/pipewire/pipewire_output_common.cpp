/*
 * Carries an output from a chosen sink to a playing node and back, leaving the node itself to the
 * derived class through connectNode and releaseNode. Control calls take the loop lock, publish the
 * render function through atomics and then wait for the node's state to settle. The data thread
 * counts itself in with ProcessCall, places its cycle and renders, without taking that lock. Node
 * state callbacks set the flags that the wait in start reads, and after a successful start they
 * keep the playing flag current.
 */
#include "platform/pipewire/pipewire_output_common.hpp"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/errors.hpp"
#include "platform/pipewire/pipewire_connection.hpp"

namespace quillora {
namespace {

/// The rate used when the graph's rate is unknown.
constexpr uint32_t fallbackRate = 48000;

}  // namespace

PipeWireOutputBase::PipeWireOutputBase(std::string nodeLatency)
    : nodeLatency_(std::move(nodeLatency)), connection_(PipeWireConnection::instance()) {}

// The new target is used by the next start; a node already playing is left alone. When no sink
// matches, the earlier target and rate stay as they were.
void PipeWireOutputBase::selectDevice(uint32_t deviceId) {
    static constexpr const char* label = "Selecting audio output";
    if (connection_.loop() == nullptr) throw PianoHostError::audio(label, EIO);
    PipeWireLock lock(connection_.loop());
    connection_.readyCore(label);
    connection_.roundTrip(label, label);
    for (const auto& [id, sink] : connection_.sinks()) {
        if (static_cast<uint32_t>(sink.serial) != deviceId) continue;
        targetSerial_ = sink.serial;
        targetName_ = sink.name;
        const uint32_t graphRate = connection_.graphRate();
        rate_.store(graphRate != 0 ? graphRate : fallbackRate, std::memory_order_relaxed);
        return;
    }
    throw PianoHostError::audio(label, ENOENT);
}

// A rate already stored, by selectDevice or an earlier start, wins over the graph's present one,
// so sampleRate and the node agree.
double PipeWireOutputBase::connectRate() {
    double rate = rate_.load(std::memory_order_relaxed);
    if (rate <= 0) {
        const uint32_t graphRate = connection_.graphRate();
        rate = graphRate != 0 ? graphRate : fallbackRate;
        rate_.store(rate, std::memory_order_relaxed);
    }
    return rate;
}

void PipeWireOutputBase::start(AudioRenderFunction render, void* context) {
    if (connection_.loop() == nullptr) throw PianoHostError::noOutputUnit();
    PipeWireLock lock(connection_.loop());
    releaseNode();
    // Stays false until the node streams, so a failure during the wait is reported once, by the
    // exception, and not also as a device change.
    wanted_ = false;
    pw_core* core = connection_.coreIfReady();
    if (core == nullptr) {
        try {
            core = connection_.readyCore("Starting audio output");
        } catch (const PianoHostError&) {
            throw PianoHostError::noOutputUnit();
        }
    }
    prepare(core);
    render_.store(render, std::memory_order_relaxed);
    renderContext_.store(context, std::memory_order_relaxed);
    rendering_.store(true, std::memory_order_release);
    if (!connectNode(core)) {
        rendering_.store(false, std::memory_order_release);
        throw PianoHostError::noOutputUnit();
    }
    const std::string node = targetSerial_ ? "node " + targetName_ : std::string("the default node");
    // A connectNode that returns true with failed_ set ends this wait at once, and its error text
    // reaches the exception below.
    const bool settled = connection_.waitUntil(
        [&] { return failed_ || nodeStreaming() || nodeInError() || connection_.coreIfReady() == nullptr; });
    if (settled && !failed_ && nodeStreaming()) {
        wanted_ = true;
        playing_.store(true, std::memory_order_release);
        return;
    }
    std::string reason = !settled                               ? spa_strerror(-ETIMEDOUT)
                         : !errorText_.empty()                  ? errorText_
                         : connection_.coreIfReady() == nullptr ? spa_strerror(-EPIPE)
                                                                : std::string("stream failed");
    releaseNode();
    throw PianoHostError::io("The audio server did not open a playback stream on " + node + ": " + reason);
}

void PipeWireOutputBase::stop() {
    if (connection_.loop() == nullptr) return;
    PipeWireLock lock(connection_.loop());
    wanted_ = false;
    releaseNode();
}

// The caller must clear the node pointer first. A process call raises the count before it loads
// that pointer, and both sides are sequentially consistent, so it either sees null or is seen
// here.
void PipeWireOutputBase::waitOutProcessCalls() {
    while (inProcess_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    playing_.store(false, std::memory_order_release);
}

void PipeWireOutputBase::onNodeStreaming() {
    if (wanted_) playing_.store(true, std::memory_order_release);
}

// Setting failed_ lets a start still waiting give up; a null error keeps the text already
// recorded.
void PipeWireOutputBase::onNodeEnded(const char* error) {
    failed_ = true;
    if (error != nullptr) errorText_ = error;
    playing_.store(false, std::memory_order_release);
    // With the connection still up, the session manager ended the node because its target went
    // away (a node that may not move is destroyed with its target): tell the host to re-route.
    // Other outputs are not told, so that no two failing outputs keep retrying each other.
    if (wanted_ && connection_.coreIfReady() != nullptr) connection_.notify(AudioSystemChange::devices, false);
}

PipeWireOutputBase::PlacedCycle PipeWireOutputBase::placeCycle(const GraphPosition& position, double rate,
                                                               uint32_t frames) noexcept {
    bool restarted = false;
    const uint32_t generation = generation_.load(std::memory_order_relaxed);
    // The count starts at 0 on both sides and connectNode raises it, so the first node's first
    // cycle, seeing 1 against 0, restarts the timeline too.
    if (generation != seenGeneration_) {
        seenGeneration_ = generation;
        timeline_.restart();
        restarted = true;
    }
    return {timeline_.blockAt(position, rate, frames), restarted};
}

void PipeWireOutputBase::renderInto(float* out, uint32_t frames, const RenderTiming& timing) noexcept {
    if (rendering_.load(std::memory_order_seq_cst)) {
        AudioRenderFunction render = render_.load(std::memory_order_relaxed);
        render(renderContext_.load(std::memory_order_relaxed), out, frames, timing);
    } else {
        // Two float channels per frame: 128 frames clear 1024 bytes.
        std::memset(out, 0, static_cast<size_t>(frames) * 2 * sizeof(float));
    }
}

}  // namespace quillora
