#include "platform/lv2/lv2_worker.hpp"

#include <algorithm>
#include <cstring>

namespace quillora {

MessageRing::MessageRing(size_t capacityBytes) : buffer_(capacityBytes) {}

void MessageRing::copyIn(size_t position, const void* data, size_t size) noexcept {
    const size_t start = position % buffer_.size();
    const size_t first = std::min(size, buffer_.size() - start);
    std::memcpy(buffer_.data() + start, data, first);
    std::memcpy(buffer_.data(), static_cast<const uint8_t*>(data) + first, size - first);
}

void MessageRing::copyOut(size_t position, void* data, size_t size) const noexcept {
    const size_t start = position % buffer_.size();
    const size_t first = std::min(size, buffer_.size() - start);
    std::memcpy(data, buffer_.data() + start, first);
    std::memcpy(static_cast<uint8_t*>(data) + first, buffer_.data(), size - first);
}

bool MessageRing::write(uint32_t size, const void* data) noexcept {
    if (size == 0) return false;
    const size_t write = writePosition_.load(std::memory_order_relaxed);
    const size_t read = readPosition_.load(std::memory_order_acquire);
    const size_t needed = sizeof(uint32_t) + size;
    if (buffer_.size() - (write - read) < needed) return false;
    copyIn(write, &size, sizeof size);
    copyIn(write + sizeof size, data, size);
    writePosition_.store(write + needed, std::memory_order_release);
    return true;
}

uint32_t MessageRing::peekSize() const noexcept {
    const size_t read = readPosition_.load(std::memory_order_relaxed);
    if (writePosition_.load(std::memory_order_acquire) == read) return 0;
    uint32_t size = 0;
    copyOut(read, &size, sizeof size);
    return size;
}

bool MessageRing::read(void* data) noexcept {
    const uint32_t size = peekSize();
    if (size == 0) return false;
    const size_t read = readPosition_.load(std::memory_order_relaxed);
    copyOut(read + sizeof size, data, size);
    readPosition_.store(read + sizeof size + size, std::memory_order_release);
    return true;
}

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
    while (requests_.read(workBuffer_.data())) {
    }
    while (responses_.read(responseBuffer_.data())) {
    }
    pending_.store(0);
    pending_.notify_all();
    instance_ = nullptr;
    interface_ = nullptr;
}

LV2_Worker_Status Lv2Worker::schedule(uint32_t size, const void* data) noexcept {
    if (size > ringBytes - sizeof(uint32_t)) return LV2_WORKER_ERR_NO_SPACE;
    pending_.fetch_add(1, std::memory_order_acq_rel);
    if (!requests_.write(size, data)) {
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_all();
        return LV2_WORKER_ERR_NO_SPACE;
    }
    wake_.release();
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Lv2Worker::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* worker = static_cast<Lv2Worker*>(handle);
    return worker->responses_.write(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Lv2Worker::loop() {
    for (;;) {
        wake_.acquire();
        if (stopping_.load()) return;
        while (const uint32_t size = requests_.peekSize()) {
            requests_.read(workBuffer_.data());
            interface_->work(instance_, &Lv2Worker::respond, this, size, workBuffer_.data());
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_all();
            if (stopping_.load()) return;
        }
    }
}

void Lv2Worker::deliverResponses() noexcept {
    if (interface_ == nullptr || interface_->work_response == nullptr) return;
    while (const uint32_t size = responses_.peekSize()) {
        responses_.read(responseBuffer_.data());
        interface_->work_response(instance_, size, responseBuffer_.data());
    }
}

void Lv2Worker::endRun() noexcept {
    if (interface_ != nullptr && interface_->end_run != nullptr) interface_->end_run(instance_);
}

void Lv2Worker::waitUntilIdle() noexcept {
    if (!thread_.joinable()) return;
    for (uint32_t pending = pending_.load(std::memory_order_acquire); pending != 0;
         pending = pending_.load(std::memory_order_acquire)) {
        pending_.wait(pending, std::memory_order_acquire);
    }
}

}  // namespace quillora
