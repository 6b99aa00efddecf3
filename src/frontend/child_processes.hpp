// What the processes that hosted code starts get from us (no blocked or ignored signals, none of
// our handlers), and their end with ours.
#pragma once

#include <chrono>

namespace quillora {

/// Marks `signalNumber` as one whose disposition is ours (a handler installed here): a child made
/// by fork() gets the default action for it back at once (exec does that by itself). Any thread.
void resetInChildren(int signalNumber) noexcept;

/// Registers, once, the fork() child handler that restores the default action of every signal marked
/// by `resetInChildren` and unblocks every signal. Main thread, before any plug-in is loaded.
void cleanSignalsInChildren() noexcept;

/// Lets a write to a pipe without reader fail with EPIPE instead of ending the process, through a
/// handler that does nothing rather than SIG_IGN, which every program we start would inherit.
/// Main thread, before any plug-in is loaded.
void surviveBrokenPipes() noexcept;

/// Ends the processes this process started and left running (a plug-in's or its interface's
/// helpers): SIGTERM to each, at most `bound` for them to end, then SIGKILL to those still running.
/// Children that ended unreaped count as ended. For the end of the process. Any thread.
void endChildProcesses(std::chrono::milliseconds bound) noexcept;

}  // namespace quillora
