// A private PulseAudio daemon for tests: its own runtime and home directories, its own socket,
// null sinks with given names and descriptions, and helpers to change it, kill it, restart it and
// record what a sink plays.
//
// The daemon runs in the foreground as a child of the test (never daemonised, so the test owns its
// process id), without autospawn and without an idle exit. As root, pulseaudio only warns that it
// is not meant to run as root outside system mode and then runs normally; the private HOME and
// XDG_RUNTIME_DIR keep it away from any other daemon of the same user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace quillora::testing {

/// One null sink of a test daemon.
struct PulseSinkSpec {
    std::string name;         // the sink name (a device's uid)
    std::string description;  // the sink description (a device's name); no single quotes
    uint32_t rate = 48000;
};

/// What a command-line tool run against the daemon printed.
using PulseToolResult = ToolResult;

/// Threads: one test thread at a time, except where a function says otherwise.
class PrivatePulseServer {
public:
    /// Starts the daemon with `sinks` loaded (in this order) and `defaultSink` as the default
    /// (the first sink when empty), and waits until `pactl list short sinks` shows every sink.
    /// Raises std::runtime_error (with the end of the daemon's log) when it does not come up.
    explicit PrivatePulseServer(std::vector<PulseSinkSpec> sinks, std::string defaultSink = "");
    /// Stops the daemon and removes its directories.
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    /// The value for PULSE_SERVER, e.g. "unix:/tmp/quillora-pulse-XXXXXX/native". Any thread.
    const std::string& serverString() const { return serverString_; }
    /// PULSE_SERVER plus a private HOME for a client process (for runProcess-style helpers).
    std::map<std::string, std::string> clientEnvironment() const;
    /// The daemon's log file (debug level).
    const std::filesystem::path& logPath() const { return logPath_; }

    /// Runs `pactl` with `arguments` against this daemon.
    PulseToolResult pactl(const std::vector<std::string>& arguments) const;
    /// Sink names in the order `pactl list short sinks` prints them.
    std::vector<std::string> sinkNames() const;
    /// The sink's index on the server (its device id), or -1 when there is no such sink.
    int64_t sinkIndex(const std::string& name) const;

    /// Loads one more null sink; raises std::runtime_error when the module does not load.
    void loadSink(const PulseSinkSpec& sink);
    /// Unloads the null sink `name` (its module); raises std::runtime_error when it is unknown.
    /// While the daemon is down (after `kill`), the sink is only left out of the next `restart`.
    void unloadSink(const std::string& name);
    /// `pactl set-default-sink`; raises std::runtime_error on failure.
    void setDefaultSink(const std::string& name);

    /// Kills the daemon (SIGKILL) and waits for it to exit.
    void kill();
    /// Stops the daemon where it is (SIGSTOP): clients stay connected but get no answer.
    void pause();
    /// Lets a paused daemon go on (SIGCONT).
    void resume();
    /// Starts the daemon again on the same socket with the sinks it had when it was killed and the
    /// same default, and waits until they show.
    void restart();
    bool running() const { return pid_ > 0; }

    /// Records the monitor of sink `name` for `seconds` and returns the largest absolute sample.
    float recordPeak(const std::string& name, double seconds) const;

private:
    void start();
    void loadSinkModule(const PulseSinkSpec& sink);
    void stopDaemon(int signal);
    std::string logTail() const;

    std::filesystem::path root_;
    std::filesystem::path logPath_;
    std::string serverString_;
    std::vector<PulseSinkSpec> sinks_;
    std::map<std::string, std::string> sinkModules_;  // sink name -> module index
    std::string defaultSink_;
    pid_t pid_ = -1;
    bool paused_ = false;
};

/// Records a sink's monitor (parec, stereo float at `rate`) on a reader thread until stopped.
/// Threads: construct, read and destroy from one thread; the samples fill in meanwhile.
class MonitorRecording {
public:
    MonitorRecording(const PrivatePulseServer& server, const std::string& sinkName, uint32_t rate = 48000);
    /// Any recorder that writes raw stereo float at `rate` to its standard output.
    MonitorRecording(const std::vector<std::string>& recorder, const std::map<std::string, std::string>& environment,
                     uint32_t rate);
    ~MonitorRecording();
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;

    /// Interleaved stereo samples captured so far (a copy).
    std::vector<float> samples() const;
    /// Frames captured so far.
    size_t frames() const;
    /// The largest absolute sample among frames [from, to) of the capture (clamped to what exists).
    float peak(size_t fromFrame, size_t toFrame) const;
    /// Waits until at least `count` frames have been captured or `timeoutSeconds` passed; returns
    /// whether they arrived.
    bool waitForFrames(size_t count, double timeoutSeconds) const;
    uint32_t rate() const { return rate_; }
    /// Stops the recorder; idempotent.
    void stop();

private:
    void readLoop();

    uint32_t rate_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int wakeFd_[2] = {-1, -1};
    mutable std::mutex lock_;
    std::vector<float> samples_;
    std::thread reader_;
};

}  // namespace quillora::testing
