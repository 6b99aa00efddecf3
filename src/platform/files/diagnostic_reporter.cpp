/*
 * Hands diagnostic output to one thread, so that callers hold the mutex just long enough to queue
 * a line or register a counter. The thread sleeps until a line, a stop or the one-second check is
 * due, collects the output under the lock and writes it with the lock released. Destruction sets
 * the stop flag, wakes the thread and joins it.
 */
#include "platform/files/diagnostic_reporter.hpp"

#include <chrono>
#include <vector>

#include "platform/files/descriptor_io.hpp"

namespace quillora {

// `thread_` is declared last, so the lock, queue and map that `run` uses are constructed before
// the thread starts.
DiagnosticReporter::DiagnosticReporter(std::string counterLead)
    : counterLead_(std::move(counterLead)), thread_([this] { run(); }) {}

DiagnosticReporter::~DiagnosticReporter() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DiagnosticReporter::watch(const std::atomic<uint64_t>* counter) {
    {
        std::lock_guard guard(lock_);
        counters_[counter] = counter->load(std::memory_order_relaxed);
    }
    wake_.notify_all();
}

void DiagnosticReporter::unwatch(const std::atomic<uint64_t>* counter) {
    // `run` reads counters under this same lock, so once this returns the counter is no longer
    // read and may be destroyed.
    std::lock_guard guard(lock_);
    counters_.erase(counter);
}

void DiagnosticReporter::reportLine(std::string line) {
    {
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
    }
    wake_.notify_all();
}

void DiagnosticReporter::run() {
    std::unique_lock guard(lock_);
    auto nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        if (counters_.empty()) {
            wake_.wait(guard, [&] { return stopping_ || !lines_.empty() || !counters_.empty(); });
            nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        } else {
            // A line may end this wait early; `nextCheck` then stays put, so frequent lines do not
            // delay the counter summary.
            wake_.wait_until(guard, nextCheck, [&] { return stopping_ || !lines_.empty(); });
        }
        std::vector<std::string> out(lines_.begin(), lines_.end());
        lines_.clear();
        if (!counters_.empty() && std::chrono::steady_clock::now() >= nextCheck) {
            uint64_t fresh = 0;
            for (auto& [counter, reported] : counters_) {
                const uint64_t now = counter->load(std::memory_order_relaxed);
                // Counters going from 5 to 8 and from 10 to 14 give 3 + 4 = 7.
                fresh += now - reported;
                reported = now;
            }
            if (fresh > 0) out.push_back(counterLead_ + std::to_string(fresh) + " in the last second\n");
            nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        const bool stop = stopping_;
        guard.unlock();
        for (const std::string& line : out) writeStandardErrorLine(line);
        guard.lock();
        // Lines queued while the lock was released for writing get another pass before the thread
        // ends.
        if (stop && lines_.empty()) return;
    }
}

}  // namespace quillora
