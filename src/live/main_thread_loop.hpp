// The main thread's event loop in `serve`: queued work and file descriptors, one poll(2).
#pragma once

#include <poll.h>

#include <functional>
#include <memory>

namespace quillora {

/// Work submitted from any thread runs on the thread that calls `run`, in submission order; an
/// eventfd wakes the poll. Other parts may watch a file descriptor of their own (for example a
/// window-system connection) and get a callback on the loop's thread when it is ready.
class MainThreadLoop {
public:
    /// Raises `std::system_error` when no eventfd can be made.
    MainThreadLoop();
    ~MainThreadLoop();
    MainThreadLoop(const MainThreadLoop&) = delete;
    MainThreadLoop& operator=(const MainThreadLoop&) = delete;

    /// Queues `work` for the loop's thread. Any thread.
    void post(std::function<void()> work);

    /// Watches `fd` for `events` (POLLIN, POLLOUT, ...); `ready` runs on the loop's thread with the
    /// returned events each time poll reports the descriptor. Replaces an earlier watch of the same
    /// descriptor. The loop's thread only (from posted work or a callback, or before `run`).
    void watchFileDescriptor(int fd, short events, std::function<void(short revents)> ready);
    /// Stops watching `fd`. The loop's thread only.
    void unwatchFileDescriptor(int fd);

    /// Runs until `quit`; returns at once when `quit` was called before. The one loop thread.
    void run();
    /// Makes `run` return after the work it is running. Any thread.
    void quit();
    /// True on the thread running `run`, while it runs. Any thread.
    bool isLoopThread() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillora
