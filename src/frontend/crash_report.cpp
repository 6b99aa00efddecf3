#include "frontend/crash_report.hpp"

#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/protocol.hpp"
#include "frontend/child_processes.hpp"
#include "platform/x11/editor_host.hpp"

namespace quillora {

namespace {

constexpr std::array<int, 5> fatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::array<const char*, 5> fatalSignalNames = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
constexpr std::string_view libraryPlaceholder = "@LIBRARY@";

// One prepared frame per signal, and the same frame cut where the library's path goes; filled
// before the handlers go in, only read inside them.
struct PreparedFrame {
    std::array<char, 1024> whole{};
    size_t wholeLength = 0;
    std::array<char, 1024> head{};
    size_t headLength = 0;
    std::array<char, 1024> tail{};
    size_t tailLength = 0;
};
std::array<PreparedFrame, fatalSignals.size()> frames;
const UnwaitingOutput* reportOutput = nullptr;
std::atomic_flag reported = ATOMIC_FLAG_INIT;

// Room for the handler when the thread's own stack is what overflowed.
alignas(16) std::array<char, 128 * 1024> alternateStack;

// The frame as the handler assembles it.
std::array<char, 4096> message;

size_t copyInto(std::array<char, 1024>& to, std::string_view from) {
    const size_t length = std::min(from.size(), to.size());
    std::memcpy(to.data(), from.data(), length);
    return length;
}

/// Writes `length` bytes, waiting for a parent that does not read at most about two seconds.
void writeReport(const char* bytes, size_t length) noexcept {
    int waits = 0;
    while (length > 0) {
        const ssize_t written = reportOutput->tryWrite(std::string_view(bytes, length));
        if (written < 0) return;
        if (written == 0) {
            if (++waits > 20) return;
            reportOutput->waitForRoom(100);
            continue;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

/// The faulting instruction's address, 0 when this machine's context is not known here.
uintptr_t programCounter(void* context) noexcept {
    if (context == nullptr) return 0;
    [[maybe_unused]] const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(machine->uc_mcontext.pc);
#else
    return 0;
#endif
}

/// Parses a hexadecimal number at `text`; moves `text` past it.
uintptr_t parseHex(const char*& text, const char* end) noexcept {
    uintptr_t value = 0;
    for (; text < end; ++text) {
        const char c = *text;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) break;
        value = value * 16 + static_cast<uintptr_t>(digit);
    }
    return value;
}

/// Appends `path` to `out` as the inside of a JSON string (bytes outside ASCII as U+FFFD); returns the
/// new length, `capacity` at most.
size_t appendEscaped(char* out, size_t length, size_t capacity, const char* path, size_t pathLength) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < pathLength; ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        char escaped[8];
        size_t count = 0;
        if (c == '"' || c == '\\') {
            escaped[0] = '\\';
            escaped[1] = static_cast<char>(c);
            count = 2;
        } else if (c < 0x20) {
            const char control[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            std::memcpy(escaped, control, sizeof control);
            count = sizeof control;
        } else if (c >= 0x80) {
            std::memcpy(escaped, "\\ufffd", 6);
            count = 6;
        } else {
            escaped[0] = static_cast<char>(c);
            count = 1;
        }
        if (length + count > capacity) return length;
        std::memcpy(out + length, escaped, count);
        length += count;
    }
    return length;
}

/// Finds the mapped file that holds `address` in /proc/self/maps and appends its path, escaped, to
/// `out`; returns the new length (unchanged when none is found). Async-signal-safe.
size_t appendMappedFile(uintptr_t address, char* out, size_t length, size_t capacity) noexcept {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return length;
    static char buffer[8192];
    size_t held = 0;
    size_t result = length;
    for (bool found = false; !found;) {
        const ssize_t count = ::read(maps, buffer + held, sizeof buffer - held);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        held += static_cast<size_t>(count);
        size_t lineStart = 0;
        for (;;) {
            const void* newline = std::memchr(buffer + lineStart, '\n', held - lineStart);
            if (newline == nullptr) break;
            const char* text = buffer + lineStart;
            const char* end = static_cast<const char*>(newline);
            lineStart = static_cast<size_t>(end - buffer) + 1;
            // start-end perms offset device inode path
            const uintptr_t from = parseHex(text, end);
            if (text >= end || *text != '-') continue;
            ++text;
            const uintptr_t to = parseHex(text, end);
            if (address < from || address >= to) continue;
            for (int field = 0; field < 4 && text < end; ++field) {
                while (text < end && *text == ' ') ++text;
                while (text < end && *text != ' ') ++text;
            }
            while (text < end && *text == ' ') ++text;
            if (text < end && *text == '/') {
                result = appendEscaped(out, length, capacity, text, static_cast<size_t>(end - text));
            }
            found = true;
            break;
        }
        // Keep the unfinished line; one longer than the buffer is dropped.
        if (lineStart == 0 && held == sizeof buffer) {
            held = 0;
        } else {
            std::memmove(buffer, buffer + lineStart, held - lineStart);
            held -= lineStart;
        }
    }
    ::close(maps);
    return result;
}

void onFatalSignal(int signalNumber, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (!reported.test_and_set() && reportOutput != nullptr) {
        for (size_t i = 0; i < fatalSignals.size(); ++i) {
            if (fatalSignals[i] != signalNumber) continue;
            const PreparedFrame& frame = frames[i];
            // abort() and raise() stop in the C library: only a faulting instruction names its code.
            const bool fromInstruction = signalNumber != SIGABRT && info != nullptr && info->si_code > 0;
            const uintptr_t address = fromInstruction ? programCounter(context) : 0;
            size_t length = 0;
            if (address != 0) {
                std::memcpy(message.data(), frame.head.data(), frame.headLength);
                const size_t start = frame.headLength;
                length = appendMappedFile(address, message.data(), start, message.size() - frame.tailLength);
                if (length > start) {
                    std::memcpy(message.data() + length, frame.tail.data(), frame.tailLength);
                    length += frame.tailLength;
                } else {
                    length = 0;
                }
            }
            if (length > 0) {
                writeReport(message.data(), length);
            } else {
                writeReport(frame.whole.data(), frame.wholeLength);
            }
        }
    }
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    errno = savedErrno;
    // Delivered at once (the handler runs with SA_NODEFER): the default action ends the process.
    ::raise(signalNumber);
}

std::string framed(const nlohmann::json& event) {
    return frameHostMessage(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

void installCrashReport(const UnwaitingOutput& protocol, std::string_view pluginName) {
    for (size_t i = 0; i < fatalSignals.size(); ++i) {
        nlohmann::json event{
            {"event", "error"},
            {"message", std::string(pluginName) + " crashed (signal " + std::to_string(fatalSignals[i]) + ")"},
            {"signal", fatalSignalNames[i]}};
        frames[i].wholeLength = copyInto(frames[i].whole, framed(event));
        event["library"] = libraryPlaceholder;
        const std::string cut = framed(event);
        const size_t at = cut.find(libraryPlaceholder);
        frames[i].headLength = copyInto(frames[i].head, std::string_view(cut).substr(0, at));
        frames[i].tailLength = copyInto(frames[i].tail, std::string_view(cut).substr(at + libraryPlaceholder.size()));
    }
    reportOutput = &protocol;

    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_NODEFER | SA_SIGINFO;
    for (const int signalNumber : fatalSignals) {
        ::sigaction(signalNumber, &action, nullptr);
        resetInChildren(signalNumber);
    }
}

void preferOffscreenQtWithoutDisplay() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen != nullptr && *chosen != '\0') return;  // a platform the user chose stays
    // A DISPLAY naming an X server that does not answer is no display either: Qt would abort.
    if (displayAnswers()) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace quillora
