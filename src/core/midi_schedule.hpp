// Live MIDI on the output's frame clock: when a message is due, the ordered set of due messages the
// render thread keeps, where each lands in a rendered block, and how a block is split so that an
// instrument never gets more messages per render call than it takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "core/output_frame_clock.hpp"

namespace quillora {

/// The due frame of a message to be delivered at once: before every frame.
inline constexpr int64_t immediateDueFrame = std::numeric_limits<int64_t>::min();

/// `ScheduledMidi::parameter` of a MIDI message.
inline constexpr uint32_t noParameter = UINT32_MAX;

/// One MIDI message on its way to the instrument.
struct ScheduledMidi {
    /// The output frame it is due at (`immediateDueFrame`: at once).
    int64_t dueFrame = immediateDueFrame;
    /// Arming order: among messages due at the same frame, the lower goes first.
    uint64_t sequence = 0;
    /// The cancellation generation when it was armed; a cancellation that moved the generation past it
    /// drops a cancellable message.
    uint64_t generation = 0;
    /// False for a message sent for at once: cancellations drop only delayed messages.
    bool cancellable = true;
    uint8_t length = 0;
    std::array<uint8_t, 3> bytes{};
    /// A parameter change travels the same way: `parameter` is the instrument's number for it (else
    /// `noParameter`, a MIDI message), `value` its new value; `length` is 0 then.
    uint32_t parameter = noParameter;
    float value = 0;
};

/// Whether the cancellation that made the generation `generation` drops `message`: one that came
/// after it was armed. Generations only grow, and are compared in order: a cancellation that reaches a
/// holder late, after a newer one, leaves the messages armed since that newer one alone.
inline bool isCancelled(const ScheduledMidi& message, uint64_t generation) noexcept {
    return message.cancellable && message.generation < generation;
}

/// The frame a message read at `baseNanoseconds` (steady clock) with `delayFrames` is due at: the
/// output frame that moment maps to, plus `marginFrames`, plus the delay. Without a mapping (no request
/// from the stream yet) the moment counts as `currentFrame`, the frames rendered so far. Pure.
int64_t delayedDueFrame(const FrameMapping& mapping, int64_t baseNanoseconds, uint32_t delayFrames,
                        int64_t currentFrame, int64_t marginFrames) noexcept;

/// Where a message due at `dueFrame` lands in the block that starts at `blockStart`: its own frame
/// within the block, or frame 0 when it is already late. The message must be due before the block's
/// end. Pure.
inline uint32_t blockOffset(int64_t dueFrame, int64_t blockStart) noexcept {
    return dueFrame <= blockStart ? 0u : static_cast<uint32_t>(dueFrame - blockStart);
}

/// A message placed in a block: its frame within the block, and the message.
struct BlockMidi {
    uint32_t offset = 0;
    ScheduledMidi message;
};

/// Orders a block's messages by frame, then by arming order (late messages and messages due at once
/// all land on frame 0, in the order they were armed). In place, no allocation.
void sortBlockMidi(std::span<BlockMidi> messages) noexcept;

/// One render call within a block: frames [startFrame, endFrame) with the messages
/// [firstMessage, firstMessage + messageCount) of the block, each at (its offset - startFrame).
struct MidiRun {
    uint32_t startFrame = 0;
    uint32_t endFrame = 0;
    size_t firstMessage = 0;
    size_t messageCount = 0;
};

/// The next render call of a block of `blockFrames` frames whose messages (sorted by `sortBlockMidi`,
/// all with offsets below `blockFrames`) are `messages`, starting at frame `startFrame` with message
/// `firstMessage`, when one call takes at most `messagesPerRun` messages. The run ends at the frame of
/// the first message that does not fit (messages on that frame wait for the next run, so that each
/// keeps its frame); when more than `messagesPerRun` fall on `startFrame` itself, the run has no
/// frames and takes `messagesPerRun` of them. A parameter change after `startFrame` ends the run at its
/// frame too: it is handed over with the next run, which the instrument starts with the new value.
/// The last run ends at `blockFrames`. Pure.
MidiRun nextMidiRun(std::span<const BlockMidi> messages, size_t firstMessage, uint32_t startFrame, uint32_t blockFrames,
                    size_t messagesPerRun) noexcept;

/// A fixed-capacity min-heap of messages ordered by (due frame, arming order). All storage is
/// allocated by the constructor; nothing after allocates.
///
/// Threads: one thread at a time.
class MidiDueHeap {
public:
    explicit MidiDueHeap(size_t capacity);

    size_t capacity() const noexcept { return capacity_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool full() const noexcept { return size_ == capacity_; }

    /// False when full.
    bool push(const ScheduledMidi& message) noexcept;
    /// The earliest message. Not empty.
    const ScheduledMidi& top() const noexcept { return items_[0]; }
    /// Removes the earliest message. Not empty.
    void pop() noexcept;
    /// Removes every message a cancellation has dropped (`isCancelled` at `generation`).
    void removeCancelled(uint64_t generation) noexcept;
    void clear() noexcept { size_ = 0; }

private:
    static bool earlier(const ScheduledMidi& a, const ScheduledMidi& b) noexcept {
        return a.dueFrame != b.dueFrame ? a.dueFrame < b.dueFrame : a.sequence < b.sequence;
    }
    void siftUp(size_t index) noexcept;
    void siftDown(size_t index) noexcept;

    size_t capacity_;
    size_t size_ = 0;
    std::unique_ptr<ScheduledMidi[]> items_;
};

}  // namespace quillora
