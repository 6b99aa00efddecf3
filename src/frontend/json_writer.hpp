// The one writer of framed JSON lines to the parent, and the uniform failure outputs.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quillora {

/// Writes events as framed, compact JSON with sorted keys; one write per frame, under a lock,
/// so lines from different threads never interleave. Any thread.
class JsonWriter {
public:
    JsonWriter(int outputFd, int errorFd);

    /// Writes one framed line. A value that cannot be serialised (for example text that is
    /// not UTF-8) loses that one event and leaves a "json encode error: " line on standard error.
    void send(const nlohmann::json& event) noexcept;

    int outputFd() const noexcept { return outputFd_; }

private:
    std::mutex lock_;
    const int outputFd_;
    const int errorFd_;
};

/// Keeps standard output for the protocol alone: duplicates descriptor 1 for our own use and
/// points descriptor 1 at standard error, so that whatever a hosted plug-in prints (stdio,
/// iostreams, write(1, ...)) lands on standard error. Returns the protocol descriptor.
/// Call once, first thing in main, before any plug-in is loaded.
int isolateProtocolOutput();

/// The process-wide writer, on the protocol descriptor (descriptor 1 until
/// `isolateProtocolOutput` ran).
JsonWriter& writer();

/// Writes `bytes` with as few write(2) calls as the descriptor allows (one, normally).
bool writeAll(int fd, std::string_view bytes) noexcept;

/// Reports a fatal error as one error event, flushes both C streams and exits with `code`.
[[noreturn]] void fail(std::string_view message, int code = 1);

/// Reports the failure of one serve command: a failure reply with the id, else an error event.
void reject(std::optional<int64_t> id, std::string_view message);

}  // namespace quillora
