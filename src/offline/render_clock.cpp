#include "offline/render_clock.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quillora {

RenderClock RenderClock::steady() {
    return RenderClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); },
    };
}

void writeStandardErrorLine(std::string_view line) noexcept {
    const char* data = line.data();
    size_t left = line.size();
    // One write for the whole line; the loop only finishes a write that the kernel cut short.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace quillora
