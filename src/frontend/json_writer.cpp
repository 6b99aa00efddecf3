/*
 * Frames JSON events and writes them to one descriptor under a lock, and ends the process once
 * buffered output is drained. The protocol descriptor has to be chosen first, by
 * isolateProtocolOutput or useProtocolDescriptor: the first writer() call builds the shared writer
 * with it, and a later change no longer reaches that writer. The failure helpers build their
 * events and send them through the same writer.
 */
#include "frontend/json_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/protocol.hpp"
#include "platform/files/foreign_output.hpp"

namespace quillora {

namespace {
int protocolFd = STDOUT_FILENO;
}

JsonWriter::JsonWriter(int outputFd, int errorFd) : outputFd_(outputFd), errorFd_(errorFd) {}

void JsonWriter::send(const nlohmann::json& event) noexcept {
    std::lock_guard guard(lock_);
    try {
        // Paths and plug-in texts need not be UTF-8: replacement characters keep the event.
        const std::string framed =
            frameHostMessage(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        writeAll(outputFd_, framed);
        std::fflush(stdout);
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

void flushAndExit(int status, bool immediately) {
    std::fflush(stdout);
    std::fflush(stderr);
    // What hosted code wrote last still reaches standard error, in whole lines.
    finishForeignOutput();
    // _exit does not flush C streams, so without the calls above their buffered text would be
    // lost.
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
