// A thread that writes diagnostic lines to standard error on behalf of threads that must not block
// on it (audio-server loops, realtime callbacks' counters), and sums counters into at most one line
// a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quillora {

class DiagnosticReporter {
public:
    /// `counterLead` starts the summary line of the watched counters: "<lead>N in the last second\n".
    explicit DiagnosticReporter(std::string counterLead);
    /// Writes the lines still queued, then ends the thread. Any thread but the reporter's.
    ~DiagnosticReporter();
    DiagnosticReporter(const DiagnosticReporter&) = delete;
    DiagnosticReporter& operator=(const DiagnosticReporter&) = delete;

    /// Counters whose increase over each second (summed over all of them) is reported in one line,
    /// when it is not zero. The counter must outlive its watch. Any thread.
    void watch(const std::atomic<uint64_t>* counter);
    void unwatch(const std::atomic<uint64_t>* counter);
    /// Queues one line (ending in a newline) for standard error. Any thread; never waits for the write.
    void reportLine(std::string line);

private:
    void run();

    const std::string counterLead_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    std::map<const std::atomic<uint64_t>*, uint64_t> counters_;  // counter -> value last reported
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillora
