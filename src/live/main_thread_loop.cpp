/*
 * Serves cross-thread work and descriptor readiness from one poll. `post` and `quit` change shared
 * state first and then write to the eventfd, so a blocked poll returns and sees the change. Each
 * turn of `run` rebuilds the poll set, calls the ready watches, then runs a batch of queued work.
 * The mutex guards the work queue; the watches have no lock and belong to the loop's thread.
 */
#include "live/main_thread_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillora {

struct MainThreadLoop::State {
    int wakeFd = -1;
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    std::atomic<bool> quitting{false};
    std::atomic<std::thread::id> loopThread{};
    struct Watch {
        short events = 0;
        std::function<void(short)> ready;
    };
    std::map<int, Watch> watches;

    void wake() const noexcept {
        const uint64_t one = 1;
        // If the counter is too full to take the write, the descriptor is already readable, so the
        // poll wakes all the same.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    }
    void drainWake() const noexcept {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
    }
};

MainThreadLoop::MainThreadLoop() : state_(std::make_unique<State>()) {
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainThreadLoop::~MainThreadLoop() {
    ::close(state_->wakeFd);
}

void MainThreadLoop::post(std::function<void()> work) {
    {
        std::lock_guard guard(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->wake();
}

void MainThreadLoop::watchFileDescriptor(int fd, short events, std::function<void(short)> ready) {
    state_->watches[fd] = State::Watch{events, std::move(ready)};
}

void MainThreadLoop::unwatchFileDescriptor(int fd) {
    state_->watches.erase(fd);
}

void MainThreadLoop::quit() {
    state_->quitting.store(true);
    state_->wake();
}

bool MainThreadLoop::isLoopThread() const {
    return state_->loopThread.load() == std::this_thread::get_id();
}

void MainThreadLoop::run() {
    state_->loopThread.store(std::this_thread::get_id());
    // Clears the thread id on every way out, a throwing callback included, so `isLoopThread` turns
    // false once `run` ends.
    struct Leave {
        State& state;
        ~Leave() { state.loopThread.store(std::thread::id{}); }
    } leave{*state_};
    std::vector<pollfd> fds;
    while (!state_->quitting.load()) {
        fds.clear();
        fds.push_back(pollfd{state_->wakeFd, POLLIN, 0});
        for (const auto& [fd, watch] : state_->watches) fds.push_back(pollfd{fd, watch.events, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Drained before the queue is swapped out: work posted after the swap writes again, so the
        // next poll returns at once.
        if (fds[0].revents != 0) state_->drainWake();
        for (size_t i = 1; i < fds.size() && !state_->quitting.load(); ++i) {
            if (fds[i].revents == 0) continue;
            // A callback may unwatch descriptors (its own included): look it up afresh.
            const auto watch = state_->watches.find(fds[i].fd);
            if (watch == state_->watches.end()) continue;
            // A copy, because the callback may erase or replace its own watch, which would destroy
            // the function while it runs.
            auto ready = watch->second.ready;
            ready(fds[i].revents);
        }
        // Run the work queued so far; work queued meanwhile waits for the next turn of the loop.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard guard(state_->mutex);
            batch.swap(state_->work);
        }
        while (!batch.empty() && !state_->quitting.load()) {
            auto work = std::move(batch.front());
            batch.pop_front();
            work();
        }
        // After a quit in mid-batch, the unrun items go back ahead of later posts: with A, B, C
        // taken and D posted during A, the queue becomes B, C, D.
        if (!batch.empty()) {
            std::lock_guard guard(state_->mutex);
            state_->work.insert(state_->work.begin(), std::make_move_iterator(batch.begin()),
                                std::make_move_iterator(batch.end()));
        }
    }
}

}  // namespace quillora
