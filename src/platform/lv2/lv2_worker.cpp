/*
 * Runs a plug-in's deferred work on a thread of its own. schedule() puts a request in one ring and
 * releases wake_; loop() pops it and calls the plug-in's work(), whose replies respond() puts in a
 * second ring for deliverResponses() to empty. pending_ counts requests accepted but not yet
 * finished, and waitUntilIdle() sleeps on it until it reaches zero.
 */
#include "platform/lv2/lv2_worker.hpp"

#include <algorithm>
#include <cstring>

#include "platform/lv2/alternate_signal_stack.hpp"

namespace quillora {

Lv2Worker::Lv2Worker() {
    schedule_.handle = this;
    schedule_.schedule_work = [](LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
        return static_cast<Lv2Worker*>(handle)->schedule(size, data);
    };
}

Lv2Worker::~Lv2Worker() {
    stop();
}

void Lv2Worker::start(LV2_Handle instance, const LV2_Worker_Interface* interface) {
    stop();
    instance_ = instance;
    interface_ = interface;
    stopping_.store(false);
    thread_ = std::thread([this] { loop(); });
}

void Lv2Worker::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    wake_.release();
    thread_.join();
    // The rings and the count are reset after the join, when the worker can no longer touch them.
    // Setting pending_ to 0 accounts for the dropped requests.
    requests_.clear();
    responses_.clear();
    pending_.store(0);
    pending_.notify_all();
    instance_ = nullptr;
    interface_ = nullptr;
}

LV2_Worker_Status Lv2Worker::schedule(uint32_t size, const void* data) noexcept {
    if (size > requests_.maximumBody()) return LV2_WORKER_ERR_NO_SPACE;
    // Counted before the push: the worker could otherwise finish the request first and take the
    // count from 0 down to 4294967295.
    pending_.fetch_add(1, std::memory_order_acq_rel);
    if (!requests_.push(0, 0, size, data)) {
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_all();
        return LV2_WORKER_ERR_NO_SPACE;
    }
    wake_.release();
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Lv2Worker::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* worker = static_cast<Lv2Worker*>(handle);
    return worker->responses_.push(0, 0, size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Lv2Worker::loop() {
    useAlternateSignalStackOnThisThread();  // the plug-in's work runs here
    for (;;) {
        wake_.acquire();
        if (stopping_.load()) return;
        PortMessageHeader request;
        while (requests_.pop(request, workBuffer_.data())) {
            interface_->work(instance_, &Lv2Worker::respond, this, request.size, workBuffer_.data());
            // fetch_sub returns the old value, so 1 means the count has just reached zero.
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_all();
            if (stopping_.load()) return;
        }
    }
}

void Lv2Worker::deliverResponses() noexcept {
    if (interface_ == nullptr || interface_->work_response == nullptr) return;
    PortMessageHeader response;
    while (responses_.pop(response, responseBuffer_.data())) {
        interface_->work_response(instance_, response.size, responseBuffer_.data());
    }
}

void Lv2Worker::endRun() noexcept {
    if (interface_ != nullptr && interface_->end_run != nullptr) interface_->end_run(instance_);
}

void Lv2Worker::waitUntilIdle() noexcept {
    if (!thread_.joinable()) return;
    for (uint32_t pending = pending_.load(std::memory_order_acquire); pending != 0;
         pending = pending_.load(std::memory_order_acquire)) {
        // Returns once the value differs from the one passed in, which may still be above zero,
        // hence the loop.
        pending_.wait(pending, std::memory_order_acquire);
    }
}

}  // namespace quillora
