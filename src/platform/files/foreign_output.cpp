#include "platform/files/foreign_output.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/files/descriptor_io.hpp"

namespace quillora {

std::string LineForwarder::take(std::string_view bytes) {
    std::string out;
    const size_t lastNewline = bytes.rfind('\n');
    if (lastNewline != std::string_view::npos) {
        out = std::move(held_);
        out.append(bytes.substr(0, lastNewline + 1));
        held_.assign(bytes.substr(lastNewline + 1));
    } else {
        held_.append(bytes);
    }
    while (held_.size() >= longestLine_) {
        out.append(held_, 0, longestLine_);
        out += '\n';
        held_.erase(0, longestLine_);
    }
    return out;
}

std::string LineForwarder::finish() {
    std::string out = std::move(held_);
    held_.clear();
    if (!out.empty()) out += '\n';
    return out;
}

namespace {

// The forwarding thread's state; never destroyed, since the thread may outlive static destructors.
struct Forwarding {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
};
Forwarding* forwarding = nullptr;

void writeLines(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard guard(standardErrorLineLock());
    writeAll(diagnosticDescriptor(), text);
}

void forward(int readEnd, Forwarding* state) {
    LineForwarder lines;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        try {
            writeLines(lines.take(std::string_view(buffer, static_cast<size_t>(count))));
        } catch (...) {
            // Out of memory: this piece of hosted output is lost; forwarding goes on.
        }
    }
    try {
        writeLines(lines.finish());
    } catch (...) {
    }
    ::close(readEnd);
    std::lock_guard guard(state->lock);
    state->done = true;
    state->finished.notify_all();
}

void pointStandardOutputAtStandardError() noexcept {
    ::dup2(diagnosticDescriptor(), STDOUT_FILENO);
}

}  // namespace

int separateForeignOutput() noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    const int protocolFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocolFd < 0) return STDOUT_FILENO;  // no duplicate to spare: the protocol keeps 1
    const int errorFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (errorFd < 0) {
        pointStandardOutputAtStandardError();
        return protocolFd;
    }
    setDiagnosticDescriptor(errorFd);

    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        pointStandardOutputAtStandardError();
        return protocolFd;
    }
    try {
        auto* state = new Forwarding();
        // The thread starts with every signal blocked: signals are for the threads that wait for them.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        std::thread(forward, ends[0], state).detach();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        forwarding = state;
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        pointStandardOutputAtStandardError();
        return protocolFd;
    }
    // Descriptors 1 and 2 are the pipe's only writers from here on (plus whatever hosted code
    // duplicates from them); without CLOEXEC, as standard descriptors are.
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    return protocolFd;
}

void finishForeignOutput(std::chrono::milliseconds timeout) noexcept {
    Forwarding* state = forwarding;
    if (state == nullptr) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    try {
        std::unique_lock guard(state->lock);
        state->finished.wait_for(guard, timeout, [&] { return state->done; });
    } catch (...) {
    }
}

}  // namespace quillora
