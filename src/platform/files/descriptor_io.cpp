#include "platform/files/descriptor_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillora {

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

void writeStandardErrorLine(std::string_view line) noexcept {
    writeAll(STDERR_FILENO, line);
}

}  // namespace quillora
