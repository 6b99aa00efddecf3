// The LV2 worker feature: one non-realtime thread per instance that runs the plug-in's work.
#pragma once

#include <lv2/worker/worker.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace quillora {

/// A single-producer, single-consumer ring of length-prefixed messages. Never blocks or allocates
/// after construction.
class MessageRing {
public:
    explicit MessageRing(size_t capacityBytes);
    /// False when the message does not fit in the free space.
    bool write(uint32_t size, const void* data) noexcept;
    /// Size of the next message, or 0 when there is none.
    uint32_t peekSize() const noexcept;
    /// Reads the next message into `data` (at least `peekSize()` bytes). False when empty.
    bool read(void* data) noexcept;
    bool empty() const noexcept { return peekSize() == 0; }

private:
    void copyIn(size_t position, const void* data, size_t size) noexcept;
    void copyOut(size_t position, void* data, size_t size) const noexcept;

    std::vector<uint8_t> buffer_;
    std::atomic<size_t> writePosition_{0};
    std::atomic<size_t> readPosition_{0};
};

/// Requests come from `run` (or, outside `run`, from the control thread while it restores state);
/// `work` runs on the worker thread; its responses are delivered at the start of the next `run`.
///
/// Threads: `schedule` from the render thread (or the control thread outside `run`);
/// `deliverResponses`, `endRun` and `waitUntilIdle` from the render thread; `start` and `stop`
/// from the control thread.
class Lv2Worker {
public:
    static constexpr size_t ringBytes = 1 << 16;

    Lv2Worker();
    ~Lv2Worker();
    Lv2Worker(const Lv2Worker&) = delete;
    Lv2Worker& operator=(const Lv2Worker&) = delete;

    /// The worker:schedule feature data to hand to the plug-in.
    LV2_Worker_Schedule* scheduleFeature() { return &schedule_; }

    /// Starts the thread for an instance that has the worker interface.
    void start(LV2_Handle instance, const LV2_Worker_Interface* interface);
    /// Stops the thread; requests not yet worked on are dropped.
    void stop();
    bool running() const { return thread_.joinable(); }

    LV2_Worker_Status schedule(uint32_t size, const void* data) noexcept;
    /// Hands every finished response to the plug-in.
    void deliverResponses() noexcept;
    void endRun() noexcept;
    /// Waits until every scheduled request has been worked on (offline rendering: responses
    /// then arrive at the very next `run`, whatever the worker thread's speed).
    void waitUntilIdle() noexcept;

private:
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
    void loop();

    LV2_Worker_Schedule schedule_;
    MessageRing requests_{ringBytes};
    MessageRing responses_{ringBytes};
    std::vector<uint8_t> workBuffer_ = std::vector<uint8_t>(ringBytes);
    std::vector<uint8_t> responseBuffer_ = std::vector<uint8_t>(ringBytes);
    std::atomic<uint32_t> pending_{0};
    std::counting_semaphore<> wake_{0};
    std::atomic<bool> stopping_{false};
    LV2_Handle instance_ = nullptr;
    const LV2_Worker_Interface* interface_ = nullptr;
    std::thread thread_;
};

}  // namespace quillora
