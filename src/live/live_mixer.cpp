#include "live/live_mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/live_rules.hpp"

namespace quillora {

LiveMixer::LiveMixer(Instrument& instrument, uint32_t channelCount, LiveMixerLimits limits)
    : instrument_(instrument),
      limits_(limits),
      downmix_(channelCount, maximumRenderFrames),
      left_(new float[maximumRenderFrames]()),
      right_(new float[maximumRenderFrames]()),
      queue_(limits.queueCapacity),
      due_(limits.dueCapacity),
      block_(new BlockMidi[std::max<size_t>(limits.messagesPerCallback, 1)]) {}

size_t LiveMixer::messagesPerRun() const noexcept {
    return std::clamp<size_t>(instrument_.midiEventsPerRender(), 1, std::max<size_t>(limits_.messagesPerCallback, 1));
}

void LiveMixer::restartClock(double sampleRate) noexcept {
    clockRate_.store(sampleRate, std::memory_order_release);
    pendingClockRate_.store(sampleRate > 0 ? sampleRate : -1, std::memory_order_release);
}

bool LiveMixer::holdInstrument(std::chrono::nanoseconds timeout) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A render call holds the flag only while it renders: wait for it to end, never for one to come.
        if (!instrumentHeld_.exchange(true, std::memory_order_acquire)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void LiveMixer::releaseInstrument() noexcept {
    instrumentHeld_.store(false, std::memory_order_release);
}

void LiveMixer::render(void* context, float* interleaved, uint32_t frameCount, const RenderTiming& timing) noexcept {
    static_cast<LiveMixer*>(context)->renderInto(interleaved, frameCount, timing);
}

void LiveMixer::renderInto(float* interleaved, uint32_t frameCount, const RenderTiming& timing) noexcept {
    // The clock first: these frames go to the stream whatever the instrument does.
    FrameMapping placeBy;
    if (double rate = pendingClockRate_.load(std::memory_order_acquire); rate != 0) {
        // A new stream at the rate of the one before goes on along that one's line: messages still
        // pending (armed before the output stopped, or while none ran) keep their due times.
        if (rate == lineRate_) placeBy = clock_.mapping();
        lineRate_ = rate;
        clock_.restart(rate);
        published_.publish(clock_.mapping());
        // Cleared only if no newer restart came meanwhile.
        pendingClockRate_.compare_exchange_strong(rate, 0, std::memory_order_acq_rel);
    } else if (timing.newTimeline) {
        // The stream's position started over elsewhere: this block sits where the line puts its time.
        placeBy = clock_.mapping();
    }
    // The block's place on the output's timeline: frames the output played without us (or a block
    // placed a cycle ahead) move the position before anything is taken at it, so that a message for
    // frame F plays when the output plays frame F whatever came in between.
    position_ += timing.discontinuityFrames;
    if (placeBy.valid()) {
        // Never back over frames already given: those messages were handed over.
        const int64_t placed = placeBy.frameAt(timing.requestNanoseconds) - (timing.graphCycle ? 0 : frameCount);
        position_ = std::max(position_, placed);
    }
    const int64_t blockStart = position_;
    position_ += frameCount;
    renderedFrames_.store(position_, std::memory_order_release);
    // A graph's cycle belongs to the block's start, which does not move with the block size; another
    // stream's request to the frames given once it is answered.
    if (clock_.observe(timing.requestNanoseconds, timing.graphCycle ? blockStart : position_, timing.newTimeline)) {
        published_.publish(clock_.mapping());
        clockRestarts_.store(clock_.restarts(), std::memory_order_relaxed);
    }
    callbacks_.fetch_add(1, std::memory_order_release);
    if (!timing.inputMidi.empty()) takeInput(timing, blockStart, frameCount);

    const size_t samples = static_cast<size_t>(frameCount) * 2;
    if (instrumentHeld_.exchange(true, std::memory_order_acquire)) {
        // A control thread has the instrument: answer with silence.
        std::memset(interleaved, 0, samples * sizeof(float));
        heldCallbacks_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const float gain = gain_.load(std::memory_order_relaxed);
    uint64_t nonFinite = 0;
    uint32_t done = 0;
    while (done < frameCount) {
        const uint32_t frames = std::min(frameCount - done, maximumRenderFrames);
        renderPiece(blockStart + done, frames);
        downmix_.mix(0, frames, left_.get(), right_.get());
        float* out = interleaved + static_cast<size_t>(done) * 2;
        for (uint32_t i = 0; i < frames; ++i) {
            float l = left_[i] * gain;
            float r = right_[i] * gain;
            if (!std::isfinite(l)) {
                l = 0;
                ++nonFinite;
            }
            if (!std::isfinite(r)) {
                r = 0;
                ++nonFinite;
            }
            out[2 * i] = l;
            out[2 * i + 1] = r;
        }
        done += frames;
    }
    instrumentHeld_.store(false, std::memory_order_release);
    if (nonFinite != 0) nonFinite_.fetch_add(nonFinite, std::memory_order_relaxed);
}

void LiveMixer::takeInput(const RenderTiming& timing, int64_t blockStart, uint32_t frameCount) noexcept {
    const double rate = clockRate_.load(std::memory_order_relaxed);
    for (const InputMidiEvent& event : timing.inputMidi) {
        const uint32_t offset = frameCount == 0 ? 0 : std::min(event.offset, frameCount - 1);
        ScheduledMidi message;
        message.dueFrame = blockStart + offset;
        message.sequence = sequence_ != nullptr ? sequence_->fetch_add(1, std::memory_order_relaxed) : 0;
        message.cancellable = false;
        message.length = event.length;
        message.bytes = event.bytes;
        const bool cancelling = isCancellingController(std::span<const uint8_t>(event.bytes.data(), event.length));
        // As from the parent: what was armed before it is dropped, at the hand-over and in the feeder.
        message.generation = cancelling ? advanceGeneration() : generation_.load(std::memory_order_acquire);
        // Through the queue, as every sender: while a control thread holds the instrument the due set is
        // its own.
        queue_.push(message);
        inputEvents_.fetch_add(1, std::memory_order_relaxed);
        InputReport report;
        report.frame = message.dueFrame;
        report.nanoseconds =
            timing.requestNanoseconds + (rate > 0 ? static_cast<int64_t>(static_cast<double>(offset) * 1e9 / rate) : 0);
        report.generation = message.generation;
        report.cancelling = cancelling;
        report.length = event.length;
        report.bytes = event.bytes;
        inputReports_.push(report);
    }
}

uint64_t LiveMixer::takeQueued() noexcept {
    ScheduledMidi message;
    // A message taken from the queue was armed after its generation began, so a generation read after
    // taking it is at least as new as the message's: older ones are the cancelled ones.
    for (int pass = 0; pass < 4; ++pass) {
        while (!due_.full() && queue_.pop(message)) due_.push(message);
        const uint64_t generation = generation_.load(std::memory_order_acquire);
        if (generation == lastGeneration_) break;
        const size_t before = due_.size();
        due_.removeCancelled(generation);
        cancelled_.fetch_add(before - due_.size(), std::memory_order_relaxed);
        lastGeneration_ = generation;
    }
    return lastGeneration_;
}

size_t LiveMixer::collectDue(int64_t blockStart, int64_t blockEnd) noexcept {
    const uint64_t generation = takeQueued();
    size_t count = 0;
    while (!due_.empty() && due_.top().dueFrame < blockEnd && count < limits_.messagesPerCallback) {
        const ScheduledMidi message = due_.top();
        due_.pop();
        if (isCancelled(message, generation)) {
            cancelled_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        block_[count++] = BlockMidi{blockOffset(message.dueFrame, blockStart), message};
    }
    sortBlockMidi(std::span<BlockMidi>(block_.get(), count));
    return count;
}

void LiveMixer::scheduleRun(const MidiRun& run) noexcept {
    for (size_t i = run.firstMessage; i < run.firstMessage + run.messageCount; ++i) {
        const BlockMidi& placed = block_[i];
        // Compared once more at the hand-over itself: a cancellation that came meanwhile wins.
        if (isCancelled(placed.message, generation_.load(std::memory_order_acquire))) {
            cancelled_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (placed.message.parameter != noParameter) {
            // The run starts at the change's frame (`nextMidiRun` cut it there).
            instrument_.scheduleParameterChange(placed.message.parameter, placed.message.value);
        } else {
            instrument_.scheduleMidiEvent(
                eventSampleTimeImmediate + static_cast<int64_t>(placed.offset - run.startFrame), 0,
                placed.message.length, placed.message.bytes.data());
        }
        delivered_.fetch_add(1, std::memory_order_relaxed);
    }
}

void LiveMixer::renderPiece(int64_t blockStart, uint32_t frames) noexcept {
    const size_t count = collectDue(blockStart, blockStart + frames);
    const std::span<const BlockMidi> messages(block_.get(), count);
    const size_t perRun = messagesPerRun();
    uint32_t start = 0;
    size_t next = 0;
    while (start < frames || next < count) {
        const MidiRun run = nextMidiRun(messages, next, start, frames, perRun);
        scheduleRun(run);
        const uint32_t runFrames = run.endFrame - run.startFrame;
        uint32_t got = 0;
        try {
            const RenderResult result = instrument_.render(runFrames, downmix_.channelsAt(run.startFrame));
            if (result.status == renderStatus::success) got = std::min(result.frames, runFrames);
        } catch (...) {
            got = 0;
        }
        if (got < runFrames) {
            failures_.fetch_add(1, std::memory_order_relaxed);
            downmix_.silence(run.startFrame + got, runFrames - got);
        }
        start = run.endFrame;
        next += run.messageCount;
    }
}

int64_t LiveMixer::positionAt(int64_t nanoseconds) const noexcept {
    const int64_t rendered = renderedFrames_.load(std::memory_order_acquire);
    const FrameMapping line = frameMapping();
    return line.valid() ? std::max(rendered, line.frameAt(nanoseconds)) : rendered;
}

void LiveMixer::deliverDueWithoutRendering(int64_t position) noexcept {
    // A block of no frames at `position`: what is due at once or already late.
    for (;;) {
        const size_t count = collectDue(position, position);
        if (count == 0) return;
        const std::span<const BlockMidi> messages(block_.get(), count);
        const size_t perRun = messagesPerRun();
        for (size_t next = 0; next < count;) {
            const MidiRun run = nextMidiRun(messages, next, 0, 0, perRun);
            scheduleRun(run);
            // A refused call may have lost what it was handed: counted with the failed blocks.
            bool rendered = false;
            try {
                rendered = instrument_.render(0, downmix_.channelsAt(0)).status == renderStatus::success;
            } catch (...) {
            }
            if (!rendered) failures_.fetch_add(1, std::memory_order_relaxed);
            next += run.messageCount;
        }
    }
}

}  // namespace quillora
