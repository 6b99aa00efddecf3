/*
 * Gathers what is printed to standard error while a guard object lives and writes it back as a
 * single line. The constructor points fd 2 at an in-memory file and keeps a duplicate of the
 * original; the destructor puts the original back, reads the file and passes the text through
 * foldedLine. A negative capture_ marks a redirection that did not take place, and the later steps
 * then do nothing.
 */
#include "platform/lv2/lilv_diagnostics.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files/descriptor_io.hpp"

namespace quillora {

LilvDiagnosticCapture::LilvDiagnosticCapture(std::string subject) noexcept {
    try {
        subject_ = std::move(subject);
    } catch (...) {
        return;
    }
    // Text still buffered by stdio belongs to the old destination, so it must leave before fd 2
    // moves.
    std::fflush(stderr);
    capture_ = ::memfd_create("lilv-diagnostics", MFD_CLOEXEC);
    if (capture_ < 0) return;
    savedStandardError_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedStandardError_ < 0 || ::dup2(capture_, STDERR_FILENO) < 0) {
        if (savedStandardError_ >= 0) ::close(savedStandardError_);
        ::close(capture_);
        savedStandardError_ = capture_ = -1;
    }
}

LilvDiagnosticCapture::~LilvDiagnosticCapture() {
    if (capture_ < 0) return;
    std::fflush(stderr);
    ::dup2(savedStandardError_, STDERR_FILENO);
    ::close(savedStandardError_);
    std::string captured;
    char chunk[4096];
    for (off_t at = 0;;) {
        // Reads from an explicit offset, because the writers left the shared file position at the
        // end.
        const ssize_t got = ::pread(capture_, chunk, sizeof chunk, at);
        if (got < 0 && errno == EINTR) continue;
        // The size is tested before appending, so whole chunks of 4096 stop at 69632 bytes.
        if (got <= 0 || captured.size() > 65536) break;
        captured.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    ::close(capture_);
    try {
        const std::string line = foldedLine(subject_, captured);
        if (!line.empty()) writeStandardErrorLine(line);
    } catch (...) {
        // Out of memory while composing the line: the diagnostic is lost, the host goes on.
    }
}

bool LilvDiagnosticCapture::capturedAnything() const noexcept {
    if (capture_ < 0) return false;
    std::fflush(stderr);
    struct stat info {};
    return ::fstat(capture_, &info) == 0 && info.st_size > 0;
}

std::string LilvDiagnosticCapture::foldedLine(const std::string& subject, const std::string& captured) {
    std::string joined;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size();
        // As an example, "a \r\n\nb" becomes "a; b".
        std::string part = captured.substr(start, end - start);
        start = end + 1;
        while (!part.empty() && (part.back() == '\r' || part.back() == ' ' || part.back() == '\t')) part.pop_back();
        if (part.empty()) continue;
        if (!joined.empty()) joined += "; ";
        joined += part;
    }
    if (joined.empty()) return {};
    return "LV2 " + subject + ": " + joined + "\n";
}

}  // namespace quillora
