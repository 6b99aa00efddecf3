#include "core/midi_schedule.hpp"

#include <algorithm>

namespace quillora {

int64_t delayedDueFrame(const FrameMapping& mapping, int64_t baseNanoseconds, uint32_t delayFrames,
                        int64_t currentFrame, int64_t marginFrames) noexcept {
    const int64_t base = mapping.valid() ? mapping.frameAt(baseNanoseconds) : currentFrame;
    // Far from any overflow: frame positions stay below 2^62 for millions of years at any real rate.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 2;
    return std::min(base, limit) + marginFrames + static_cast<int64_t>(delayFrames);
}

void sortBlockMidi(std::span<BlockMidi> messages) noexcept {
    std::sort(messages.begin(), messages.end(), [](const BlockMidi& a, const BlockMidi& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.message.sequence < b.message.sequence;
    });
}

MidiRun nextMidiRun(std::span<const BlockMidi> messages, size_t firstMessage, uint32_t startFrame, uint32_t blockFrames,
                    size_t messagesPerRun) noexcept {
    const size_t perRun = std::max<size_t>(messagesPerRun, 1);
    MidiRun run{startFrame, blockFrames, firstMessage, messages.size() - std::min(firstMessage, messages.size())};
    // The first parameter change after the start frame, among those this run could take, ends it.
    const size_t reach = std::min(run.messageCount, perRun + 1);
    for (size_t i = 0; i < reach; ++i) {
        const BlockMidi& placed = messages[firstMessage + i];
        if (placed.message.parameter == noParameter || placed.offset <= startFrame) continue;
        // Messages on the change's own frame wait with it.
        size_t count = i;
        while (count > 0 && messages[firstMessage + count - 1].offset >= placed.offset) --count;
        run.endFrame = placed.offset;
        run.messageCount = count;
        return run;
    }
    if (run.messageCount <= perRun) return run;
    const uint32_t stop = std::max(messages[firstMessage + perRun].offset, startFrame);
    if (stop == startFrame) {
        // More than fit on this very frame: a run of no frames that takes as many as fit.
        run.endFrame = startFrame;
        run.messageCount = perRun;
        return run;
    }
    // Up to the frame of the first message that does not fit; messages on that frame wait with it.
    run.endFrame = stop;
    size_t count = perRun;
    while (count > 0 && messages[firstMessage + count - 1].offset >= stop) --count;
    run.messageCount = count;
    return run;
}

MidiDueHeap::MidiDueHeap(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), items_(new ScheduledMidi[capacity_]) {}

bool MidiDueHeap::push(const ScheduledMidi& message) noexcept {
    if (size_ == capacity_) return false;
    items_[size_] = message;
    siftUp(size_++);
    return true;
}

void MidiDueHeap::pop() noexcept {
    if (size_ == 0) return;
    items_[0] = items_[--size_];
    if (size_ > 0) siftDown(0);
}

void MidiDueHeap::removeCancelled(uint64_t generation) noexcept {
    size_t kept = 0;
    for (size_t i = 0; i < size_; ++i) {
        if (!isCancelled(items_[i], generation)) items_[kept++] = items_[i];
    }
    size_ = kept;
    // Floyd's heap construction over what is left.
    for (size_t i = size_ / 2; i-- > 0;) siftDown(i);
}

void MidiDueHeap::siftUp(size_t index) noexcept {
    const ScheduledMidi item = items_[index];
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!earlier(item, items_[parent])) break;
        items_[index] = items_[parent];
        index = parent;
    }
    items_[index] = item;
}

void MidiDueHeap::siftDown(size_t index) noexcept {
    const ScheduledMidi item = items_[index];
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= size_) break;
        if (child + 1 < size_ && earlier(items_[child + 1], items_[child])) ++child;
        if (!earlier(items_[child], item)) break;
        items_[index] = items_[child];
        index = child;
    }
    items_[index] = item;
}

}  // namespace quillora
