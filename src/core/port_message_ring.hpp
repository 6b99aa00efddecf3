// A bounded lock-free ring of variable-size messages between two threads: an editor's control
// changes on their way to the render thread, a plug-in's output events on their way back, and the
// LV2 worker's requests and responses.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quillora {

/// One message: the port index, the protocol (0 for a float value, otherwise the URID of the
/// transfer protocol) and the message body.
struct PortMessageHeader {
    uint32_t port = 0;
    uint32_t protocol = 0;
    uint32_t size = 0;
};

/// Single producer, single consumer. All storage is allocated by the constructor; `push` and `pop`
/// never block and never allocate. A message that does not fit whole is refused and counted.
///
/// Threads: `push` from the one producer thread; `pop` and `clear` from the one consumer thread;
/// `dropped` from any thread.
class PortMessageRing {
public:
    /// `capacityBytes` holds headers and bodies; `maximumBody` bounds one message's body.
    PortMessageRing(size_t capacityBytes, uint32_t maximumBody)
        : capacity_(std::max<size_t>(capacityBytes, sizeof(PortMessageHeader) + maximumBody)),
          maximumBody_(maximumBody),
          bytes_(new uint8_t[capacity_]) {}
    PortMessageRing(const PortMessageRing&) = delete;
    PortMessageRing& operator=(const PortMessageRing&) = delete;

    uint32_t maximumBody() const noexcept { return maximumBody_; }
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

    /// Queues one message; false (and counted) when it is too large or the ring is too full.
    bool push(uint32_t port, uint32_t protocol, uint32_t size, const void* body) noexcept {
        const size_t needed = sizeof(PortMessageHeader) + size;
        const uint64_t write = writePosition_.load(std::memory_order_relaxed);
        const uint64_t read = readPosition_.load(std::memory_order_acquire);
        if (size > maximumBody_ || (size > 0 && body == nullptr) || capacity_ - (write - read) < needed) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const PortMessageHeader header{port, protocol, size};
        copyIn(write, &header, sizeof header);
        if (size > 0) copyIn(write + sizeof header, body, size);
        writePosition_.store(write + needed, std::memory_order_release);
        return true;
    }

    /// Takes the oldest message: its header, and its body copied into `body` (room for
    /// `maximumBody()` bytes). False when the ring is empty.
    bool pop(PortMessageHeader& header, void* body) noexcept {
        const uint64_t read = readPosition_.load(std::memory_order_relaxed);
        const uint64_t write = writePosition_.load(std::memory_order_acquire);
        if (write == read) return false;
        copyOut(read, &header, sizeof header);
        if (header.size > 0) copyOut(read + sizeof header, body, header.size);
        readPosition_.store(read + sizeof header + header.size, std::memory_order_release);
        return true;
    }

    /// Drops every queued message (not counted). Consumer thread.
    void clear() noexcept {
        readPosition_.store(writePosition_.load(std::memory_order_acquire), std::memory_order_release);
    }

private:
    void copyIn(uint64_t position, const void* from, size_t size) noexcept {
        const size_t offset = static_cast<size_t>(position % capacity_);
        const size_t first = std::min(size, capacity_ - offset);
        std::memcpy(bytes_.get() + offset, from, first);
        std::memcpy(bytes_.get(), static_cast<const uint8_t*>(from) + first, size - first);
    }
    void copyOut(uint64_t position, void* to, size_t size) const noexcept {
        const size_t offset = static_cast<size_t>(position % capacity_);
        const size_t first = std::min(size, capacity_ - offset);
        std::memcpy(to, bytes_.get() + offset, first);
        std::memcpy(static_cast<uint8_t*>(to) + first, bytes_.get(), size - first);
    }

    static constexpr size_t cacheLine = 64;

    const size_t capacity_;
    const uint32_t maximumBody_;
    std::unique_ptr<uint8_t[]> bytes_;
    alignas(cacheLine) std::atomic<uint64_t> writePosition_{0};
    alignas(cacheLine) std::atomic<uint64_t> readPosition_{0};
    alignas(cacheLine) std::atomic<uint64_t> dropped_{0};
};

}  // namespace quillora
