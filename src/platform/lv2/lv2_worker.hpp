// The LV2 worker feature: one non-realtime thread per instance that runs the plug-in's work.
#pragma once

#include <lv2/worker/worker.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/port_message_ring.hpp"

namespace quillora {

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
    // Requests and responses: bodies of up to the whole ring less one header.
    PortMessageRing requests_{ringBytes, ringBytes - sizeof(PortMessageHeader)};
    PortMessageRing responses_{ringBytes, ringBytes - sizeof(PortMessageHeader)};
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
