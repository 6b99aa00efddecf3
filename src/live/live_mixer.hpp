// The realtime stage between the instrument and the output stream: the output's frame clock, MIDI
// handed to the instrument at its frame, the instrument's rendering and its mix to stereo.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/audio_output.hpp"
#include "core/instrument.hpp"
#include "core/midi_event_queue.hpp"
#include "core/midi_schedule.hpp"
#include "core/output_frame_clock.hpp"
#include "core/stereo_downmix.hpp"

namespace quillora {

/// Sizes of the mixer's fixed structures.
struct LiveMixerLimits {
    /// Messages on their way to the render thread (the queue every sender writes into).
    size_t queueCapacity = 16384;
    /// Messages the render thread keeps until their frame comes.
    size_t dueCapacity = 16384;
    /// Messages handed to the instrument in one callback at most; the rest follow in the next ones.
    size_t messagesPerCallback = 8192;
};

/// Each callback the mixer
/// - keeps its frame position on the output's own timeline: it counts the frames it renders, and moves
///   the position by the frames the stream reports between the previous block and this one
///   (`RenderTiming::discontinuityFrames`: cycles a graph played without it) before it takes what is
///   due; it feeds (request time, position at the block's end, or at its start for a graph's cycle)
///   to the output's frame clock (`OutputFrameClock`), whose line it publishes for other threads
///   (`frameMapping`); a block that starts a new timeline (`RenderTiming::newTimeline`), and the first
///   block of a new stream at the rate of the one before, sit where that line puts their request, so
///   that every pending message keeps its due time;
/// - takes the MIDI messages queued for it (`queue`) into a fixed-capacity set ordered by due frame and
///   arming order, drops those of a cancelled generation, and hands each message due within the block
///   to the instrument at its own frame (late ones and messages due at once at frame 0, in arming
///   order), in render calls of at most `midiEventsPerRender` messages (calls of no frames when more
///   fall on one frame), so that the instrument's own queue never overflows;
/// - renders in pieces of at most `maximumRenderFrames`, mixes the outputs to stereo (`StereoDownmix`),
///   applies the gain, replaces non-finite samples with silence and interleaves.
/// It allocates nothing, takes no lock and does no I/O; everything it shares is atomic.
///
/// Holding the instrument: a control thread may take the instrument from the render thread
/// (`holdInstrument`): it waits only for a render call in progress to end, never for one to come.
/// While it is held, callbacks answer with silence (the output keeps running and its frames still
/// count); the holder may call the instrument's control operations and `deliverDueWithoutRendering`.
///
/// Threads: `render` on the audio thread only; the rest from any thread, as each says.
class LiveMixer {
public:
    /// Preallocates everything for `channelCount` instrument outputs. Raises `PianoHostError::io` with
    /// `instrumentOutputsError`'s text when there are too many. Control thread.
    LiveMixer(Instrument& instrument, uint32_t channelCount, LiveMixerLimits limits = {});

    /// The function and context to hand to `AudioOutputStream::start`.
    static void render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming& timing) noexcept;
    AudioRenderFunction renderFunction() const noexcept { return &LiveMixer::render; }
    void* renderContext() noexcept { return this; }

    void setGain(float gain) noexcept { gain_.store(gain, std::memory_order_relaxed); }
    float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }

    // --- The frame clock (any thread) ---

    /// The next callbacks belong to a new stream at `sampleRate`: the clock starts a new line.
    void restartClock(double sampleRate) noexcept;
    /// The nominal rate given to the last `restartClock` (0 before).
    double clockRate() const noexcept { return clockRate_.load(std::memory_order_acquire); }
    /// The position on the output's timeline at the end of the block being rendered: the frames given
    /// to the stream since construction, plus the discontinuities the stream reported (it may go back
    /// by up to one block when the stream reports a block placed a cycle ahead).
    int64_t renderedFrames() const noexcept { return renderedFrames_.load(std::memory_order_acquire); }
    /// The published line of the frame clock (invalid until the stream has asked twice).
    FrameMapping frameMapping() const noexcept {
        // A line of the stream before a restart says nothing about the next one.
        if (pendingClockRate_.load(std::memory_order_acquire) != 0) return FrameMapping{};
        return published_.read();
    }

    // --- MIDI (any thread) ---

    /// Queues a message for the render thread; false when the queue is full.
    bool queue(const ScheduledMidi& message) noexcept { return queue_.push(message); }
    /// Messages queued and not yet taken by the render side.
    size_t queuedMessages() const noexcept { return queue_.approximateSize(); }
    size_t queueCapacity() const noexcept { return queue_.capacity(); }
    /// The cancellation generation; messages of another generation are dropped at hand-over.
    uint64_t generation() const noexcept { return generation_.load(std::memory_order_seq_cst); }
    /// Advances the generation and returns the new one.
    uint64_t advanceGeneration() noexcept { return generation_.fetch_add(1, std::memory_order_seq_cst) + 1; }

    // --- MIDI from the output's input port ---

    /// The arming counter the other senders use, so that input events and theirs fall in one order.
    /// Before the first callback; the counter must outlive the mixer.
    void useSequence(std::atomic<uint64_t>* sequence) noexcept { sequence_ = sequence; }
    /// One input event as it was rendered: the output frame it played at and the moment of that frame
    /// on the steady clock (the cycle's start plus its offset); `cancelling` for All Notes Off and
    /// All Sound Off, which advanced the generation to `generation`.
    struct InputReport {
        int64_t frame = 0;
        int64_t nanoseconds = 0;
        uint64_t generation = 0;
        bool cancelling = false;
        uint8_t length = 0;
        std::array<uint8_t, 3> bytes{};
    };
    /// Takes the oldest input report; false when there is none. One consumer thread.
    bool takeInputReport(InputReport& report) noexcept { return inputReports_.pop(report); }
    /// Input events handed on since construction; reports the consumer did not take in time.
    uint64_t inputEvents() const noexcept { return inputEvents_.load(std::memory_order_relaxed); }
    uint64_t droppedInputReports() const noexcept { return inputReports_.dropped(); }

    // --- Holding the instrument (control threads) ---

    /// Takes the instrument: waits at most `timeout` for a render call in progress to end (never for
    /// one to come). False on time-out. Control threads, one holder at a time.
    bool holdInstrument(std::chrono::nanoseconds timeout) noexcept;
    void releaseInstrument() noexcept;
    /// With the instrument held: hands every queued message that is due (at once, or at a frame before
    /// `position`) to the instrument in render calls of no frames, so that it takes them without
    /// time passing. Used while no stream calls back.
    void deliverDueWithoutRendering(int64_t position) noexcept;
    /// The output's position at `nanoseconds` (steady clock) while no stream calls back: where the
    /// last line puts that moment, never before the frames rendered. Any thread.
    int64_t positionAt(int64_t nanoseconds) const noexcept;

    // --- Counters (any thread) ---

    /// Samples replaced by silence because the instrument produced NaN or infinity.
    uint64_t nonFiniteSamples() const noexcept { return nonFinite_.load(std::memory_order_relaxed); }
    /// Render calls that did not succeed (their frames are silent).
    uint64_t renderFailures() const noexcept { return failures_.load(std::memory_order_relaxed); }
    /// Callbacks run since construction.
    uint64_t callbacks() const noexcept { return callbacks_.load(std::memory_order_acquire); }
    /// Times the frame clock started a new line (new streams, stalls, jumps of the output's position).
    uint64_t clockRestarts() const noexcept { return clockRestarts_.load(std::memory_order_relaxed); }
    /// Callbacks answered with silence because a control thread held the instrument.
    uint64_t heldCallbacks() const noexcept { return heldCallbacks_.load(std::memory_order_relaxed); }
    /// Messages handed to the instrument since construction.
    uint64_t deliveredMessages() const noexcept { return delivered_.load(std::memory_order_relaxed); }
    /// Messages dropped at hand-over because a cancellation came after they were armed.
    uint64_t cancelledMessages() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

private:
    void renderInto(float* interleaved, uint32_t frameCount, const RenderTiming& timing) noexcept;
    /// Moves queued messages into the due set and drops cancelled ones; returns the generation.
    uint64_t takeQueued() noexcept;
    /// Fills `block_` with the messages due before `blockEnd`, placed relative to `blockStart`; returns
    /// how many.
    size_t collectDue(int64_t blockStart, int64_t blockEnd) noexcept;
    /// Renders `frames` (at most `maximumRenderFrames`) frames of the block starting at `blockStart`
    /// into the downmix buffers (failed frames silent), handing over the block's messages.
    void renderPiece(int64_t blockStart, uint32_t frames) noexcept;
    /// Messages one render call takes (the instrument's `midiEventsPerRender`, within the limits).
    size_t messagesPerRun() const noexcept;
    /// Hands the run's messages to the instrument, each at its frame within the run.
    void scheduleRun(const MidiRun& run) noexcept;
    /// Queues the block's input events at their frames (cancelling ones first advance the
    /// generation, as from the parent) and reports them.
    void takeInput(const RenderTiming& timing, int64_t blockStart, uint32_t frameCount) noexcept;

    Instrument& instrument_;
    const LiveMixerLimits limits_;
    StereoDownmix downmix_;
    std::unique_ptr<float[]> left_;
    std::unique_ptr<float[]> right_;

    // The frame clock: render thread only, published through the atomics.
    OutputFrameClock clock_;
    int64_t position_ = 0;
    double lineRate_ = 0;  // the nominal rate of the clock's line
    PublishedFrameMapping published_;
    std::atomic<int64_t> renderedFrames_{0};
    std::atomic<double> clockRate_{0};
    std::atomic<double> pendingClockRate_{0};

    // MIDI: the queue from any thread, and what belongs to whoever holds the instrument.
    BoundedMpscQueue<ScheduledMidi> queue_;
    std::atomic<uint64_t> generation_{0};
    MidiDueHeap due_;
    std::unique_ptr<BlockMidi[]> block_;
    uint64_t lastGeneration_ = 0;

    std::atomic<uint64_t>* sequence_ = nullptr;
    BoundedMpscQueue<InputReport> inputReports_{8192};
    std::atomic<uint64_t> inputEvents_{0};

    std::atomic<bool> instrumentHeld_{false};
    std::atomic<float> gain_{0};
    std::atomic<uint64_t> nonFinite_{0};
    std::atomic<uint64_t> failures_{0};
    std::atomic<uint64_t> callbacks_{0};
    std::atomic<uint64_t> heldCallbacks_{0};
    std::atomic<uint64_t> clockRestarts_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> cancelled_{0};
};

}  // namespace quillora
