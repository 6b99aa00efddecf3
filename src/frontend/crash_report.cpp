/*
 * Prepares an error message for each fatal signal in advance and sends the right one from inside
 * the signal handler. All formatting and allocation happens in installCrashReport, because a
 * crashed process may hold the heap lock or have a damaged heap. The handler then needs only the
 * stored bytes, the descriptor and a flag. After reporting it lets the signal kill the process as
 * usual.
 */
#include "frontend/crash_report.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/protocol.hpp"

namespace quillora {

namespace {

// Position i here belongs to frames[i]; the handler finds its message by that shared index.
constexpr std::array<int, 5> fatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// One prepared frame per signal; filled before the handlers go in, only read inside them.
struct PreparedFrame {
    std::array<char, 1024> bytes{};
    size_t length = 0;
};
std::array<PreparedFrame, fatalSignals.size()> frames;
int reportFd = -1;
// Lets one report out even if two threads crash together. A fault inside the handler also finds it
// set and goes straight to the default action.
std::atomic_flag reported = ATOMIC_FLAG_INIT;

// Room for the handler when the thread's own stack is what overflowed.
alignas(16) std::array<char, 128 * 1024> alternateStack;

void writeFully(int fd, const char* bytes, size_t length) noexcept {
    while (length > 0) {
        // A write may take only part: after 40 of 90 bytes the loop goes on with the other 50.
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

void onFatalSignal(int signalNumber) {
    const int savedErrno = errno;
    if (!reported.test_and_set()) {
        for (size_t i = 0; i < fatalSignals.size(); ++i) {
            if (fatalSignals[i] == signalNumber) writeFully(reportFd, frames[i].bytes.data(), frames[i].length);
        }
    }
    // Without the default action back in place, the raise below would enter this handler again.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    errno = savedErrno;
    // Delivered at once (the handler runs with SA_NODEFER): the default action ends the process.
    ::raise(signalNumber);
}

}  // namespace

void installCrashReport(int protocolFd, std::string_view pluginName) {
    for (size_t i = 0; i < fatalSignals.size(); ++i) {
        const nlohmann::json event{
            {"event", "error"},
            {"message", std::string(pluginName) + " crashed (signal " + std::to_string(fatalSignals[i]) + ")"}};
        // The replace mode turns invalid UTF-8 in the plug-in name into U+FFFD, where the
        // library's default would throw.
        const std::string framed =
            frameHostMessage(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // Bounds the copy to the fixed array, however long the name is.
        frames[i].length = std::min(framed.size(), frames[i].bytes.size());
        std::memcpy(frames[i].bytes.data(), framed.data(), frames[i].length);
    }
    // Set before the handlers go in, so that none can run with the initial -1.
    reportFd = protocolFd;

    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK is what makes the handler use the stack registered above; without it an
    // overflowed stack would leave it no room.
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    for (const int signalNumber : fatalSignals) ::sigaction(signalNumber, &action, nullptr);
}

void preferOffscreenQtWithoutDisplay() {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as no display, the same as an unset one.
    if (display != nullptr && *display != '\0') return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // 0: a platform the user chose stays
}

}  // namespace quillora
