/*
 * Runs a program as a child process and exchanges lines with it over pipes. The constructor builds
 * the environment, spawns the child and starts the reader threads, while the caller writes from
 * its own thread. One reader cuts standard output into lines and queues the framed ones as JSON
 * for `nextEvent`, keeping the rest as text; the other gathers standard error. The mutex guards
 * the queue, both texts and the paused and closed flags. `wait` reaps the child and joins the
 * readers, so what was collected from standard output is complete only once it has returned.
 */
#include "serve_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef QUILLORA_RECORD_PROTOCOL
#include "protocol_log.hpp"
#endif

extern char** environ;

namespace quillora::testing {

namespace {

// The space belongs to the marker: what follows these 14 characters goes to the JSON parser as it
// is.
constexpr std::string_view prefix = "QUILLORA_JSON ";

}  // namespace

ServeProcess::ServeProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                           const std::vector<int>& closedDescriptors, bool readStandardError) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
#ifdef QUILLORA_TSAN_SUPPRESSIONS
    // A child built with ThreadSanitizer reads its suppressions (races inside uninstrumented
    // system libraries) from here; other children ignore the variable.
    merged["TSAN_OPTIONS"] +=
        std::string(merged["TSAN_OPTIONS"].empty() ? "" : " ") + "suppressions=" QUILLORA_TSAN_SUPPRESSIONS;
#endif
    // Applied last, so the caller's entries win over inherited ones. An empty value removes the
    // variable instead of setting it to an empty string.
    for (const auto& [key, value] : environment) {
        if (value.empty()) {
            merged.erase(key);
        } else {
            merged[key] = value;
        }
    }
    std::vector<std::string> envText;
    for (const auto& [key, value] : merged) envText.push_back(key + "=" + value);
    // The pointers are taken in a second loop, once `envText` has its final size: a reallocation
    // while it still grows would leave earlier ones dangling.
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    // `posix_spawn` wants pointers to mutable characters, hence a copy of the const arguments.
    std::vector<std::string> argvCopy = argv;
    std::vector<char*> argvp;
    for (auto& text : argvCopy) argvp.push_back(text.data());
    argvp.push_back(nullptr);

    const auto closed = [&](int fd) {
        return std::find(closedDescriptors.begin(), closedDescriptors.end(), fd) != closedDescriptors.end();
    };
    // Close-on-exec keeps these pipe ends out of the child; the copies that dup2 makes do not
    // inherit the flag. A child that held `in[1]` would keep its own input open and never see it
    // end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Indexed by the child's descriptor number: it reads from 0 and writes to 1 and 2.
    const int pipeEnds[3] = {in[0], out[1], err[1]};
    for (int fd = 0; fd < 3; ++fd) {
        if (closed(fd)) {
            posix_spawn_file_actions_addclose(&actions, fd);
        } else {
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[fd], fd);
        }
    }
    // Whatever the test runner ignores or blocks (a background job ignores SIGINT), the child
    // starts with every signal at its default and none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The error number is the return value, not `errno`. `argvp[0]` is used as a path, without a
    // search through PATH.
    const int spawned = ::posix_spawn(&pid_, argvp[0], &actions, &attributes, argvp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    // The child's ends are closed here too: with a write end still open in this process, the
    // readers would never reach the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
    // A parent that never reads: the smallest pipe, so that it is full after a few lines.
    if (!readStandardError) ::fcntl(error_, F_SETPIPE_SZ, 4096);
    // A descriptor the child does not have: nothing to write to or read from.
    if (closed(STDIN_FILENO)) closeInput();
    // A child that ends while we write must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    outputReader_ = std::thread([this] { readOutput(); });
    readingError_ = readStandardError;
    if (readingError_) errorReader_ = std::thread([this] { readError(); });
}

// A child not yet waited for is killed, and `wait` then reaps it and joins the readers. The joins
// below still matter for an error reader started after `wait`.
ServeProcess::~ServeProcess() {
    closeInput();
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
    if (outputReader_.joinable()) outputReader_.join();
    if (errorReader_.joinable()) errorReader_.join();
    if (!readingError_) ::close(error_);  // never read: closed only now
}

bool ServeProcess::write(std::string_view text) { return writeInput(text, true); }

bool ServeProcess::writeMalformed(std::string_view text) { return writeInput(text, false); }

// Blocks while the pipe is full and goes on after a partial write. On false, a first part of
// `text` may already have reached the child.
bool ServeProcess::writeInput(std::string_view text, [[maybe_unused]] bool wellFormed) {
#ifdef QUILLORA_RECORD_PROTOCOL
    commandLines_.add(text, wellFormed);
#endif
    while (!text.empty()) {
        const ssize_t written = ::write(input_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// May be called again: -1 marks the pipe as closed, and a later write then fails and returns
// false.
void ServeProcess::closeInput() {
#ifdef QUILLORA_RECORD_PROTOCOL
    if (input_ >= 0) commandLines_.finish();
#endif
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

// The reader looks at the flag only between reads, so a read already in progress still delivers
// one more chunk after a pause.
void ServeProcess::pauseOutput(bool paused) {
    std::lock_guard guard(mutex_);
    outputPaused_ = paused;
    arrived_.notify_all();
}

// Counts just what the reader thread has not taken yet, so the figure is steady only while the
// output is paused.
size_t ServeProcess::unreadOutputBytes() const {
    int bytes = 0;
    if (::ioctl(output_, FIONREAD, &bytes) != 0) return 0;
    return static_cast<size_t>(bytes);
}

// From here on the thread owns `error_` and closes it; with `readingError_` set, the destructor
// leaves it alone.
void ServeProcess::startReadingStandardError() {
    if (readingError_) return;
    readingError_ = true;
    errorReader_ = std::thread([this] { readError(); });
}

size_t ServeProcess::unreadErrorBytes() const {
    int bytes = 0;
    if (readingError_ || ::ioctl(error_, FIONREAD, &bytes) != 0) return 0;
    return static_cast<size_t>(bytes);
}

void ServeProcess::readOutput() {
    // Holds the start of a line whose end has not arrived yet, since a read can stop anywhere.
    std::string pending;
    char buffer[65536];
    for (;;) {
        {
            std::unique_lock guard(mutex_);
            arrived_.wait(guard, [&] { return !outputPaused_; });
        }
        const ssize_t count = ::read(output_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        pending.append(buffer, static_cast<size_t>(count));
        size_t start = 0;
        std::vector<nlohmann::json> parsed;
        std::string unframed;
        for (;;) {
            const size_t newline = pending.find('\n', start);
            if (newline == std::string::npos) break;
            // A view into `pending`, valid until the erase below; the parsed event and the
            // unframed text are copies.
            const std::string_view line = std::string_view(pending).substr(start, newline - start);
            if (line.substr(0, prefix.size()) == prefix) {
#ifdef QUILLORA_RECORD_PROTOCOL
                recordFrame(line.substr(prefix.size()));
#endif
                parsed.push_back(nlohmann::json::parse(line.substr(prefix.size())));
            } else if (!line.empty()) {
                unframed.append(line).push_back('\n');
            }
            start = newline + 1;
        }
        // Drops the finished lines in one step. With `QUILLORA_JSON {"a":1}`, a line feed and `ab`
        // pending, the line feed is at 21, `start` becomes 22 and `ab` stays for the next read.
        pending.erase(0, start);
        // Parsing ran without the lock, which is held just long enough to hand over the lines of
        // one read.
        std::lock_guard guard(mutex_);
        for (auto& event : parsed) events_.push_back(std::move(event));
        unframed_ += unframed;
        arrived_.notify_all();
    }
    ::close(output_);
    std::lock_guard guard(mutex_);
    // A last line without a line feed counts as unframed, even when it begins with the prefix.
    if (!pending.empty()) unframed_ += pending;
    // Lets `nextEvent` give up at once instead of sitting out its timeout.
    outputClosed_ = true;
    arrived_.notify_all();
}

void ServeProcess::readError() {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(error_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        std::lock_guard guard(mutex_);
        error_text_.append(buffer, static_cast<size_t>(count));
    }
    ::close(error_);
}

// Queued events are still handed out after the output has closed. An empty result means either
// that the time ran out or that no more will come; a timeout of zero just polls.
std::optional<nlohmann::json> ServeProcess::nextEvent(std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    arrived_.wait_for(guard, timeout, [&] { return !events_.empty() || outputClosed_; });
    if (events_.empty()) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// Does not close the input: a child that runs until its input ends is killed at the deadline
// unless `closeInput` came first. Later calls return the stored status.
int ServeProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = reaped_.value_or(0);
    for (;;) {
        // `hasEnded` has already reaped the child, and a second `waitpid` would not deliver the
        // status again.
        if (reaped_) break;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An exit with status 1 gives 1 and signal 0; a child killed at the deadline gives -1 and
    // signal 9.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    terminatingSignal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    // A paused reader would never reach the end of the output, and the join below would hang.
    pauseOutput(false);
    if (outputReader_.joinable()) outputReader_.join();
    if (errorReader_.joinable()) errorReader_.join();
    return *status_;
}

// Reaping yields the status only once, so the raw value is kept for `wait`. The readers may still
// be busy when this returns true.
bool ServeProcess::hasEnded() {
    if (status_ || reaped_) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    reaped_ = raw;
    return true;
}

void ServeProcess::signal(int signal) const {
    ::kill(pid_, signal);
}

std::string ServeProcess::descriptorTarget(int fd) const {
    std::error_code error;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
}

// Empties the queue, so a second call returns just what arrived in between. The two text getters
// below leave their text in place.
std::vector<nlohmann::json> ServeProcess::remainingEvents() {
    std::lock_guard guard(mutex_);
    std::vector<nlohmann::json> events(events_.begin(), events_.end());
    events_.clear();
    return events;
}

std::string ServeProcess::unframedOutput() {
    std::lock_guard guard(mutex_);
    return unframed_;
}

std::string ServeProcess::standardError() {
    std::lock_guard guard(mutex_);
    return error_text_;
}

namespace {

/// A "Vm...:" figure of /proc/<pid>/status, in kilobytes (0 when unknown).
long statusKilobytes(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The key includes the colon. For `VmRSS:    1234 kB` the stream skips the blanks and
        // reads 1234, leaving the unit. A process that has been reaped has no such file, which
        // gives 0.
        if (line.rfind(key, 0) == 0) {
            std::istringstream fields(line.substr(key.size()));
            long kilobytes = 0;
            fields >> kilobytes;
            return kilobytes;
        }
    }
    return 0;
}

}  // namespace

long ServeProcess::residentKilobytes() const {
    return statusKilobytes(pid_, "VmRSS:");
}

long ServeProcess::peakResidentKilobytes() const {
    return statusKilobytes(pid_, "VmHWM:");
}

}  // namespace quillora::testing
