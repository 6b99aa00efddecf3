// Bounded lock-free queues from any thread to one consumer: short MIDI messages to the render thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace quillora {

/// One queued MIDI message of 1 to 3 bytes, with the sample time it was scheduled for.
struct QueuedMidiMessage {
    int64_t sampleTime = 0;
    uint8_t cable = 0;
    uint8_t length = 0;
    std::array<uint8_t, 3> bytes{};
};

/// Multi-producer, single-consumer, fixed capacity, of trivially copyable messages. All storage is
/// allocated by the constructor; `push` and `pop` never block and never allocate. When the queue is
/// full the newest message (the one being pushed) is refused and counted.
///
/// Threads: `push`, `dropped` and `approximateSize` from any thread; `pop` and `clear` from the one
/// consumer thread (or whichever thread holds the consumer's role at the time, handed over with a
/// release/acquire pair). Based on the bounded sequence-stamped ring (each cell carries the position
/// that may use it next), so producers claim a cell with one compare-and-swap and the consumer needs
/// no atomic RMW.
template <typename Message>
class BoundedMpscQueue {
public:
    explicit BoundedMpscQueue(size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity),
          mask_((capacity_ & (capacity_ - 1)) == 0 ? capacity_ - 1 : 0),
          cells_(new Cell[capacity_]) {
        for (size_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    BoundedMpscQueue(const BoundedMpscQueue&) = delete;
    BoundedMpscQueue& operator=(const BoundedMpscQueue&) = delete;

    size_t capacity() const noexcept { return capacity_; }
    /// Messages refused because the queue was full, since construction.
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    /// Messages queued and not yet taken, as seen at some moment during the call.
    size_t approximateSize() const noexcept {
        const size_t enqueued = enqueuePosition_.load(std::memory_order_relaxed);
        const size_t dequeued = dequeuePosition_.load(std::memory_order_relaxed);
        return enqueued > dequeued ? enqueued - dequeued : 0;
    }

    /// Queues a message; false (and counted as dropped) when the queue is full.
    bool push(const Message& message) noexcept {
        size_t position = enqueuePosition_.load(std::memory_order_relaxed);
        Cell* cell = nullptr;
        for (;;) {
            cell = &cells_[slot(position)];
            const size_t sequence = cell->sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::ptrdiff_t>(sequence - position);
            if (difference == 0) {
                if (enqueuePosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
            } else if (difference < 0) {
                // The cell still holds a message from the previous lap: full.
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                position = enqueuePosition_.load(std::memory_order_relaxed);
            }
        }
        cell->message = message;
        cell->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    /// The oldest published message without taking it; false when there is none.
    bool peek(Message& message) const noexcept {
        const size_t position = dequeuePosition_.load(std::memory_order_relaxed);
        const Cell& cell = cells_[slot(position)];
        if (cell.sequence.load(std::memory_order_acquire) != position + 1) return false;
        message = cell.message;
        return true;
    }

    /// Takes the oldest published message; false when there is none.
    bool pop(Message& message) noexcept {
        const size_t position = dequeuePosition_.load(std::memory_order_relaxed);
        Cell& cell = cells_[slot(position)];
        if (cell.sequence.load(std::memory_order_acquire) != position + 1) return false;
        message = cell.message;
        cell.sequence.store(position + capacity_, std::memory_order_release);
        dequeuePosition_.store(position + 1, std::memory_order_relaxed);
        return true;
    }

    /// Drops every queued message (not counted). Consumer thread.
    void clear() noexcept {
        Message discarded;
        while (pop(discarded)) {
        }
    }

private:
    struct Cell {
        std::atomic<size_t> sequence{0};
        Message message;
    };
    /// A power-of-two capacity indexes with a mask; others pay for a division.
    size_t slot(size_t position) const noexcept { return mask_ != 0 ? position & mask_ : position % capacity_; }

    // Keeps the producers' and the consumer's positions on separate cache lines.
    static constexpr size_t cacheLine = 64;

    const size_t capacity_;
    const size_t mask_;
    std::unique_ptr<Cell[]> cells_;
    alignas(cacheLine) std::atomic<size_t> enqueuePosition_{0};
    // Written by the consumer only; atomic so that `approximateSize` may read it from anywhere.
    alignas(cacheLine) std::atomic<size_t> dequeuePosition_{0};
    alignas(cacheLine) std::atomic<uint64_t> dropped_{0};
};

/// The instrument's own queue of MIDI messages (see `BoundedMpscQueue`).
class MidiEventQueue : public BoundedMpscQueue<QueuedMidiMessage> {
public:
    using BoundedMpscQueue<QueuedMidiMessage>::BoundedMpscQueue;
    using BoundedMpscQueue<QueuedMidiMessage>::push;

    /// Queues 1 to 3 bytes; a message of another length is refused (false) without being counted.
    bool push(int64_t sampleTime, uint8_t cable, int32_t length, const uint8_t* bytes) noexcept {
        if (length < 1 || length > 3 || bytes == nullptr) return false;
        QueuedMidiMessage message;
        message.sampleTime = sampleTime;
        message.cable = cable;
        message.length = static_cast<uint8_t>(length);
        std::memcpy(message.bytes.data(), bytes, static_cast<size_t>(length));
        return push(message);
    }
};

}  // namespace quillora
