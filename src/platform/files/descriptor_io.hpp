// Whole writes to file descriptors: the one place that loops over write(2).
#pragma once

#include <string_view>

namespace quillora {

/// Writes all of `bytes` to `fd`, retrying after interruptions and partial writes (one write(2)
/// call normally). Returns false, with errno set, when a write fails. Any thread.
bool writeAll(int fd, std::string_view bytes) noexcept;

/// Writes `line` (which should end in a newline) to file descriptor 2 with one write(2) call,
/// continuing only after a partial write. Errors are ignored. Any thread.
void writeStandardErrorLine(std::string_view line) noexcept;

}  // namespace quillora
