#include "platform/files/foreign_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/foreign_line_throttle.hpp"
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

/// How often a count of lines left out while standard error was not read is tried again.
constexpr int leftOutRetryMs = 200;

/// Passes each whole line of `text` through `throttle` and writes what it lets through.
void writeThrottled(std::string_view text, ForeignLineThrottle& throttle) {
    const auto now = std::chrono::steady_clock::now();
    std::string out = throttle.tick(now);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const size_t length = end == std::string_view::npos ? text.size() : end + 1;
        out += throttle.take(text.substr(0, length), now);
        text.remove_prefix(length);
    }
    writeDiagnosticLines(out);
}

/// How long the forwarder may sleep in poll: until the throttle's next note, or the next try of a
/// count left out, else without end.
int pollTimeoutMs(const ForeignLineThrottle& throttle) {
    int timeout = diagnosticLinesLeftOut() > 0 ? leftOutRetryMs : -1;
    if (const auto next = throttle.nextTick()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
        const int ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

// Never waits for standard error (`writeDiagnosticLines` leaves out what finds no room), so the
// pipe is drained whatever the parent does, and hosted code never blocks in its writes for long.
void forward(int readEnd, Forwarding* state) {
    LineForwarder lines;
    ForeignLineThrottle throttle;
    char buffer[65536];
    for (;;) {
        pollfd input{readEnd, POLLIN, 0};
        const int ready = ::poll(&input, 1, pollTimeoutMs(throttle));
        if (ready < 0 && errno != EINTR) break;
        try {
            if (ready <= 0) {
                writeThrottled({}, throttle);
                continue;
            }
            const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            writeThrottled(lines.take(std::string_view(buffer, static_cast<size_t>(count))), throttle);
        } catch (...) {
            // Out of memory: this piece of hosted output is lost; forwarding goes on.
        }
    }
    try {
        writeThrottled(lines.finish(), throttle);
        writeDiagnosticLines(throttle.tick(std::chrono::steady_clock::time_point::max()));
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
    // Room for a burst of hosted output while the forwarder is busy (the system's limit may refuse it).
    ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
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
    // Hosted code's stdio lines leave as they end, as on a terminal: none waits in the buffer for a
    // flush that the protocol no longer does, or joins a line another write left open.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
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
