#include "live/serial_queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quillora {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    /// Told when the thread has let go of its last work item and leaves its loop.
    std::condition_variable ended;
    bool finished = false;
    std::deque<std::function<void()>> immediate;
    // Keyed by (deadline, submission number): earliest first, submission order among equals.
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> delayed;
    uint64_t submissions = 0;
    bool stopping = false;
    std::thread::id threadId;

    void run();
};

void SerialQueue::State::run() {
    std::unique_lock guard(mutex);
    while (!stopping) {
        std::function<void()> work;
        const auto now = Clock::now();
        if (!delayed.empty() && delayed.begin()->first.first <= now) {
            work = std::move(delayed.begin()->second);
            delayed.erase(delayed.begin());
        } else if (!immediate.empty()) {
            work = std::move(immediate.front());
            immediate.pop_front();
        } else if (!delayed.empty()) {
            // A copy: the map's node may go (the destructor clears it) while this waits.
            const auto deadline = delayed.begin()->first.first;
            wake.wait_until(guard, deadline);
            continue;
        } else {
            wake.wait(guard);
            continue;
        }
        guard.unlock();
        try {
            work();
        } catch (...) {
            // Work reports its own failures; one that escapes must not end the queue.
        }
        work = nullptr;  // release what the work captured before taking the lock again
        guard.lock();
    }
    finished = true;
    ended.notify_all();
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    std::promise<void> started;
    auto ready = started.get_future();
    std::thread thread([state = state_, name = label_, &started] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        {
            std::lock_guard guard(state->mutex);
            state->threadId = std::this_thread::get_id();
        }
        started.set_value();
        state->run();
    });
    ready.wait();
    thread.detach();
    // The thread keeps `state` alive by itself; `stopping` ends it. Joining is replaced by the
    // wait in the destructor below, which also copes with destruction on the queue's own thread.
}

SerialQueue::~SerialQueue() {
    std::unique_lock guard(state_->mutex);
    state_->stopping = true;
    state_->immediate.clear();
    auto delayed = std::move(state_->delayed);
    state_->delayed.clear();
    const bool onQueueThread = state_->threadId == std::this_thread::get_id();
    guard.unlock();
    state_->wake.notify_all();
    delayed.clear();
    if (onQueueThread) return;
    // Until the thread has let go of the running item and everything it captured; the state itself
    // stays with the thread until it ends.
    guard.lock();
    state_->ended.wait(guard, [&] { return state_->finished; });
}

void SerialQueue::async(std::function<void()> work) {
    // Notified under the lock: once it is released the work may already have destroyed this queue.
    std::lock_guard guard(state_->mutex);
    state_->immediate.push_back(std::move(work));
    state_->wake.notify_one();
}

void SerialQueue::asyncAt(Clock::time_point deadline, std::function<void()> work) {
    std::lock_guard guard(state_->mutex);
    state_->delayed.emplace(std::make_pair(deadline, state_->submissions++), std::move(work));
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

bool SerialQueue::isCurrent() const noexcept {
    std::lock_guard guard(state_->mutex);
    return state_->threadId == std::this_thread::get_id();
}

size_t SerialQueue::pendingDelayed() const {
    std::lock_guard guard(state_->mutex);
    return state_->delayed.size();
}

}  // namespace quillora
