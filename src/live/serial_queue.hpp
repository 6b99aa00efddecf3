// A serial work queue on one thread of its own: immediate work in submission order, delayed work at
// deadlines on the steady clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quillora {

/// One thread runs the submitted work one item at a time. Immediate work runs in submission order;
/// delayed work runs once its deadline has passed, earliest deadline first (submission order among
/// equal deadlines), ahead of immediate work submitted after the deadline. Work that must not
/// outlive an object captures it weakly.
///
/// Threads: every member from any thread. Destroying the queue drops the work not yet started and
/// waits for the running item, unless the destructor runs on the queue's own thread (work that
/// released the queue's owner), in which case the thread finishes that item and ends by itself.
class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;

    /// `label` names the thread (the first 15 bytes, as the system allows). Delayed work sleeps on a
    /// condition variable until its deadline; the thread keeps the normal scheduling policy.
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    /// Runs `work` after everything submitted before it.
    void async(std::function<void()> work);
    /// Runs `work` once `deadline` has passed; a deadline in the past runs it as soon as the queue
    /// gets to it, never on the caller's thread.
    void asyncAt(Clock::time_point deadline, std::function<void()> work);
    /// Runs `work` on the queue and waits for it. Must not be called from the queue's own thread,
    /// nor while holding a lock that queued work takes.
    void sync(const std::function<void()>& work);

    /// True on the queue's own thread.
    bool isCurrent() const noexcept;
    /// Delayed items not yet started.
    size_t pendingDelayed() const;

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
};

}  // namespace quillora
