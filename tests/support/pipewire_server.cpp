/*
 * Brings up a private audio stack in a temporary directory and drives it through command-line
 * tools. The constructor starts the session bus once; start then launches the three servers, waits
 * for them and replays the wanted sinks and default through pactl. Those wishes live in sinks_ and
 * defaultSink_, which outlast a kill, so restart can rebuild the same state from them. Module
 * indices and process ids belong to one run and are collected anew. Readiness is found by polling,
 * and a wait that runs out raises an error carrying the ends of the logs.
 */
#include "pipewire_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillora::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path makeTemporaryDirectory() {
    // Unix socket paths are limited to 108 bytes: stay in /tmp unless TMPDIR is short.
    const char* tmpdir = std::getenv("TMPDIR");
    // A TMPDIR of 59 bytes still fits: the directory name adds 19 and /xdg/pulse/native another
    // 17, which makes 95.
    std::string base = (tmpdir != nullptr && *tmpdir != '\0' && std::strlen(tmpdir) < 60) ? tmpdir : "/tmp";
    std::string pattern = base + "/quillora-pw-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so `pattern` is the finished
    // path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
    return pattern;
}

/// Waits until `ready()` or 20 s; raises with `what` and `log()` when it does not come.
template <typename Ready, typename Log>
void waitFor(const std::string& what, Ready ready, Log log) {
    // The condition is tested before the clock, so it runs at least once. `log` is called only on
    // failure, when the text is needed.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (Clock::now() > deadline) throw std::runtime_error(what + " did not come up within 20 s:\n" + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stopProcess(pid_t pid, int signal) {
    // kill gives zero and negative ids a wider meaning: 0 is the caller's own process group and -1
    // every process it may signal. A process that was never started must therefore stop here.
    if (pid <= 0) return;
    ::kill(pid, signal);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child is still running. The pid means it has been reaped, and -1 that there
    // is nothing to wait for; both end the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // SIGKILL cannot be caught or ignored, so the blocking wait before this needs no
            // deadline.
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

PrivatePipeWireServer::PrivatePipeWireServer(std::vector<PulseSinkSpec> sinks, std::string defaultSink)
    : sinks_(std::move(sinks)), defaultSink_(std::move(defaultSink)) {
    // An empty default is settled here, before start reads it. Without any sinks it stays empty
    // and start sets no default.
    if (defaultSink_.empty() && !sinks_.empty()) defaultSink_ = sinks_.front().name;
    root_ = makeTemporaryDirectory();
    runtime_ = root_ / "xdg";
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(runtime_);
    // A runtime directory is meant for its owner alone; replacing the mode gives 0700 whatever the
    // umask left.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    try {
        const int logFd = ::open((root_ / "dbus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        bus_ =
            spawnProcess({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (runtime_ / "bus").string()},
                         serverEnvironment(), logFd, logFd);
        ::close(logFd);
        waitFor(
            "the session bus", [&] { return std::filesystem::exists(runtime_ / "bus"); }, [&] { return logTail(); });
        start();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the processes and the
        // directory are cleaned up here. stopAll copes with a partly started stack, since servers_
        // holds just the processes that were spawned.
        stopAll(SIGKILL);
        stopProcess(bus_, SIGKILL);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        throw;
    }
}

PrivatePipeWireServer::~PrivatePipeWireServer() {
    stopAll(SIGTERM);
    // The bus goes after the servers that connect to it, and the directory after them all, since
    // their sockets and logs are in it.
    stopProcess(bus_, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::map<std::string, std::string> PrivatePipeWireServer::serverEnvironment() const {
    // The empty values unset variables inherited from the desktop session, such as a PULSE_SERVER
    // that would lead these processes to another server.
    return {{"HOME", (root_ / "home").string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()},
            {"XDG_STATE_HOME", (root_ / "home" / ".state").string()},
            {"PIPEWIRE_RUNTIME_DIR", runtime_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
            {"PIPEWIRE_REMOTE", ""},
            {"PIPEWIRE_LATENCY", ""},
            {"PULSE_SERVER", ""},
            {"PULSE_SINK", ""},
            {"DISPLAY", ""}};
}

std::map<std::string, std::string> PrivatePipeWireServer::clientEnvironment() const {
    return {{"PIPEWIRE_RUNTIME_DIR", runtime_.string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
            {"PULSE_SERVER", "unix:" + (runtime_ / "pulse" / "native").string()},
            {"PULSE_SINK", ""},
            {"PIPEWIRE_REMOTE", ""},
            {"QUILLORA_AUDIO", "pipewire"}};
}

ToolResult PrivatePipeWireServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto environment = serverEnvironment();
    // serverEnvironment unsets PULSE_SERVER, so pactl is pointed at the private socket here.
    environment["PULSE_SERVER"] = "unix:" + (runtime_ / "pulse" / "native").string();
    return runTool(argv, environment);
}

std::vector<std::string> PrivatePipeWireServer::sinkNames() const {
    std::vector<std::string> names;
    // If pactl fails, its output is normally empty and so is the list. The polling callers then
    // simply see that the sink is not there yet.
    std::istringstream lines(pactl({"list", "short", "sinks"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name;
        // The fields are separated by tabs, index first: a line starting with 41, a tab, main and
        // a tab yields main.
        if (std::getline(fields, index, '\t') && std::getline(fields, name, '\t')) names.push_back(name);
    }
    return names;
}

int64_t PrivatePipeWireServer::sinkIndex(const std::string& name) const {
    std::istringstream lines(pactl({"list", "short", "sinks"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, sinkName;
        // The whole name has to match, so asking for main does not find main2.
        if (std::getline(fields, index, '\t') && std::getline(fields, sinkName, '\t') && sinkName == name)
            return std::stoll(index);
    }
    return -1;
}

void PrivatePipeWireServer::start() {
    servers_.clear();
    // The order matters: the other two are clients of pipewire, so its socket has to exist before
    // they are started.
    for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        const std::filesystem::path log = root_ / (std::string(name) + ".log");
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) throw std::runtime_error("cannot open " + log.string());
        try {
            // The pid is stored at once, so that a failure later in start still lets stopAll end
            // this process.
            servers_.push_back(spawnProcess({name}, serverEnvironment(), logFd, logFd));
        } catch (...) {
            ::close(logFd);
            throw;
        }
        ::close(logFd);
        if (std::strcmp(name, "pipewire") == 0) {
            waitFor(
                "pipewire", [&] { return std::filesystem::exists(runtime_ / "pipewire-0"); },
                [&] { return logTail(); });
        }
    }
    // Streams are linked only once WirePlumber is connected.
    waitFor(
        "pipewire-pulse and wireplumber",
        [&] {
            // An answer to pactl shows that pipewire-pulse serves requests. The client list of
            // pipewire is searched for WirePlumber, because pactl could answer before it has
            // connected.
            return pactl({"info"}).exitStatus == 0 &&
                   runTool({"pw-cli", "ls", "Client"}, serverEnvironment()).output.find("\"WirePlumber\"") !=
                       std::string::npos;
        },
        [&] { return logTail(); });
    // The indices were given out by the previous server process and mean nothing to the new one.
    sinkModules_.clear();
    // Calls loadSinkModule and not loadSink, which would append to sinks_ while this loop walks
    // over it.
    for (const PulseSinkSpec& sink : sinks_) loadSinkModule(sink);
    if (!defaultSink_.empty()) setDefaultSink(defaultSink_);
}

void PrivatePipeWireServer::loadSinkModule(const PulseSinkSpec& sink) {
    // The property value is quoted as a whole: unquoted, a description with a space is cut short.
    const ToolResult loaded =
        pactl({"load-module", "module-null-sink", "sink_name=" + sink.name, "rate=" + std::to_string(sink.rate),
               "sink_properties=\"device.description='" + sink.description + "'\""});
    if (loaded.exitStatus != 0) throw std::runtime_error("null sink " + sink.name + " did not load:\n" + logTail());
    std::string index = loaded.output;
    // pactl prints the index of the new module with a line break. Keeping just the digits gives
    // the text that unloadSink later passes back.
    index.erase(std::remove_if(index.begin(), index.end(), [](char c) { return c < '0' || c > '9'; }), index.end());
    sinkModules_[sink.name] = index;
    // Returns once the sink is listed, so the caller can make it the default or record it straight
    // away.
    waitFor(
        "null sink " + sink.name,
        [&] {
            const auto names = sinkNames();
            return std::find(names.begin(), names.end(), sink.name) != names.end();
        },
        [&] { return logTail(); });
}

void PrivatePipeWireServer::loadSink(const PulseSinkSpec& sink) {
    loadSinkModule(sink);
    // Noted after the load succeeded, so a sink that failed is not tried again by every restart.
    sinks_.push_back(sink);
}

void PrivatePipeWireServer::unloadSink(const std::string& name) {
    const auto module = sinkModules_.find(name);
    if (module == sinkModules_.end()) throw std::runtime_error("no test sink named " + name);
    if (pactl({"unload-module", module->second}).exitStatus != 0)
        throw std::runtime_error("cannot unload the module of " + name);
    // Forgotten in both places: the module index is no longer valid, and an entry left in sinks_
    // would bring the sink back on restart.
    sinkModules_.erase(module);
    std::erase_if(sinks_, [&](const PulseSinkSpec& sink) { return sink.name == name; });
    waitFor(
        "the removal of " + name,
        [&] {
            const auto names = sinkNames();
            return std::find(names.begin(), names.end(), name) == names.end();
        },
        [&] { return logTail(); });
}

void PrivatePipeWireServer::setDefaultSink(const std::string& name) {
    if (pactl({"set-default-sink", name}).exitStatus != 0)
        throw std::runtime_error("cannot make " + name + " the default sink");
    // The session manager turns the configured default into the default.
    waitFor(
        "default sink " + name, [&] { return pactl({"get-default-sink"}).output == name + "\n"; },
        [&] { return logTail(); });
    // Stored once the server reports it, so restart returns to the last default that took effect.
    // When start passes defaultSink_ itself, this assigns the string to itself, which changes
    // nothing.
    defaultSink_ = name;
}

void PrivatePipeWireServer::kill() {
    stopAll(SIGKILL);
}

void PrivatePipeWireServer::restart() {
    // After kill the list of servers is already empty and this does nothing, so restart works on a
    // running stack and on a killed one.
    stopAll(SIGKILL);
    // The sockets of the killed server stay behind.
    std::error_code ignored;
    // start takes the existence of pipewire-0 as the sign that pipewire is up. A leftover socket
    // would pass that test at once, and the clients would be started too early.
    std::filesystem::remove(runtime_ / "pipewire-0", ignored);
    std::filesystem::remove(runtime_ / "pipewire-0.lock", ignored);
    std::filesystem::remove_all(runtime_ / "pulse", ignored);
    start();
}

void PrivatePipeWireServer::stopAll(int signal) {
    // The clients of the server first, the server last.
    for (auto pid = servers_.rbegin(); pid != servers_.rend(); ++pid) stopProcess(*pid, signal);
    // The processes are reaped by now and the system may reuse their ids, so the ids must not be
    // signalled again.
    servers_.clear();
}

std::unique_ptr<MonitorRecording> PrivatePipeWireServer::record(const std::string& target, uint32_t rate) const {
    // A capture of a monitor through pipewire-pulse follows the default once the sink has been the
    // default, unless the capture may not move.
    const bool bySerial = !target.empty() && std::all_of(target.begin(), target.end(), ::isdigit);
    // Digits alone count as a serial: 57 goes to pw-record, while sink57 goes to parec. A sink
    // whose name is all digits can therefore not be recorded by name.
    if (!bySerial) {
        // The server buffers for parec: a recorder that the busy machine stalls loses nothing.
        auto environment = serverEnvironment();
        environment["PULSE_SERVER"] = "unix:" + (runtime_ / "pulse" / "native").string();
        return std::make_unique<MonitorRecording>(
            std::vector<std::string>{"parec", "--device=" + target + ".monitor", "--property=node.dont-reconnect=true",
                                     "--format=float32le", "--channels=2", "--rate=" + std::to_string(rate), "--raw",
                                     "--latency-msec=10"},
            environment, rate);
    }
    // A node by its serial (two nodes may share a name): pw-record on the node itself.
    return std::make_unique<MonitorRecording>(
        std::vector<std::string>{"pw-record", "--target", target, "-P",
                                 "{ stream.capture.sink=true node.dont-reconnect=true }", "--format", "f32",
                                 "--channels", "2", "--rate", std::to_string(rate), "--latency", "256", "-"},
        serverEnvironment(), rate);
}

// Takes at most the last 1500 bytes of each log. A log that does not exist yet adds its heading
// with no text, which shows how far the start got.
std::string PrivatePipeWireServer::logTail() const {
    std::string tail;
    for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
        std::ifstream log(root_ / name);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        tail += std::string("--- ") + name + "\n" + (text.size() > 1500 ? text.substr(text.size() - 1500) : text);
    }
    return tail;
}

}  // namespace quillora::testing
