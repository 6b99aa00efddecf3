/*
 * Runs a private PulseAudio daemon in a temporary directory, controls it through pactl and records
 * what its sinks play. start writes a small configuration, spawns the daemon, polls until it
 * answers and then loads the sinks kept in sinks_, so a restart after kill restores them and the
 * default. pid_ is positive just while there is a daemon to signal or reap, and the methods that
 * signal it check that first. MonitorRecording reads a recorder process on its own thread into
 * samples_, guarded by lock_, while the test thread polls the count and looks at the result.
 */
#include "pulse_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.hpp"

namespace quillora::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path makeTemporaryDirectory() {
    // Unix socket paths are limited to 108 bytes: stay in /tmp unless TMPDIR is short.
    const char* tmpdir = std::getenv("TMPDIR");
    // A TMPDIR of 59 bytes still fits: the directory name adds 22 and /native another 7, which
    // makes 88.
    std::string base = (tmpdir != nullptr && *tmpdir != '\0' && std::strlen(tmpdir) < 60) ? tmpdir : "/tmp";
    std::string pattern = base + "/quillora-pulse-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
    return pattern;
}

}  // namespace

PrivatePulseServer::PrivatePulseServer(std::vector<PulseSinkSpec> sinks, std::string defaultSink)
    : sinks_(std::move(sinks)), defaultSink_(std::move(defaultSink)) {
    if (defaultSink_.empty() && !sinks_.empty()) defaultSink_ = sinks_.front().name;
    root_ = makeTemporaryDirectory();
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "xdg");
    std::filesystem::permissions(root_ / "xdg", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The log path and the server address are set before start, which uses both, the address
    // through pactl.
    logPath_ = root_ / "pulse.log";
    serverString_ = "unix:" + (root_ / "native").string();
    try {
        start();
    } catch (...) {
        // The destructor does not run when the constructor throws. If no daemon was spawned, or it
        // was already reaped, pid_ is not positive and this does nothing.
        stopDaemon(SIGKILL);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        throw;
    }
}

PrivatePulseServer::~PrivatePulseServer() {
    stopDaemon(SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// PULSE_SINK is unset because it would override the server's default sink for the client's
// streams.
std::map<std::string, std::string> PrivatePulseServer::clientEnvironment() const {
    // The backend is forced: a PipeWire server reachable from the test's own environment would win.
    return {{"PULSE_SERVER", serverString_}, {"PULSE_SINK", ""}, {"QUILLORA_AUDIO", "pulseaudio"}};
}

PulseToolResult PrivatePulseServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runTool(argv, {{"PULSE_SERVER", serverString_}, {"HOME", (root_ / "home").string()}});
}

std::vector<std::string> PrivatePulseServer::sinkNames() const {
    std::vector<std::string> names;
    std::istringstream lines(pactl({"list", "short", "sinks"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find('\t');
        if (first == std::string::npos) continue;
        const auto second = line.find('\t', first + 1);
        // For a line starting with 0, a tab, main and a tab, the tabs are at 1 and 6, so 4
        // characters from position 2 are taken: main. Without a second tab the rest of the line is
        // the name.
        names.push_back(line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    }
    return names;
}

int64_t PrivatePulseServer::sinkIndex(const std::string& name) const {
    std::istringstream lines(pactl({"list", "short", "sinks"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, sinkName;
        if (std::getline(fields, index, '\t') && std::getline(fields, sinkName, '\t') && sinkName == name)
            return std::stoll(index);
    }
    return -1;
}

void PrivatePulseServer::start() {
    {
        // The inner block closes the stream, so the text is on file before the daemon is spawned
        // and reads it.
        std::ofstream config(root_ / "daemon.pa");
        // The script loads just the socket module. The sinks follow through pactl, because its
        // reply gives the module index that unloadSink needs.
        config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (root_ / "native").string()
               << "\n";
    }
    // Appending keeps the output of earlier runs when the daemon is restarted.
    const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) throw std::runtime_error("cannot open " + logPath_.string());
    try {
        // With --daemonize=no the spawned pid is the daemon itself, which kill, pause and waitpid
        // rely on. -n skips the default script, and an idle time of -1 keeps the daemon alive
        // while no client is connected.
        pid_ = spawnProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                             "--disallow-exit=no", "--log-level=debug", "-F", (root_ / "daemon.pa").string()},
                            {{"HOME", (root_ / "home").string()},
                             {"XDG_RUNTIME_DIR", (root_ / "xdg").string()},
                             {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()},
                             {"PULSE_SERVER", ""},
                             {"PULSE_SINK", ""},
                             {"DISPLAY", ""},
                             {"DBUS_SESSION_BUS_ADDRESS", ""}},
                            logFd, logFd);
    } catch (...) {
        ::close(logFd);
        throw;
    }
    ::close(logFd);

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (pactl({"info"}).exitStatus != 0) {
        int status = 0;
        // Notices a daemon that gave up, so the test fails at once with the log instead of polling
        // for the full 20 s.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // This waitpid has reaped the process, so the id is dropped before the error reaches
            // code that would call stopDaemon on it.
            pid_ = -1;
            throw std::runtime_error("pulseaudio exited while starting:\n" + logTail());
        }
        if (Clock::now() > deadline) throw std::runtime_error("pulseaudio did not answer within 20 s:\n" + logTail());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Module indices are valid for one daemon process; the loads below fill in the new ones.
    sinkModules_.clear();
    for (const PulseSinkSpec& sink : sinks_) loadSinkModule(sink);
    if (!defaultSink_.empty()) setDefaultSink(defaultSink_);
}

void PrivatePulseServer::loadSinkModule(const PulseSinkSpec& sink) {
    // The property value is quoted as a whole: unquoted, a description with a space makes the
    // module fail while the daemon runs on without the sink.
    const PulseToolResult loaded =
        pactl({"load-module", "module-null-sink", "sink_name=" + sink.name, "rate=" + std::to_string(sink.rate),
               "sink_properties=\"device.description='" + sink.description + "'\""});
    if (loaded.exitStatus != 0) throw std::runtime_error("null sink " + sink.name + " did not load:\n" + logTail());
    std::string index = loaded.output;
    // Leaves just the digits of the reply, so 7 and a line break become 7.
    index.erase(std::remove_if(index.begin(), index.end(), [](char c) { return c < '0' || c > '9'; }), index.end());
    sinkModules_[sink.name] = index;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto names = sinkNames();
        // Looks before it checks the clock, so a sink that is already listed returns without
        // sleeping.
        if (std::find(names.begin(), names.end(), sink.name) != names.end()) return;
        if (Clock::now() > deadline)
            throw std::runtime_error("null sink " + sink.name + " does not show:\n" + logTail());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PrivatePulseServer::loadSink(const PulseSinkSpec& sink) {
    loadSinkModule(sink);
    // Added after a successful load, so start does not replay a sink that the daemon refused.
    sinks_.push_back(sink);
}

void PrivatePulseServer::unloadSink(const std::string& name) {
    const auto module = sinkModules_.find(name);
    if (module == sinkModules_.end()) throw std::runtime_error("no test sink named " + name);
    // With the daemon down there is no module to unload. Just the records are changed then, and
    // the next restart comes up without the sink.
    if (pid_ > 0 && pactl({"unload-module", module->second}).exitStatus != 0)
        throw std::runtime_error("cannot unload the module of " + name);
    sinkModules_.erase(module);
    std::erase_if(sinks_, [&](const PulseSinkSpec& sink) { return sink.name == name; });
}

void PrivatePulseServer::setDefaultSink(const std::string& name) {
    if (pactl({"set-default-sink", name}).exitStatus != 0)
        throw std::runtime_error("cannot make " + name + " the default sink");
    // Kept for start, which applies it again after a restart. A refused name leaves the earlier
    // default in place.
    defaultSink_ = name;
}

void PrivatePulseServer::kill() {
    // sinks_ and defaultSink_ stay as they are, ready for restart.
    stopDaemon(SIGKILL);
}

void PrivatePulseServer::pause() {
    // SIGSTOP cannot be caught: the daemon freezes with its sockets open, so clients meet a server
    // that does not answer rather than a closed connection.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    // Remembered for stopDaemon, which has to wake a frozen daemon before it can act on SIGTERM.
    paused_ = true;
}

void PrivatePulseServer::resume() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    paused_ = false;
}

void PrivatePulseServer::restart() {
    if (pid_ > 0) stopDaemon(SIGKILL);
    start();
}

void PrivatePulseServer::stopDaemon(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    // A paused daemon must go on to act on anything but SIGKILL.
    if (paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Polls for up to 5 s so the daemon can shut down by itself, then falls back to SIGKILL, after
    // which a blocking wait is enough.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Marks the daemon as gone, which makes a second stop harmless and keeps later signals from
    // reaching a reused id.
    pid_ = -1;
}

std::string PrivatePulseServer::logTail() const {
    std::ifstream log(logPath_);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

float PrivatePulseServer::recordPeak(const std::string& name, double seconds) const {
    MonitorRecording recording(*this, name);
    // Half a second at 48000 Hz makes 24000 frames. The wait allows 10 s beyond the recording
    // time, and if that runs out the peak covers what has arrived.
    const size_t frames = static_cast<size_t>(seconds * recording.rate());
    recording.waitForFrames(frames, seconds + 10);
    recording.stop();
    return recording.peak(0, frames);
}

// Records the monitor source of the sink, whose name is the sink's name with .monitor added, and
// leaves the process and the thread to the other constructor.
MonitorRecording::MonitorRecording(const PrivatePulseServer& server, const std::string& sinkName, uint32_t rate)
    : MonitorRecording({"parec", "--device=" + sinkName + ".monitor", "--format=float32le", "--channels=2",
                        "--rate=" + std::to_string(rate), "--raw", "--latency-msec=10"},
                       {{"PULSE_SERVER", server.serverString()}}, rate) {}

// Takes any command that writes raw 32-bit floats, two channels interleaved, to its standard
// output. `rate` is just remembered; the command must be told the same rate.
MonitorRecording::MonitorRecording(const std::vector<std::string>& recorder,
                                   const std::map<std::string, std::string>& environment, uint32_t rate)
    : rate_(rate) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawnProcess(recorder, environment, out[1], -1);
    ::close(out[1]);
    // The parent's write end is closed by now, so the reader sees end of file when the recorder
    // exits.
    fd_ = out[0];
    // The thread starts last because readLoop uses fd_ and wakeFd_ at once.
    reader_ = std::thread([this] { readLoop(); });
}

MonitorRecording::~MonitorRecording() {
    // The thread has to be joined before the wake pipe that it polls is closed.
    stop();
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
}

void MonitorRecording::stop() {
    // Joinable until the first stop, so calling stop and then destroying the object closes and
    // signals just once.
    if (!reader_.joinable()) return;
    // The value does not matter; having something to read in the pipe is what wakes the poll.
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_[1], &byte, 1);
    // Joined before fd_ is closed, since the thread could otherwise poll or read a number already
    // reused for another file.
    reader_.join();
    // Close our end first: a recorder blocked writing into a full pipe then fails its write instead of
    // waiting for a reader forever (and never getting to its SIGTERM handler).
    ::close(fd_);
    ::kill(pid_, SIGTERM);
    waitForExit(pid_);
}

void MonitorRecording::readLoop() {
    // Holds the bytes of a float that was split between two reads until the rest arrives.
    std::vector<char> pending;
    char buffer[16384];
    for (;;) {
        // Waits without a timeout on the audio and on the wake pipe together. A plain read could
        // hang as long as the recorder stays silent, and stop could not end it.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake-up is looked at first, so audio still in the pipe when stop is called is left
        // out.
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file: the recorder has ended. The samples collected so far stay readable.
        if (n <= 0) return;
        pending.insert(pending.end(), buffer, buffer + n);
        // Rounds down to whole floats: of 10 pending bytes, 8 become two samples and 2 wait for
        // the next read.
        const size_t whole = pending.size() / sizeof(float) * sizeof(float);
        // Taken after poll and read, so a reader of the samples does not wait while the recorder
        // is silent.
        std::lock_guard guard(lock_);
        const size_t before = samples_.size();
        samples_.resize(before + whole / sizeof(float));
        std::memcpy(samples_.data() + before, pending.data(), whole);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
    }
}

std::vector<float> MonitorRecording::samples() const {
    std::lock_guard guard(lock_);
    // Returns a copy made under the lock, because the thread may still be appending and moving the
    // storage.
    return samples_;
}

size_t MonitorRecording::frames() const {
    std::lock_guard guard(lock_);
    // Two floats make one frame; a left sample whose right one has not arrived is not counted.
    return samples_.size() / 2;
}

float MonitorRecording::peak(size_t fromFrame, size_t toFrame) const {
    std::lock_guard guard(lock_);
    // The range excludes `toFrame` and is cut to what was recorded: frames 10 to 20 are samples 20
    // to 39. A range with nothing in it gives 0, the same as silence.
    const size_t end = std::min(toFrame * 2, samples_.size());
    float peak = 0;
    for (size_t i = fromFrame * 2; i < end; ++i) peak = std::max(peak, std::fabs(samples_[i]));
    return peak;
}

bool MonitorRecording::waitForFrames(size_t count, double timeoutSeconds) const {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    // The count is compared before the clock, so a recording that is long enough succeeds even
    // with a timeout of zero. If the recorder ends early, no frames are added and the wait runs to
    // its timeout.
    while (frames() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quillora::testing
