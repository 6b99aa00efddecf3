#include "frontend/json_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/protocol.hpp"
#include "platform/files/foreign_output.hpp"

namespace quillora {

namespace {
int protocolFd = STDOUT_FILENO;
}

namespace {

/// How long one wait for room lasts before the deadline is looked at again (it may be set while a
/// frame waits).
constexpr int roomWaitSliceMs = 50;

}  // namespace

JsonWriter::JsonWriter(int outputFd, int errorFd)
    : output_(outputFd), errorFd_(errorFd), giveUpAt_(std::numeric_limits<int64_t>::max()) {}

void JsonWriter::giveUpAfter(std::chrono::steady_clock::time_point deadline) noexcept {
    const int64_t at = steadyNanoseconds(deadline);
    int64_t current = giveUpAt_.load();
    while (at < current && !giveUpAt_.compare_exchange_weak(current, at)) {
    }
}

bool JsonWriter::writeFrame(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = output_.tryWrite(bytes);
        if (written < 0) return false;  // the parent went away: nothing more to say
        if (written > 0) {
            bytes.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        if (steadyNanoseconds(std::chrono::steady_clock::now()) >= giveUpAt_.load()) return false;
        output_.waitForRoom(roomWaitSliceMs);
    }
    return true;
}

void JsonWriter::send(const nlohmann::json& event) noexcept {
    std::unique_lock guard(lock_, std::defer_lock);
    if (giveUpAt_.load() == std::numeric_limits<int64_t>::max()) {
        guard.lock();
    } else {
        // The end: the writer may be held by a frame waiting for a parent that does not read. Tried
        // in short steps (a plain mutex: a timed lock is not seen by ThreadSanitizer) until the bound.
        while (!guard.try_lock()) {
            if (steadyNanoseconds(std::chrono::steady_clock::now()) >= giveUpAt_.load()) return;  // given up
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    try {
        // Paths and plug-in texts need not be UTF-8: replacement characters keep the event. A frame
        // given up part way leaves an unfinished line; the next frame's leading newline ends it.
        const std::string framed =
            frameHostMessage(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        writeFrame(framed);
    } catch (const std::exception& error) {
        std::string line = "json encode error: ";
        line += error.what();
        line += '\n';
        if (errorFd_ == diagnosticDescriptor()) {
            writeStandardErrorLine(line);
        } else {
            writeAll(errorFd_, line);
        }
    }
}

void useProtocolDescriptor(int fd) {
    protocolFd = fd;
}

int isolateProtocolOutput() {
    // Takes the lowest free descriptor from 3 up, so the copy never lands on a standard stream;
    // close-on-exec keeps it out of programs started later.
    const int duplicate = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) return protocolFd;  // no standard output to keep
    // Text still buffered goes to the old target before descriptor 1 is switched over.
    std::fflush(stdout);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(duplicate);
        return protocolFd;
    }
    protocolFd = duplicate;
    return protocolFd;
}

JsonWriter& writer() {
    // Never destroyed: threads may still report while the process exits.
    static JsonWriter* instance = new JsonWriter(protocolFd, diagnosticDescriptor());
    return *instance;
}

void fail(std::string_view message, int code) {
    writer().send({{"event", "error"}, {"message", message}});
    flushAndExit(code);
}

namespace {

/// Flushes a C stream unless hosted code holds it (a plug-in blocked in a `printf`): the end never
/// waits for it.
void flushUnlessHeld(FILE* stream) noexcept {
    if (::ftrylockfile(stream) != 0) return;
    ::fflush_unlocked(stream);
    ::funlockfile(stream);
}

}  // namespace

void flushAndExit(int status, bool immediately) {
    flushUnlessHeld(stdout);
    flushUnlessHeld(stderr);
    // What hosted code wrote last still reaches standard error, in whole lines.
    finishForeignOutput();
    if (immediately) ::_exit(status);
    std::exit(status);
}

void reject(std::optional<int64_t> id, std::string_view message) {
    if (id) {
        writer().send({{"id", *id}, {"ok", false}, {"message", message}});
    } else {
        writer().send({{"event", "error"}, {"message", message}});
    }
}

}  // namespace quillora
