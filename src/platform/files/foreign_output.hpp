// What hosted code (plug-ins, the libraries under them) writes to descriptors 1 and 2, kept apart
// from the protocol and from our own diagnostic lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

/// Duplicates descriptor 1 for the protocol and descriptor 2 for our diagnostic lines
/// (`setDiagnosticDescriptor`), then points 1 and 2 at a pipe. A thread of its own forwards what
/// arrives there to the diagnostics descriptor in whole lines: a line is written once its newline
/// has come (a line longer than 64 KiB, and an unfinished last one, get a newline added), under
/// the lock of `writeStandardErrorLine`, so that every line of ours starts at a line boundary.
/// Repeats are collapsed and the volume capped (`ForeignLineThrottle`), and the thread never waits
/// for standard error (`writeDiagnosticLines`): it drains the pipe whether the parent reads or not.
/// Returns the protocol descriptor; when the pipe or the thread cannot be set up, descriptor 1
/// points at standard error instead and hosted output is not forwarded line by line.
/// Main thread, once, before any plug-in is loaded; the thread starts with every signal blocked.
int separateForeignOutput() noexcept;

/// Points descriptors 1 and 2 at /dev/null and waits, at most `timeout`, until the forwarding
/// thread has written what it holds. Flush the C streams first. Does nothing when
/// `separateForeignOutput` did not start forwarding. Any thread; just before the process ends.
void finishForeignOutput(std::chrono::milliseconds timeout = std::chrono::milliseconds(500)) noexcept;

/// The forwarding rule over bytes as they arrive: whole lines go out, the unfinished rest is
/// held, never more than `longestLine` bytes of it. One thread.
class LineForwarder {
public:
    explicit LineForwarder(size_t longestLine = 65536) : longestLine_(longestLine) {}
    /// Takes the next bytes; returns what may be written now: whole lines only (maybe none).
    std::string take(std::string_view bytes);
    /// The end of the input: the unfinished rest with a newline added (empty when none is held).
    std::string finish();

private:
    size_t longestLine_;
    std::string held_;
};

}  // namespace quillora
