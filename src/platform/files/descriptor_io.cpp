/*
 * Moves bytes to file descriptors in full and keeps diagnostic lines whole. Line writers share one
 * mutex, held from the first byte to the last, so a line finished by a second write still cannot
 * be split by another. The target descriptor is an atomic that can be redirected at start-up.
 */
#include "platform/files/descriptor_io.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillora {

namespace {
std::atomic<int> diagnosticsFd{STDERR_FILENO};

bool isOpen(int fd) noexcept {
    // Any failure but EBADF counts as open, so a descriptor that exists is not replaced.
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

std::mutex& standardErrorLineLock() noexcept {
    // Never destroyed: threads may still write lines while the process exits.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

void writeStandardErrorLine(std::string_view line) noexcept {
    if (line.empty()) return;
    const int fd = diagnosticDescriptor();
    std::lock_guard guard(standardErrorLineLock());
    if (line.back() == '\n') {
        writeAll(fd, line);
        return;
    }
    // One write for the line and the newline it lacks.
    static const char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&newline), 1}};
    // A short count leaves a tail to send: for "abc", a result of 2 sends "c" and then the
    // newline, 3 sends the newline alone, and 4 means nothing is left.
    const ssize_t written = ::writev(fd, parts, 2);
    if (written >= 0 && static_cast<size_t>(written) < line.size() + 1) {
        const size_t done = static_cast<size_t>(written);
        if (done < line.size()) writeAll(fd, line.substr(done));
        writeAll(fd, "\n");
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
        // When open returned `fd` itself, it has to stay open: closing it here would free the
        // number again.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return closed;
}

}  // namespace quillora
