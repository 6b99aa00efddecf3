/*
 * Moves the handling of ending signals out of signal context and onto ordinary threads. The
 * handler writes one byte to a pipe, and a detached thread blocks on the read end, hands the first
 * byte to the callback and treats the next as an order to exit. Blocking comes first because new
 * threads inherit the mask, and signalPipeWrite must be set before a handler can run.
 */
#include "frontend/ending_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "frontend/child_processes.hpp"

namespace quillora {

namespace {

constexpr std::array<int, 3> endingSignals = {SIGTERM, SIGINT, SIGHUP};

int signalPipeWrite = -1;

// A signal number fits in one byte, so SIGTERM travels as 15. errno is put back because write may
// change it between a failed call and the interrupted code's check of it.
void onEndingSignal(int signalNumber) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWrite, &byte, 1);
    errno = savedErrno;
}

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : endingSignals) sigaddset(&set, signalNumber);
    return set;
}

}  // namespace

void blockEndingSignals() noexcept {
    const sigset_t set = endingSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchEndingSignals(std::function<void(int signalNumber)> onFirst) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return;  // no pipe, no orderly end: the signals stay blocked
    signalPipeWrite = ends[1];
    for (const int signalNumber : endingSignals) {
        struct sigaction previous {};
        ::sigaction(signalNumber, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onEndingSignal;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signalNumber, &action, nullptr);
        resetInChildren(signalNumber);
    }
    // From here a signal may reach any thread; one that came earlier is handled now.
    const sigset_t set = endingSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::thread([readEnd = ends[0], onFirst = std::move(onFirst)] {
        bool first = true;
        for (;;) {
            unsigned char byte = 0;
            const ssize_t count = ::read(readEnd, &byte, 1);
            if (count < 0 && errno == EINTR) continue;
            if (count != 1) return;
            const int signalNumber = byte;
            // SIGINT (2) gives status 130 here. _exit runs no exit handlers, so an orderly end
            // that is stuck cannot delay it.
            if (!first) ::_exit(128 + signalNumber);
            first = false;
            try {
                // A thread of its own lets this loop go straight back to read and notice a second
                // signal while onFirst is still running.
                std::thread(onFirst, signalNumber).detach();
            } catch (...) {
                onFirst(signalNumber);  // no thread to spare: end in order here, without the escape
            }
        }
    }).detach();
}

}  // namespace quillora
