// Atomic, durable replacement of a file's contents.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quillora {

/// Creates the parent directory of `path` with every missing intermediate directory; an existing
/// directory is no failure. Raises `std::system_error`. Threads: any.
void createParentDirectories(const std::string& path);

/// Replaces the file at `path` with `bytes`: writes a uniquely named temporary file in the same
/// directory (mode 0644 for a new file, the old file's mode otherwise), fsyncs it, renames it over
/// the target and fsyncs the directory. Missing parent directories are created first.
/// A reader never sees a partial file. On failure raises `std::system_error` whose code's message
/// is the reason; every failure before the rename leaves the previous file intact and removes the
/// temporary file. Threads: any (no shared state).
void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace quillora
