// The host executable as a child process with a pipe on standard input, read as it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef QUILLORA_RECORD_PROTOCOL
#include "protocol_log.hpp"
#endif

namespace quillora::testing {

/// Starts `argv` (argv[0] is the executable) with pipes on the three standard streams (except those
/// listed in `closedDescriptors`, which the child starts without), the default action for every
/// signal and no signal blocked. Two threads collect standard output (split into framed JSON events)
/// and standard error while the test writes; with `readStandardError` false nobody ever reads
/// standard error (the pipe stays open and fills up), as with a parent that does not drain it.
class ServeProcess {
public:
    explicit ServeProcess(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment = {},
                          const std::vector<int>& closedDescriptors = {}, bool readStandardError = true);
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    /// Writes all of `text` to the child's standard input; false once the pipe is closed. Its lines
    /// are commands the protocol's schema describes (the tests check them against it).
    bool write(std::string_view text);
    /// As `write`, for input that is not a valid command on purpose: every line it has a part of
    /// is left out of the schema check.
    bool writeMalformed(std::string_view text);
    void closeInput();

    /// The next framed event, waiting at most `timeout`.
    std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    /// Waits for the child to end (at most `timeout`; then kills it) and returns its exit status
    /// (-1 when it did not exit normally). The output readers have finished when this returns.
    int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    /// Whether the child has ended (reaped without waiting; `wait` then returns its status at once).
    bool hasEnded();
    /// The signal that ended the child (0 when it exited or has not ended), after `wait`.
    int terminatingSignal() const noexcept { return terminatingSignal_; }
    /// Sends `signal` to the child.
    void signal(int signal) const;
    /// Where the child's descriptor `fd` points ("/dev/null", "pipe:[...]"), empty when unknown.
    std::string descriptorTarget(int fd) const;
    /// Stops (true) or resumes reading standard output, as a parent that stops reading does; `wait`
    /// resumes it.
    void pauseOutput(bool paused);
    /// Bytes the child wrote to standard output that wait in the pipe, unread.
    size_t unreadOutputBytes() const;
    /// Starts reading standard error after all (with `readStandardError` false), as a parent that
    /// reads again.
    void startReadingStandardError();
    /// Bytes waiting in the standard-error pipe that nobody reads (with `readStandardError` false;
    /// its pipe holds one page, and counts as full for a write that cannot be added to the page).
    size_t unreadErrorBytes() const;
    /// Events not yet taken by `nextEvent`, after `wait`.
    std::vector<nlohmann::json> remainingEvents();
    /// Everything written to standard output that is not a framed event line or a blank line.
    std::string unframedOutput();
    std::string standardError();
    /// Resident memory of the running child, in kilobytes (0 when unknown).
    long residentKilobytes() const;
    /// The most resident memory the running child has had so far, in kilobytes (0 when unknown).
    long peakResidentKilobytes() const;
    pid_t pid() const noexcept { return pid_; }

private:
    bool writeInput(std::string_view text, bool wellFormed);
    void readOutput();
    void readError();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::thread outputReader_;
    std::thread errorReader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<nlohmann::json> events_;
    std::string unframed_;
    std::string error_text_;
    bool outputClosed_ = false;
    bool outputPaused_ = false;
    bool readingError_ = true;
    std::optional<int> status_;
    std::optional<int> reaped_;
    int terminatingSignal_ = 0;
#ifdef QUILLORA_RECORD_PROTOCOL
    CommandLineRecorder commandLines_;
#endif
};

}  // namespace quillora::testing
