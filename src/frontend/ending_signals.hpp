// SIGTERM, SIGINT and SIGHUP in `serve`: an orderly end on a thread of its own, never inside a
// signal handler; a second such signal ends the process at once.
#pragma once

#include <functional>

namespace quillora {

/// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread until `watchEndingSignals` has its
/// handlers in place, so that one that comes at start-up waits for them. Main thread, before any
/// other thread exists.
void blockEndingSignals() noexcept;

/// Installs handlers for the three signals that only write the signal's number into a pipe (on
/// whichever thread the signal reaches; SA_RESTART, so that hosted code's calls go on), unblocks them
/// again in the calling thread and starts the thread that reads the pipe. No thread keeps them
/// blocked (but the forwarder of hosted output, which blocks every signal), so nothing that hosted
/// code starts inherits a mask from us. The first signal calls
/// `onFirst(signalNumber)` on a new thread of its own (it runs the orderly end and ends the
/// process); a second signal, whatever `onFirst` is doing, ends the process at once with status
/// 128 + its number. A signal that was ignored when the process started (nohup, a background job)
/// stays ignored. SIGQUIT is not touched. Main thread, once, after `blockEndingSignals`.
void watchEndingSignals(std::function<void(int signalNumber)> onFirst);

}  // namespace quillora
