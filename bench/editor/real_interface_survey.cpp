// Every LV2 instrument installed on the system that ships a user interface, registered in turn as
// the `pianoteq` instrument (a bundle in a private ~/.lv2) and driven through the real `serve` on a
// private X server and audio server, as a user would: open the editor, close it as a window manager
// does, open it again, close it again; open it, kill the X server, start one again on the same
// display and ask for the editor once more (the display-loss step); shut down. Run without a window
// manager and under openbox.
//
//   real_interface_survey [none|openbox|both] [plug-in URI ...]
//
// QUILLORA_SURVEY_HOST names another build of the executable to survey instead of this tree's.
//
// Prints one line per instrument and window manager (with what the display-loss step gave: the
// editor reopened, or refused with the failure reply that says to restart the host, or what went
// wrong), and per window manager the count of interfaces that open, save on close and reopen
// correctly, and the counts of the display-loss step.
#include <dirent.h>
#include <lilv/lilv.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.hpp"
#include "serve_process.hpp"
#include "xvfb_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quillora::testing::ServeProcess;
using quillora::testing::WindowManager;
using quillora::testing::XClient;
using quillora::testing::XvfbServer;

const std::string title = "Pianoteq \u2014 Quillora";

struct Candidate {
    std::string uri;
    std::string name;
};

/// Instruments under the system LV2 directories with at least one UI that has a binary: plug-ins
/// of the instrument class, and those that take MIDI, have audio outputs and no audio input (the
/// LV2 example sampler is a plain plug-in). The host's own bundles are not there.
std::vector<Candidate> installedInstrumentsWithInterfaces() {
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* instrumentClass = lilv_new_uri(world, LV2_CORE_PREFIX "InstrumentPlugin");
    LilvNode* audioPort = lilv_new_uri(world, LV2_CORE_PREFIX "AudioPort");
    LilvNode* inputPort = lilv_new_uri(world, LV2_CORE_PREFIX "InputPort");
    LilvNode* outputPort = lilv_new_uri(world, LV2_CORE_PREFIX "OutputPort");
    LilvNode* midiEvent = lilv_new_uri(world, "http://lv2plug.in/ns/ext/midi#MidiEvent");
    // Port test for plug-ins outside the instrument class: an input that supports MIDI events, no
    // audio input and at least one audio output. An effect that takes MIDI falls out through its
    // audio input.
    auto takesMidiAndSounds = [&](const LilvPlugin* plugin) {
        bool midiIn = false;
        for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            if (lilv_port_is_a(plugin, port, inputPort) && lilv_port_supports_event(plugin, port, midiEvent))
                midiIn = true;
        }
        return midiIn && lilv_plugin_get_num_ports_of_class(plugin, audioPort, inputPort, nullptr) == 0 &&
               lilv_plugin_get_num_ports_of_class(plugin, audioPort, outputPort, nullptr) > 0;
    };
    std::vector<Candidate> found;
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    LILV_FOREACH(plugins, i, plugins) {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
        const LilvPluginClass* cls = lilv_plugin_get_class(plugin);
        // The class must be InstrumentPlugin itself, as the URIs are compared directly; a plug-in
        // of another class still gets in through the port test.
        if (!lilv_node_equals(lilv_plugin_class_get_uri(cls), instrumentClass) && !takesMidiAndSounds(plugin)) continue;
        LilvUIs* uis = lilv_plugin_get_uis(plugin);
        bool hasUi = false;
        LILV_FOREACH(uis, u, uis) hasUi = hasUi || lilv_ui_get_binary_uri(lilv_uis_get(uis, u)) != nullptr;
        lilv_uis_free(uis);
        if (!hasUi) continue;
        LilvNode* name = lilv_plugin_get_name(plugin);
        // The URI node belongs to the plug-in and isn't freed here, while the name node is the
        // caller's to free. Both texts are copied before the world goes; a missing name becomes an
        // empty string.
        found.push_back({lilv_node_as_uri(lilv_plugin_get_uri(plugin)), name ? lilv_node_as_string(name) : ""});
        if (name) lilv_node_free(name);
    }
    for (LilvNode* node : {instrumentClass, audioPort, inputPort, outputPort, midiEvent}) lilv_node_free(node);
    lilv_world_free(world);
    return found;
}

// Reads each process's parent id from /proc and returns the direct children of parent, not
// grandchildren. The result is a snapshot, and empty if /proc can't be opened.
std::set<pid_t> childrenOf(pid_t parent) {
    std::set<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the fields are counted from the last one: in "12 (a) b) S 7" the state
        // is S and the parent 7. A process that ended meanwhile gives no text and is skipped.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = -1;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
            children.insert(pid);
    }
    closedir(proc);
    return children;
}

// A zombie keeps its /proc entry until its parent collects it, so state Z counts as gone. The
// state letter is two characters past the last closing parenthesis.
bool alive(pid_t pid) {
    return fs::exists("/proc/" + std::to_string(pid)) && [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return quillora::testing::waitUntil(
        done, [] { std::this_thread::sleep_for(50ms); }, timeout);
}

/// The next event that satisfies `wanted`, skipping others (kept in `seen`), within `timeout`.
std::optional<json> nextMatching(ServeProcess& serve, const std::function<bool(const json&)>& wanted,
                                 std::chrono::milliseconds timeout, std::vector<json>& seen) {
    // One deadline for the whole search: with a 30 s timeout and 10 s spent on skipped events, 20
    // s remain, so a stream of other events can't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = serve.nextEvent(left);
        if (!event) return std::nullopt;
        seen.push_back(*event);
        if (wanted(*event)) return event;
    }
}

struct Outcome {
    bool loads = false;
    bool opens = false;
    bool savesOnClose = false;
    bool reopens = false;
    bool savesAgain = false;
    bool cleanExit = false;
    /// The display-loss step: "reopens", "refused", or what went wrong ("" when not reached).
    std::string afterLoss;
    std::string note;
    bool correct() const { return loads && opens && savesOnClose && reopens && savesAgain && cleanExit; }
    bool lossHandled() const { return afterLoss == "reopens" || afterLoss == "refused"; }
};

/// The display-loss step with `serve` running and no editor shown: open the editor, kill the X
/// server, check that serve lives and answers, start an X server again on the same display, ask
/// for the editor. Returns "reopens", "refused" (the failure reply that says to restart the host),
/// or what went wrong. `client` is the survey's X connection, closed before the kill.
std::string displayLossStep(ServeProcess& serve, XvfbServer& xvfb, std::optional<XClient>& client,
                            std::vector<json>& seen) {
    auto reply = [&](int id) {
        return nextMatching(
            serve, [id](const json& e) { return e.contains("id") && e["id"] == id; }, 30s, seen);
    };
    serve.write("{\"id\":10,\"command\":\"showEditor\"}\n");
    auto shown = reply(10);
    if (!shown || !shown->value("ok", false)) return "open before the loss: " + (shown ? shown->dump() : "no answer");
    waitFor([&] { return !client->viewableWindowsTitled(title).empty(); }, 10s);
    std::this_thread::sleep_for(500ms);
    const size_t errorBefore = serve.standardError().size();
    client.reset();
    xvfb.kill();
    std::this_thread::sleep_for(1s);
    if (!alive(serve.pid())) return "died at the loss";
    serve.write("{\"id\":11,\"command\":\"midi\",\"bytes\":[144,60,100]}\n");
    if (!reply(11)) return alive(serve.pid()) ? "no answer after the loss" : "died after the loss";
    xvfb.restart();
    client.emplace();
    serve.write("{\"id\":12,\"command\":\"showEditor\"}\n");
    shown = reply(12);
    if (!shown)
        return alive(serve.pid()) ? "showEditor unanswered after the loss" : "died at showEditor after the loss";
    std::this_thread::sleep_for(1s);
    if (!alive(serve.pid())) return "died after showEditor after the loss";
    const size_t errorGrowth = serve.standardError().size() - errorBefore;
    if (errorGrowth > 64 * 1024) return std::to_string(errorGrowth) + " bytes on standard error after the loss";
    if (shown->value("ok", false)) {
        if (!waitFor([&] { return !client->viewableWindowsTitled(title).empty(); }, 10s))
            return "answered ok after the loss, no window";
        return "reopens";
    }
    const std::string message = shown->value("message", "");
    if (message.find("cannot be shown again after its display went away") != std::string::npos) return "refused";
    return "failure reply after the loss: " + message;
}

Outcome survey(const Candidate& candidate, const quillora::testing::PrivatePulseServer& audio, XvfbServer& xvfb) {
    Outcome outcome;
    const fs::path home = fs::temp_directory_path() / ("quillora-survey-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".lv2" / "registration.lv2");
    std::ofstream(home / ".lv2" / "registration.lv2" / "manifest.ttl")
        << "@prefix qph: <urn:quillora-piano-host:component#> .\n<" << candidate.uri
        << "> qph:type \"aumu\" ; qph:subtype \"Pt9q\" ; qph:manufacturer \"Mdrt\" .\n";
    const std::string state = (home / "state.plist").string();
    auto environment = audio.clientEnvironment();
    environment["HOME"] = home.string();
    environment["DISPLAY"] = xvfb.display();
    // Another build of the host (an earlier one, to compare) may be named in QUILLORA_SURVEY_HOST.
    const char* other = std::getenv("QUILLORA_SURVEY_HOST");
    const std::string executable = other != nullptr && *other != '\0' ? other : QUILLORA_HOST_EXECUTABLE;
    ServeProcess serve({executable, "serve", "--plugin", "pianoteq", "--state", state}, environment);
    std::vector<json> seen;
    auto reply = [&](int id) {
        return nextMatching(
            serve, [id](const json& e) { return e.contains("id") && e["id"] == id; }, 30s, seen);
    };
    auto stateSaved = [&] {
        return nextMatching(
            serve, [](const json& e) { return e.value("event", "") == "stateSaved"; }, 15s, seen);
    };
    std::optional<XClient> client(std::in_place);
    auto finish = [&](const std::string& note) {
        outcome.note = note;
        serve.closeInput();
        serve.wait(10s);
        if (std::getenv("SURVEY_VERBOSE") != nullptr) {
            std::string text;
            std::istringstream lines(serve.standardError());
            for (std::string line; std::getline(lines, line);) {
                if (line.find("underrun") == std::string::npos) text += "    | " + line + "\n";
            }
            outcome.note += "\n" + text;
        }
        fs::remove_all(home);
        return outcome;
    };

    const auto ready = nextMatching(
        serve, [](const json& e) { return e.contains("event"); }, 60s, seen);
    if (!ready || (*ready)["event"] != "ready") return finish("no ready event: " + (ready ? ready->dump() : ""));
    outcome.loads = true;

    serve.write("{\"id\":1,\"command\":\"showEditor\"}\n");
    auto shown = reply(1);
    if (!shown || !shown->value("ok", false)) return finish("open: " + (shown ? shown->dump() : "no answer"));
    std::vector<unsigned long> windows;
    if (!waitFor([&] { return !(windows = client->viewableWindowsTitled(title)).empty(); }, 10s))
        return finish("open: answered ok, no viewable window titled as the editor");
    outcome.opens = true;
    const unsigned long first = windows.front();

    client->requestClose(first);
    if (!stateSaved()) return finish("close: no stateSaved");
    if (!waitFor([&] { return client->viewableWindowsTitled(title).empty(); }, 10s))
        return finish("close: saved, window still on screen");
    outcome.savesOnClose = true;

    serve.write("{\"id\":2,\"command\":\"showEditor\"}\n");
    shown = reply(2);
    if (!shown || !shown->value("ok", false)) return finish("reopen: " + (shown ? shown->dump() : "no answer"));
    if (!waitFor([&] { return !(windows = client->viewableWindowsTitled(title)).empty(); }, 10s))
        return finish("reopen: answered ok, no viewable window titled as the editor");
    outcome.reopens = true;

    client->requestClose(windows.front());
    if (!stateSaved()) return finish("second close: no stateSaved");
    outcome.savesAgain = true;

    outcome.afterLoss = displayLossStep(serve, xvfb, client, seen);
    if (!alive(serve.pid())) {
        serve.wait(1s);
        return finish("display loss: " + outcome.afterLoss);
    }

    const auto helpers = childrenOf(serve.pid());
    serve.write("{\"id\":3,\"command\":\"shutdown\"}\n");
    const auto done = reply(3);
    const int status = serve.wait(20s);
    bool helpersGone = waitFor(
        [&] {
            for (pid_t pid : helpers) {
                if (alive(pid)) return false;
            }
            return true;
        },
        5s);
    std::string unexpected;
    for (const auto& e : seen) {
        // The display-loss step's own event is expected.
        if (e.value("event", "") == "error" &&
            e.value("message", "").find("The display of the editor window went away") == std::string::npos) {
            unexpected += " " + e.dump();
        }
    }
    outcome.cleanExit = done && done->value("ok", false) && status == 0 && helpersGone;
    if (!outcome.cleanExit) {
        outcome.note =
            "shutdown: status " + std::to_string(status) +
            (serve.terminatingSignal() != 0 ? " (signal " + std::to_string(serve.terminatingSignal()) + ")" : "") +
            (helpersGone ? "" : ", a helper process outlived it") + unexpected;
        if (std::getenv("SURVEY_VERBOSE") != nullptr) outcome.note += "\n" + serve.standardError();
    } else if (!unexpected.empty()) {
        outcome.note = "error events:" + unexpected;
    }
    fs::remove_all(home);
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "both";
    std::vector<Candidate> candidates = installedInstrumentsWithInterfaces();
    if (argc > 2) {
        std::set<std::string> wanted(argv + 2, argv + argc);
        std::erase_if(candidates, [&](const Candidate& c) { return wanted.count(c.uri) == 0; });
    }
    std::vector<WindowManager> managers;
    if (mode == "none" || mode == "both") managers.push_back(WindowManager::none);
    if (mode == "openbox" || mode == "both") managers.push_back(WindowManager::openbox);
    quillora::testing::PrivatePulseServer audio({quillora::testing::PulseSinkSpec{"speakers", "Speakers (Built-in)"}});
    std::printf("%zu installed LV2 instruments with a user interface\n", candidates.size());
    for (const auto& c : candidates) std::printf("  %s (%s)\n", c.uri.c_str(), c.name.c_str());
    for (const WindowManager manager : managers) {
        const char* managerName = manager == WindowManager::none ? "no window manager" : "openbox";
        int loaded = 0, correct = 0, reopenAfterLoss = 0, refusedAfterLoss = 0, failedAfterLoss = 0;
        for (const auto& candidate : candidates) {
            XvfbServer xvfb(manager);
            const Outcome o = survey(candidate, audio, xvfb);
            loaded += o.loads ? 1 : 0;
            correct += o.correct() ? 1 : 0;
            if (!o.afterLoss.empty()) {
                reopenAfterLoss += o.afterLoss == "reopens" ? 1 : 0;
                refusedAfterLoss += o.afterLoss == "refused" ? 1 : 0;
                failedAfterLoss += o.lossHandled() ? 0 : 1;
            }
            std::printf("[%s] %-45s %s display loss: %-8s %s\n", managerName, candidate.uri.c_str(),
                        o.correct() ? "ok  " : "FAIL", o.afterLoss.empty() ? "-" : o.afterLoss.c_str(), o.note.c_str());
            std::fflush(stdout);
        }
        std::printf("%s: %d of %d loaded interfaces open, save on close and reopen correctly (%zu candidates)\n",
                    managerName, correct, loaded, candidates.size());
        std::printf("%s, after a display loss: %d reopen, %d refused with the restart reply, %d went wrong\n",
                    managerName, reopenAfterLoss, refusedAfterLoss, failedAfterLoss);
    }
    return 0;
}
