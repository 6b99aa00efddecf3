// Whole writes to file descriptors: the one place that loops over write(2), the standard-error
// line writer, and the standard descriptors at start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string_view>

namespace quillora {

/// Writes all of `bytes` to `fd`, retrying after interruptions and partial writes (one write(2)
/// call normally). Returns false, with errno set, when a write fails. Any thread.
bool writeAll(int fd, std::string_view bytes) noexcept;

/// Writes to a descriptor that never wait for a reader who stops reading. A pipe, FIFO or terminal
/// is written through an open file description of its own with O_NONBLOCK (the flag is never set on
/// the one the parent, or our other descriptors, may share), a socket with MSG_DONTWAIT; anything
/// else (a regular file, /dev/null) is written as it is. Does not own `fd`. Both calls use only
/// async-signal-safe system calls.
class UnwaitingOutput {
public:
    UnwaitingOutput() = default;
    explicit UnwaitingOutput(int fd) noexcept;
    ~UnwaitingOutput();
    UnwaitingOutput(const UnwaitingOutput&) = delete;
    UnwaitingOutput& operator=(const UnwaitingOutput&) = delete;

    /// The descriptor given (-1 when none).
    int fd() const noexcept { return fd_; }
    /// Whether `fd` is the descriptor given and still refers to the file it did then (a dup2 onto
    /// it since makes it another output). Any thread.
    bool writesTo(int fd) const noexcept;
    /// One write that never waits: the bytes written, 0 when there is no room now, -1 on another
    /// error (errno set). Any thread.
    ssize_t tryWrite(std::string_view bytes) const noexcept;
    /// Waits at most `timeoutMs` for room; false when none came. Any thread.
    bool waitForRoom(int timeoutMs) const noexcept;

private:
    enum class Kind { plain, ownDescription, socket };
    int fd_ = -1;
    int own_ = -1;
    Kind kind_ = Kind::plain;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

/// Writes `line` to the diagnostics descriptor with one write(2) call and adds the newline when
/// `line` lacks one. Lines written here and lines that `separateForeignOutput` forwards never
/// interleave. Never waits for a reader: see `writeDiagnosticLines`. Any thread.
void writeStandardErrorLine(std::string_view line) noexcept;

/// Writes whole lines (each ending with its newline) to the diagnostics descriptor without waiting
/// for its reader: lines that find no room are left out and counted, and the next write that finds
/// room first says how many ("standard error was not read; N lines were left out"); a line cut by
/// a full pipe is ended with a newline there. Empty `lines` only retries that count. Any thread.
void writeDiagnosticLines(std::string_view lines) noexcept;

/// Lines left out since the last count was written. Any thread.
uint64_t diagnosticLinesLeftOut() noexcept;

/// Where our own diagnostic lines go: descriptor 2 until `setDiagnosticDescriptor` says otherwise.
/// Any thread.
int diagnosticDescriptor() noexcept;
/// Points our diagnostic lines at `fd` (a duplicate of the original standard error). Main thread,
/// before other threads write lines.
void setDiagnosticDescriptor(int fd) noexcept;

/// Held while one line is written to the diagnostics descriptor. Any thread.
std::mutex& standardErrorLineLock() noexcept;

/// Which of the standard descriptors were closed when the process started.
struct ClosedStandardDescriptors {
    bool input = false;
    bool output = false;
    bool error = false;
};

/// Points each of descriptors 0, 1 and 2 that is closed at /dev/null, so that no file, pipe or
/// eventfd opened later takes its number, and says which were closed. Main thread, first thing.
ClosedStandardDescriptors openClosedStandardDescriptors() noexcept;

}  // namespace quillora
