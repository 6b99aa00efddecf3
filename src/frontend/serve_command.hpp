// The serve command: the live host driven by JSON command lines on standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/host_command.hpp"
#include "frontend/arguments.hpp"

namespace quillora {

class LivePianoHost;

/// Builds the live host, writes the ready event, reads commands on a reader thread and runs the
/// main-thread loop on the calling thread. Ends the process: status 1 through `fail` when the host
/// cannot be built, status 0 at the end of input or on `shutdown`, 128 + N after the first SIGTERM,
/// SIGINT or SIGHUP (N its number), each after the host's shutdown; a second such signal ends it at
/// once. Input lines longer than `maximumCommandLineBytes` get one error event and are skipped.
/// Main thread, with the ending signals blocked (`blockEndingSignals`) before any thread started.
[[noreturn]] void runServe(const Arguments& arguments);

/// Applies one decoded command to the host and writes its replies (success reply only with an id).
/// `readTime` is when its line was read (a delayed `midi` command counts its delay from there).
/// Raises the host's error when the effect fails; `shutdown` ends the process. Reader thread.
void handleServeCommand(const HostCommand& command, const std::shared_ptr<LivePianoHost>& host,
                        std::chrono::steady_clock::time_point readTime);

/// Decodes one input line, read at `readTime` (when the read that completed the line returned), and
/// applies it: empty lines are ignored, a line that does not decode gets an error event (with the id
/// `peekId` finds), a failed effect a rejection. Reader thread.
void serveLine(std::string_view line, const std::shared_ptr<LivePianoHost>& host,
               std::chrono::steady_clock::time_point readTime);

}  // namespace quillora
