// The serial queue's ordering and timing, and the main-thread loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "live/main_thread_loop.hpp"
#include "live/serial_queue.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SerialQueue, RunsImmediateWorkInOrderAndDelayedWorkByDeadlineOnItsOwnThread) {
    SerialQueue queue("test.queue");
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // `value` is copied because the parameter is gone by the time the queue runs the closure; the
    // mutex and both vectors are captured by reference.
    auto record = [&](int value) {
        return [&, value] {
            std::lock_guard guard(mutex);
            order.push_back(value);
            threads.push_back(std::this_thread::get_id());
        };
    };
    // One shared base makes the two 40 ms deadlines exactly equal, so only submission order can
    // separate 20 from 21.
    const auto base = Clock::now();
    // Delayed work submitted out of order, two with the same deadline (submission order among them).
    queue.asyncAt(base + 60ms, record(30));
    queue.asyncAt(base + 20ms, record(10));
    queue.asyncAt(base + 40ms, record(20));
    queue.asyncAt(base + 40ms, record(21));
    // Submitted after the delayed items yet expected first: 1, 2 and 3 are due at once, while the
    // earliest deadline is 20 ms after `base`.
    for (int i = 1; i <= 3; ++i) queue.async(record(i));
    queue.asyncAt(base + 80ms, [] {});
    std::this_thread::sleep_for(100ms);
    queue.sync([] {});

    std::lock_guard guard(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 10, 20, 21, 30}));
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SerialQueue, DelayedWorkNeverRunsEarlyAndAPastDeadlineRunsOnTheQueue) {
    SerialQueue queue("test.queue");
    // Sized up front, so each item writes its own slot and the vector never reallocates under
    // them.
    std::vector<std::chrono::nanoseconds> lateness(20);
    std::promise<void> done;
    const auto base = Clock::now();
    for (int i = 0; i < 20; ++i) {
        const auto deadline = base + std::chrono::milliseconds(5 + 3 * i);
        queue.asyncAt(deadline, [&, i, deadline] {
            lateness[i] = Clock::now() - deadline;
            // Item 19 has the latest deadline, 5 + 3 * 19 = 62 ms, so in deadline order it runs
            // last and the other slots are filled by then.
            if (i == 19) done.set_value();
        });
    }
    done.get_future().wait();
    for (const auto& late : lateness) EXPECT_GE(late.count(), 0);

    std::promise<std::thread::id> ranOn;
    queue.asyncAt(Clock::now() - 1s, [&] { ranOn.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
}

TEST(SerialQueue, DestructionDropsPendingWorkAndMayHappenOnTheQueueItself) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.queue");
        queue.asyncAt(Clock::now() + 10s, [&] { ran.fetch_add(1); });
        EXPECT_EQ(queue.pendingDelayed(), 1u);
    }
    EXPECT_EQ(ran.load(), 0);

    // Work that releases the last reference to the queue's owner destroys the queue on its own thread.
    auto owned = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("test.queue"));
    std::promise<void> destroyed;
    (*owned)->async([owned, &destroyed]() mutable {
        // The arrow reaches through the shared pointer to the inner `unique_ptr`, so the queue's
        // destructor runs here, inside one of its own items.
        owned->reset();
        // Reached only if that destructor returns. It reads a capture of the running closure,
        // which must therefore outlive the queue object.
        destroyed.set_value();
    });
    owned.reset();
    EXPECT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, DestructionWaitsForTheRunningItemAndReleasesWhatItCaptured) {
    auto captured = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = captured;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    auto queue = std::make_unique<SerialQueue>("test.queue");
    // Moving the pointer in leaves the closure as its sole owner, so `watch` expires only once the
    // closure itself is destroyed.
    queue->async([captured = std::move(captured), &started, &finished] {
        started.set_value();
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    // Without this wait, the reset could find the item still pending instead of running.
    started.get_future().wait();
    queue.reset();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(watch.expired());
}

TEST(MainThreadLoop, RunsPostedWorkInOrderOnItsThreadAndWatchesDescriptors) {
    MainThreadLoop loop;
    const auto loopThread = std::this_thread::get_id();
    // `order` and the flag need no lock: the posted closures run inside `run()` on this thread,
    // and the checks come after it returns.
    std::vector<int> order;
    bool allOnLoopThread = true;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;

    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                order.push_back(i);
                allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
            });
        }
        // Posted after the hundred items by the same thread, so the watch, and the `quit` it leads
        // to, comes behind them all.
        loop.post([&] {
            loop.watchFileDescriptor(fds[0], POLLIN, [&](short) {
                char buffer[16];
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n > 0) received.append(buffer, static_cast<size_t>(n));
                loop.unwatchFileDescriptor(fds[0]);
                loop.quit();
            });
        });
    });
    std::thread writer([&] {
        // The delay lets the watch usually be in place first; a byte written sooner stays in the
        // pipe until it is read.
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
    });
    loop.run();
    poster.join();
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);

    // Stops the test on a wrong size, since the loop below indexes 100 elements.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_TRUE(allOnLoopThread);
    EXPECT_EQ(received, "x");
}

}  // namespace
}  // namespace quillora
