// The live engine as a parent and a listener meet it, on a private PulseAudio daemon with two null
// sinks, the host being `serve --plugin pianoteq` (the MDA Piano) with a state file:
//
//   save-gap           saves during a held chord: the longest run of digital silence in the sink's
//                      monitor while it sounds (a save that stops the sound leaves one); then the same
//                      without saves, for what the output does by itself (underruns play silence)
//   save-after-switch  saveState written right after an output switch's reply: time to its reply
//   save-soak [N]      N saveState (10,000) while notes play: 0.1 s windows of the monitor that are
//                      digital silence, out of all windows of the soak
//   delayed-cpu        5,000 delayed MIDI messages due over one second (note-offs, which cost the
//                      instrument nothing): CPU of the whole process above its idle rate
//   cancel-memory      200,000 and 1,000,000 notes delayed ten minutes, then All Notes Off: resident
//                      memory idle, with them pending, and right after the cancellation
//
// With no argument, runs all five. Each line of output is one figure; the load averages of the
// machine are printed with it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "pulse_server.hpp"
#include "serve_process.hpp"

namespace {

using quillora::testing::MonitorRecording;
using quillora::testing::PrivatePulseServer;
using quillora::testing::PulseSinkSpec;
using quillora::testing::ServeProcess;
using Clock = std::chrono::steady_clock;
using quillora::bench::cpuSeconds;
using quillora::bench::loadAverages;
using namespace std::chrono_literals;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;

/// The host's "audio underruns: N in the last second" lines, summed.
std::string underrunLines(const std::string& errors) {
    long total = 0;
    for (size_t at = errors.find("audio underruns: "); at != std::string::npos;
         at = errors.find("audio underruns: ", at + 1)) {
        total += std::atol(errors.c_str() + at + 17);
    }
    return std::to_string(total);
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

/// `serve` on the bench daemon with a state file, ready.
class Host {
public:
    Host(const PrivatePulseServer& server, const std::string& statePath)
        : serve_({hostPath, "serve", "--plugin", "pianoteq", "--state", statePath}, server.clientEnvironment()) {
        const auto ready = serve_.nextEvent(20s);
        if (!ready || (*ready)["event"] != "ready")
            throw std::runtime_error("serve did not start: " + serve_.standardError());
    }
    ~Host() {
        serve_.closeInput();
        serve_.wait();
    }
    ServeProcess& process() { return serve_; }
    /// Writes a line without an id (no reply).
    void send(const std::string& line) { serve_.write(line + "\n"); }
    /// Writes a command with the next id and waits for its reply (events before it are skipped);
    /// returns the time from the write to the reply.
    Clock::duration command(const std::string& body, bool* ok = nullptr) {
        const int64_t id = ++id_;
        const auto start = Clock::now();
        serve_.write("{\"id\":" + std::to_string(id) + "," + body + "}\n");
        for (;;) {
            auto event = serve_.nextEvent(30s);
            if (!event) throw std::runtime_error("no reply to " + body + ": " + serve_.standardError());
            if (event->value("id", int64_t{-1}) == id) {
                if (ok != nullptr) *ok = (*event)["ok"] == true;
                return Clock::now() - start;
            }
        }
    }

private:
    ServeProcess serve_;
    int64_t id_ = 0;
};

std::string noteOn(int key, int velocity) {
    return "{\"command\":\"midi\",\"bytes\":[144," + std::to_string(key) + "," + std::to_string(velocity) + "]}";
}
const std::string sustainDown = "{\"command\":\"midi\",\"bytes\":[176,64,127]}";
const std::string notesOff = "{\"command\":\"midi\",\"bytes\":[176,123,0]}";

/// The longest run of frames at exact digital silence (both sides 0) among frames [from, to).
size_t longestSilence(const std::vector<float>& samples, size_t from, size_t to) {
    size_t longest = 0, run = 0;
    for (size_t frame = from; frame < to && 2 * frame + 1 < samples.size(); ++frame) {
        if (samples[2 * frame] == 0.0f && samples[2 * frame + 1] == 0.0f) {
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    return longest;
}

/// The first frame from `from` on whose level reaches `level`.
size_t firstLoud(const std::vector<float>& samples, size_t from, float level) {
    for (size_t frame = from; 2 * frame + 1 < samples.size(); ++frame) {
        if (std::fabs(samples[2 * frame]) >= level || std::fabs(samples[2 * frame + 1]) >= level) return frame;
    }
    return samples.size() / 2;
}

/// A held chord for about two seconds with `saves` saveState commands while it sounds; the longest
/// run of digital silence in the monitor while it sounds. With no saves: what the output does by
/// itself on this machine (underruns play silence too).
void saveGap(const PrivatePulseServer& server, const std::string& statePath, int saves) {
    Host host(server, statePath);
    MonitorRecording recording(server, "bench");
    recording.waitForFrames(4800, 10);
    const size_t before = recording.frames();
    host.send(sustainDown);
    host.send(noteOn(48, 100));
    host.send(noteOn(60, 100));
    std::this_thread::sleep_for(300ms);
    std::vector<double> answered;
    for (int i = 0; i < 50; ++i) {
        if (i < saves) answered.push_back(milliseconds(host.command("\"command\":\"saveState\"")));
        std::this_thread::sleep_for(i < saves ? 20ms : 22ms);
        if (i % 10 == 9) host.send(noteOn(48 + i % 24, 100));  // keep the chord well above silence
    }
    std::this_thread::sleep_for(300ms);
    // Taken while the notes still sound: the release after All Notes Off is no part of it.
    const auto samples = recording.samples();
    host.send(notesOff);
    const size_t onset = firstLoud(samples, before, 0.01f);
    const size_t end = samples.size() / 2;
    const size_t silence = longestSilence(samples, onset, end);
    std::this_thread::sleep_for(1200ms);  // the host reports underruns once a second
    std::string timing = "no saves";
    if (!answered.empty()) {
        std::sort(answered.begin(), answered.end());
        char text[128];
        std::snprintf(text, sizeof text, "saveState answered in median %.2f ms, max %.2f ms",
                      answered[answered.size() / 2], answered.back());
        timing = text;
    }
    std::printf(
        "held chord with %d saves: the longest digital silence while it sounds %.2f ms (%zu frames over "
        "%.2f s; target: none); %s; underruns reported %s; %s\n",
        saves, silence * 1000.0 / recording.rate(), silence, static_cast<double>(end - onset) / recording.rate(),
        timing.c_str(), underrunLines(host.process().standardError()).c_str(), loadAverages().c_str());
}

void saveAfterSwitch(const PrivatePulseServer& server, const std::string& statePath) {
    Host host(server, statePath);
    std::vector<double> answered;
    for (int i = 0; i < 20; ++i) {
        bool ok = false;
        host.command(
            std::string("\"command\":\"output\",\"name\":\"") + (i % 2 == 0 ? "Bench Two" : "Bench Output") + "\"",
            &ok);
        if (!ok) throw std::runtime_error("output switch failed: " + host.process().standardError());
        answered.push_back(milliseconds(host.command("\"command\":\"saveState\"")));
    }
    std::sort(answered.begin(), answered.end());
    std::printf(
        "saveState right after an output switch (20 switches): answered in median %.2f ms, max %.2f ms "
        "(target < 50 ms); %s\n",
        answered[answered.size() / 2], answered.back(), loadAverages().c_str());
}

void saveSoak(const PrivatePulseServer& server, const std::string& statePath, int count) {
    Host host(server, statePath);
    MonitorRecording recording(server, "bench");
    recording.waitForFrames(4800, 10);
    host.send(sustainDown);
    host.send(noteOn(48, 110));
    std::this_thread::sleep_for(200ms);
    const size_t from = recording.frames();
    auto nextNote = Clock::now();
    int key = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (Clock::now() >= nextNote) {
            // A fresh note every 0.2 s, so that the sound never decays towards silence by itself.
            host.send(noteOn(48 + key++ % 24, 110));
            nextNote += 200ms;
        }
        host.command("\"command\":\"saveState\"");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(200ms);
    const size_t to = recording.frames();
    host.send(notesOff);
    const auto samples = recording.samples();
    const size_t window = recording.rate() / 10;
    size_t windows = 0, silent = 0;
    for (size_t frame = from; frame + window <= to; frame += window, ++windows) {
        if (longestSilence(samples, frame, frame + window) == window) ++silent;
    }
    std::printf(
        "%d saveState while notes play: %.1f s (%.2f ms a save), %zu of %zu windows of 0.1 s silent "
        "(target 0), underruns reported %s; %s\n",
        count, seconds, seconds * 1000 / count, silent, windows, underrunLines(host.process().standardError()).c_str(),
        loadAverages().c_str());
}

void delayedCpu(const PrivatePulseServer& server, const std::string& statePath) {
    // CPU time comes in ticks of 10 ms: idle and busy are measured over 10 s and 20 s, ten rounds of
    // 5,000 events, so that a tick is a small part of either.
    Host host(server, statePath);
    std::this_thread::sleep_for(1s);  // past start-up
    const pid_t pid = host.process().pid();
    const double idleCpu = cpuSeconds(pid);
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(10s);
    const double idleRate =
        (cpuSeconds(pid) - idleCpu) / std::chrono::duration<double>(Clock::now() - idleStart).count();

    // 5,000 note-offs (nothing sounds, so the instrument's own cost stays out) due 0.2 s to 1.2 s
    // after they are read, written at once; ten rounds, 2 s apart.
    std::string lines;
    for (int i = 0; i < 5000; ++i) {
        lines += "{\"command\":\"midi\",\"bytes\":[128," + std::to_string(36 + i % 48) +
                 ",0],\"delayFrames\":" + std::to_string(9600 + i * 48000 / 5000) + "}\n";
    }
    constexpr int rounds = 10;
    const double busyCpu = cpuSeconds(pid);
    const auto busyStart = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        host.process().write(lines);
        std::this_thread::sleep_until(busyStart + (round + 1) * 2s);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - busyStart).count();
    const double extra = (cpuSeconds(pid) - busyCpu - idleRate * seconds) / rounds;
    std::printf(
        "5000 delayed events over one second (ten rounds): %.4f s of CPU above idle a round (%.1f%% of one "
        "core over the second they span; idle %.2f%% of one core; target < 5%%); %s\n",
        extra, 100.0 * extra, 100.0 * idleRate, loadAverages().c_str());
}

void cancelMemory(const PrivatePulseServer& server, const std::string& statePath, int count) {
    Host host(server, statePath);
    std::this_thread::sleep_for(1s);
    const long idle = host.process().residentKilobytes();
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "{\"command\":\"midi\",\"bytes\":[144,60,100],\"delayFrames\":28800000}\n";  // ten minutes
    }
    host.process().write(lines);
    host.command("\"command\":\"volume\",\"percent\":70");  // every line before it has been read
    const long pending = host.process().residentKilobytes();
    const auto cancelled = Clock::now();
    host.command("\"command\":\"midi\",\"bytes\":[176,123,0]");
    const double cancelMs = milliseconds(Clock::now() - cancelled);
    std::this_thread::sleep_for(200ms);
    const long after = host.process().residentKilobytes();
    std::printf(
        "%d notes delayed ten minutes: resident %.1f MB idle, %.1f MB with them pending, %.1f MB 0.2 s after "
        "All Notes Off (answered in %.1f ms); %s\n",
        count, idle / 1024.0, pending / 1024.0, after / 1024.0, cancelMs, loadAverages().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    PrivatePulseServer server({PulseSinkSpec{"bench", "Bench Output"}, PulseSinkSpec{"bench2", "Bench Two"}}, "bench");
    const std::string statePath =
        (std::filesystem::temp_directory_path() / ("quillora-live-bench-" + std::to_string(::getpid())) / "state.plist")
            .string();
    try {
        if (which == "all" || which == "save-gap") {
            saveGap(server, statePath, 50);
            saveGap(server, statePath, 0);
        }
        if (which == "all" || which == "save-after-switch") saveAfterSwitch(server, statePath);
        if (which == "all" || which == "save-soak") saveSoak(server, statePath, argc > 2 ? std::atoi(argv[2]) : 10000);
        if (which == "all" || which == "delayed-cpu") delayedCpu(server, statePath);
        if (which == "all" || which == "cancel-memory") {
            cancelMemory(server, statePath, 200'000);
            cancelMemory(server, statePath, 1'000'000);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "serve_live_bench: %s\n", error.what());
        std::filesystem::remove_all(std::filesystem::path(statePath).parent_path());
        return 1;
    }
    std::filesystem::remove_all(std::filesystem::path(statePath).parent_path());
    return 0;
}
