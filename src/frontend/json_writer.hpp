// The one writer of framed JSON lines to the parent, and the uniform failure outputs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/parameters.hpp"
#include "core/presets.hpp"
#include "platform/files/descriptor_io.hpp"

namespace quillora {

/// Writes events as framed, compact JSON with sorted keys; one frame at a time, under a lock,
/// so lines from different threads never interleave. No C stdio is involved: a plug-in that holds
/// the C library's `stdout` cannot hold up a frame. A parent that reads slowly is waited for;
/// after `giveUpAfter`, a frame that cannot be written by then is given up. Any thread.
class JsonWriter {
public:
    JsonWriter(int outputFd, int errorFd);

    /// Writes one framed line. Text that is not valid UTF-8 is written with U+FFFD in place of
    /// each invalid byte sequence, so every event reaches the parent; a value that still cannot be
    /// serialised loses that one event and leaves a "json encode error: " line on standard error.
    void send(const nlohmann::json& event) noexcept;

    /// From now on no frame waits for the parent beyond `deadline` (nor for the writer's lock):
    /// what has not been written by then is given up. The process's end calls it, so that a parent
    /// that stopped reading cannot hold that end. Any thread.
    void giveUpAfter(std::chrono::steady_clock::time_point deadline) noexcept;

    int outputFd() const noexcept { return output_.fd(); }
    /// The protocol descriptor's writes that never wait (for the crash report).
    const UnwaitingOutput& output() const noexcept { return output_; }

private:
    /// Writes `bytes` whole, waiting for room until the deadline; false when it was given up.
    bool writeFrame(std::string_view bytes) noexcept;

    std::mutex lock_;
    const UnwaitingOutput output_;
    const int errorFd_;
    /// `giveUpAfter`'s deadline in steady-clock nanoseconds; the largest value while none is set.
    std::atomic<int64_t> giveUpAt_;
};

/// Keeps standard output for the protocol alone: duplicates descriptor 1 for our own use and
/// points descriptor 1 at standard error, so that whatever a hosted plug-in prints (stdio,
/// iostreams, write(1, ...)) lands on standard error. Returns the protocol descriptor.
/// Call once, first thing in main, before any plug-in is loaded.
int isolateProtocolOutput();

/// Makes `fd` the protocol descriptor (the one `separateForeignOutput` returned). Main thread, before
/// the first `writer()`.
void useProtocolDescriptor(int fd);

/// The process-wide writer, on the protocol descriptor (descriptor 1 until
/// `isolateProtocolOutput` or `useProtocolDescriptor` ran); its error lines go to the diagnostics
/// descriptor.
JsonWriter& writer();

/// Flushes the C library's standard-output and standard-error streams (unless hosted code holds one:
/// the end never waits for a plug-in's `printf`), lets the forwarding of hosted output finish
/// (`finishForeignOutput`) and ends the process with `status`: through `exit` (exit handlers run) or,
/// `immediately`, through `_exit`. Any thread.
[[noreturn]] void flushAndExit(int status, bool immediately = false);

/// Reports a fatal error as one error event, flushes both C streams and exits with `code`.
[[noreturn]] void fail(std::string_view message, int code = 1);

/// The JSON array of a preset list: objects with "name", "uri", "user" and "bank" when there is one.
nlohmann::json presetsJson(const std::vector<PresetDescription>& presets);

/// The JSON array of a parameter list: objects with "symbol" (a control port) or "uri" (a patch
/// property), "name", "kind", and "min", "max", "default", "value", "unit", "scalePoints" and
/// "logarithmic" where declared (the last only when true).
nlohmann::json parametersJson(const std::vector<ParameterDescription>& parameters);

/// The key a parameter event names a parameter by: its symbol, else its URI.
const std::string& parameterKey(const ParameterDescription& parameter) noexcept;

/// Reports the failure of one serve command: a failure reply with the id, else an error event.
void reject(std::optional<int64_t> id, std::string_view message);

}  // namespace quillora
