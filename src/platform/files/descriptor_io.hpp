// Whole writes to file descriptors: the one place that loops over write(2), the standard-error
// line writer, and the standard descriptors at start.
#pragma once

#include <mutex>
#include <string_view>

namespace quillora {

/// Writes all of `bytes` to `fd`, retrying after interruptions and partial writes (one write(2)
/// call normally). Returns false, with errno set, when a write fails. Any thread.
bool writeAll(int fd, std::string_view bytes) noexcept;

/// Writes `line` to the diagnostics descriptor with one write(2) call, continuing only after a
/// partial write, and adds the newline when `line` lacks one. Lines written here and lines that
/// `separateForeignOutput` forwards never interleave. Errors are ignored. Any thread.
void writeStandardErrorLine(std::string_view line) noexcept;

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
