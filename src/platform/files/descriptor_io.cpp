/*
 * Writes bytes to file descriptors in two ways, either looping until all are gone or taking only
 * what fits now, and builds the process's diagnostic lines on the second. A line goes from
 * `writeStandardErrorLine` through `writeDiagnosticLines`, which takes the lock, to
 * `writeLinesLocked`, which hands it to a cached `UnwaitingOutput`. Lines that find no room are
 * dropped, and their count stays in shared state until a later write gets the notice out. That
 * cached writer is replaced once `writesTo` finds that the descriptor's number or file has
 * changed.
 */
#include "platform/files/descriptor_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace quillora {

namespace {
std::atomic<int> diagnosticsFd{STDERR_FILENO};

// Only EBADF counts as closed; after any other fcntl failure the descriptor is left alone.
bool isOpen(int fd) noexcept {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}
}  // namespace

bool writeAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

UnwaitingOutput::UnwaitingOutput(int fd) noexcept : fd_(fd) {
    struct stat info {};
    // Returning here leaves device and inode at 0, which `writesTo` reads as "could not be
    // examined".
    if (fd < 0 || ::fstat(fd, &info) != 0) return;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (S_ISSOCK(info.st_mode)) {
        kind_ = Kind::socket;
        return;
    }
    if (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) return;
    // Opening the descriptor's /proc entry gives a pipe or terminal a description of its own, whose
    // O_NONBLOCK nobody else sees. /dev/null and its like never push back: written as they are.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return;
    own_ = own;
    kind_ = Kind::ownDescription;
}

bool UnwaitingOutput::writesTo(int fd) const noexcept {
    if (fd != fd_) return false;
    struct stat info {};
    // Two failed fstat calls count as a match, so a descriptor that stays closed does not get a
    // new writer for every line.
    if (::fstat(fd, &info) != 0) return device_ == 0 && inode_ == 0;
    return info.st_dev == device_ && info.st_ino == inode_;
}

UnwaitingOutput::~UnwaitingOutput() {
    if (own_ >= 0) ::close(own_);
}

ssize_t UnwaitingOutput::tryWrite(std::string_view bytes) const noexcept {
    if (bytes.empty()) return 0;
    for (;;) {
        ssize_t written = -1;
        switch (kind_) {
            case Kind::plain:
                written = ::write(fd_, bytes.data(), bytes.size());
                break;
            case Kind::ownDescription:
                written = ::write(own_, bytes.data(), bytes.size());
                break;
            case Kind::socket:
                // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that
                // could end the process.
                written = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
        }
        if (written >= 0) return written;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

bool UnwaitingOutput::waitForRoom(int timeoutMs) const noexcept {
    pollfd room{kind_ == Kind::ownDescription ? own_ : fd_, POLLOUT, 0};
    const int ready = ::poll(&room, 1, timeoutMs);
    // An error or hang-up also makes poll return 1, so true can mean that the next `tryWrite`
    // fails rather than that there is room.
    return ready > 0;
}

std::mutex& standardErrorLineLock() noexcept {
    // Never destroyed: threads may still write lines while the process exits.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

namespace {

// The diagnostics descriptor's writer and what it owes, under `standardErrorLineLock`. Never
// destroyed, like the lock.
struct DiagnosticOutput {
    UnwaitingOutput* output = nullptr;
    // Changed only under the lock, but atomic because `diagnosticLinesLeftOut` reads it without.
    std::atomic<uint64_t> leftOut{0};
    bool lineCut = false;
};

DiagnosticOutput& diagnostics() noexcept {
    static DiagnosticOutput* state = new DiagnosticOutput();
    return *state;
}

size_t countLines(std::string_view text) noexcept {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

/// Under `standardErrorLineLock`.
void writeLinesLocked(std::string_view lines) {
    DiagnosticOutput& state = diagnostics();
    const int fd = diagnosticDescriptor();
    if (state.output == nullptr || !state.output->writesTo(fd)) {
        delete state.output;
        state.output = new UnwaitingOutput(fd);
    }
    const uint64_t leftOut = state.leftOut.load(std::memory_order_relaxed);
    if (lines.empty() && leftOut == 0) return;
    std::string text;
    if (state.lineCut) text += '\n';
    if (leftOut > 0) {
        text += "standard error was not read; " + std::to_string(leftOut) +
                (leftOut == 1 ? " line was" : " lines were") + " left out\n";
    }
    // Separates the newline and notice put in front from the caller's lines, which alone are
    // counted below.
    const size_t linesStart = text.size();
    text.append(lines);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = state.output->tryWrite(std::string_view(text).substr(done));
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    // The old count is cleared only once the whole notice is out; a notice cut short is repeated
    // by the next write.
    if (done >= linesStart) state.leftOut.store(0, std::memory_order_relaxed);
    // A cut line counts as left out: if "ab\ncd\n" stops after 4 bytes, the rest "d\n" adds 1, and
    // `lineCut` makes the next write begin with a newline.
    state.leftOut.fetch_add(countLines(std::string_view(text).substr(std::max(done, linesStart))),
                            std::memory_order_relaxed);
    // With nothing written, the output still ends where it did, so the flag keeps its value.
    if (done > 0) state.lineCut = text[done - 1] != '\n';
}

}  // namespace

void writeDiagnosticLines(std::string_view lines) noexcept {
    try {
        std::lock_guard guard(standardErrorLineLock());
        writeLinesLocked(lines);
    } catch (...) {
        // Out of memory: these lines are lost.
    }
}

uint64_t diagnosticLinesLeftOut() noexcept {
    return diagnostics().leftOut.load(std::memory_order_relaxed);
}

void writeStandardErrorLine(std::string_view line) noexcept {
    if (line.empty()) return;
    if (line.back() == '\n') {
        writeDiagnosticLines(line);
        return;
    }
    try {
        // Text and newline go down as one string under one lock, so no other line can come between
        // them.
        std::string whole(line);
        whole += '\n';
        writeDiagnosticLines(whole);
    } catch (...) {
    }
}

int diagnosticDescriptor() noexcept {
    return diagnosticsFd.load(std::memory_order_relaxed);
}

void setDiagnosticDescriptor(int fd) noexcept {
    diagnosticsFd.store(fd, std::memory_order_relaxed);
}

ClosedStandardDescriptors openClosedStandardDescriptors() noexcept {
    ClosedStandardDescriptors closed;
    bool* flags[3] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd < 3; ++fd) {
        if (isOpen(fd)) continue;
        *flags[fd] = true;
        // The lowest free number is taken: this one, since the ones below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        // When `opened` equals `fd` it must stay open, since closing it would free the number
        // again.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return closed;
}

}  // namespace quillora
