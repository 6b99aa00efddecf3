// A private headless PipeWire stack for tests: a session bus, pipewire, wireplumber and
// pipewire-pulse in their own runtime and home directories, null sinks with given names and
// descriptions (loaded through pipewire-pulse), and helpers to change it, kill it, restart it and
// record what a sink plays.
//
// Every process runs in the foreground as a child of the test (the bus with --nofork), so the test
// owns their process ids. WirePlumber exits at once without a session bus. Restarting WirePlumber
// alone leaves the stack unable to link new streams: kill and restart restart the whole stack
// (the bus stays).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pulse_server.hpp"

namespace quillora::testing {

/// Threads: one test thread at a time.
class PrivatePipeWireServer {
public:
    /// Starts the stack with `sinks` loaded (in this order) and `defaultSink` as the default (the
    /// first sink when empty), and waits until `pactl` lists every sink and reports the default.
    /// Raises std::runtime_error (with the end of the logs) when it does not come up.
    explicit PrivatePipeWireServer(std::vector<PulseSinkSpec> sinks, std::string defaultSink = "");
    /// Stops the stack and removes its directories.
    ~PrivatePipeWireServer();
    PrivatePipeWireServer(const PrivatePipeWireServer&) = delete;
    PrivatePipeWireServer& operator=(const PrivatePipeWireServer&) = delete;

    /// The directory of the server's socket (pipewire-0), for PIPEWIRE_RUNTIME_DIR.
    const std::filesystem::path& runtimeDirectory() const { return runtime_; }
    /// What a client process needs to reach this stack: PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR, the
    /// session bus, PULSE_SERVER (pipewire-pulse), QUILLORA_AUDIO=pipewire; PIPEWIRE_REMOTE removed.
    std::map<std::string, std::string> clientEnvironment() const;

    /// Runs `pactl` against pipewire-pulse.
    ToolResult pactl(const std::vector<std::string>& arguments) const;
    /// Sink names in the order `pactl list short sinks` prints them.
    std::vector<std::string> sinkNames() const;
    /// The sink's index through pipewire-pulse, which is its node's object serial (its device id),
    /// or -1 when there is no such sink.
    int64_t sinkIndex(const std::string& name) const;

    /// Loads one more null sink; raises std::runtime_error when the module does not load.
    void loadSink(const PulseSinkSpec& sink);
    /// Unloads the null sink `name` (its module); raises std::runtime_error when it is unknown.
    void unloadSink(const std::string& name);
    /// `pactl set-default-sink`, waiting until pactl reports it; raises std::runtime_error on failure.
    void setDefaultSink(const std::string& name);

    /// Kills pipewire, wireplumber and pipewire-pulse (SIGKILL) and waits for them to exit.
    void kill();
    /// Starts the three again with the sinks there were when they were killed and the same default.
    void restart();

    /// Records what sink `target` plays, never following the default: by name, parec on its monitor
    /// through pipewire-pulse with node.dont-reconnect (buffered by the server, so a stalled
    /// recorder loses nothing); by object serial (digits), pw-record on that node.
    std::unique_ptr<MonitorRecording> record(const std::string& target, uint32_t rate = 48000) const;

private:
    void start();
    void loadSinkModule(const PulseSinkSpec& sink);
    void stopAll(int signal);
    std::map<std::string, std::string> serverEnvironment() const;
    std::string logTail() const;

    std::filesystem::path root_;
    std::filesystem::path runtime_;
    std::vector<PulseSinkSpec> sinks_;
    std::map<std::string, std::string> sinkModules_;
    std::string defaultSink_;
    pid_t bus_ = -1;
    std::vector<pid_t> servers_;  // pipewire, wireplumber, pipewire-pulse
};

}  // namespace quillora::testing
