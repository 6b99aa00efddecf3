// MIDI input on PipeWire (serve --midi-input) on a private PipeWire stack at quantum 128:
// - key to sound: 50 notes from the test MIDI source at random graph frames, heard on the sink's
//   monitor; the spread of (onset frame - send frame), and beside it the same notes written as
//   `midi` lines on standard input: their latency beyond the input's and its spread;
// - load: 1,000 notes a second from the input for ten seconds with midiIn events to the parent,
//   against the same run without input: xruns (over the steady window, and over the whole run) and CPU.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "note_onsets.hpp"
#include "pipewire_server.hpp"
#include "process_cpu.hpp"
#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using quillora::testing::onsets;
using quillora::testing::PrivatePipeWireServer;
using quillora::testing::ServeProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
const std::string sourcePath = QUILLORA_MIDI_SOURCE;
constexpr double rate = 48000;

struct Sent {
    int64_t frame = 0;
    std::string hex;
    int64_t nanoseconds = 0;
};

int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

/// Runs the test source (see tests/support/midi_source_client.cpp) to its end; what it sent.
std::vector<Sent> runSource(const PrivatePipeWireServer& server, int waitMs, int holdMs,
                            const std::vector<std::string>& events) {
    const fs::path output = fs::temp_directory_path() / ("quillora-midi-bench-" + std::to_string(::getpid()) + ".txt");
    std::vector<std::string> argv = {sourcePath, "keys", std::to_string(waitMs), std::to_string(holdMs)};
    argv.insert(argv.end(), events.begin(), events.end());
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = quillora::testing::spawnProcess(argv, server.clientEnvironment(), fd, -1);
    ::close(fd);
    quillora::testing::waitForExit(pid);
    std::vector<Sent> sent;
    std::ifstream lines(output);
    std::string word;
    while (lines >> word) {
        if (word != "sent") continue;
        Sent one;
        lines >> one.frame >> one.hex >> one.nanoseconds;
        sent.push_back(one);
    }
    fs::remove(output);
    return sent;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double spread(const std::vector<double>& values) {
    if (values.empty()) return 0;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *high - *low;
}

int keyToSound(const PrivatePipeWireServer& server) {
    constexpr int notes = 50;
    constexpr int64_t spacing = 24000;  // 0.5 s: each note's tail is low before the next starts
    auto recording = server.record("bench");
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq", "--midi-input", "keys"}, server.clientEnvironment());
    if (!serve.nextEvent(30s)) {
        std::printf("serve did not start: %s\n", serve.standardError().c_str());
        return 1;
    }
    std::mt19937 random(2027);
    std::vector<std::string> events;
    int64_t at = 0;
    for (int i = 0; i < notes; ++i) {
        at += spacing + static_cast<int64_t>(random() % 4800);
        events.push_back(std::to_string(at) + ":903C64");
        events.push_back(std::to_string(at + 4800) + ":803C40");
    }
    // The source stays while the same notes come as `midi` lines, as the reference of the graph's clock.
    const int inputDurationMs = static_cast<int>(static_cast<double>(at) / rate * 1000) + 500;
    std::vector<Sent> sent;
    std::thread source([&] { sent = runSource(server, 500, inputDurationMs + notes * 550 + 1000, events); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + inputDurationMs + 300));
    std::vector<int64_t> written;
    for (int i = 0; i < notes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(500000 + random() % 100000));
        written.push_back(now());
        serve.write("{\"command\":\"midi\",\"bytes\":[144,60,100]}\n");
        std::this_thread::sleep_for(100ms);
        serve.write("{\"command\":\"midi\",\"bytes\":[128,60,64]}\n");
    }
    source.join();
    std::this_thread::sleep_for(500ms);
    serve.closeInput();
    serve.wait();
    recording->stop();

    std::vector<Sent> noteOns;
    for (const Sent& s : sent)
        if (s.hex == "903C64") noteOns.push_back(s);
    const auto heard = onsets(recording->samples(), 0.1f, 4800);
    if (noteOns.size() != notes || heard.size() != 2 * notes) {
        std::printf("key to sound: %zu notes sent, %zu onsets heard (expected %d and %d)\n", noteOns.size(),
                    heard.size(), notes, 2 * notes);
        return 1;
    }
    // The input's notes: onset minus send frame, on the recording's frames.
    std::vector<double> inputDistance;
    for (int i = 0; i < notes; ++i) inputDistance.push_back(static_cast<double>(heard[i] - noteOns[i].frame));
    const double base = median(inputDistance);
    std::vector<double> inputMs;
    for (double d : inputDistance) inputMs.push_back((d - base) / rate * 1000);
    // The lines' notes: the moment each was written, on the graph's frames (by the source's clock),
    // and its onset against where the input's notes sound.
    const Sent& reference = noteOns.front();
    std::vector<double> lineMs;
    for (int i = 0; i < notes; ++i) {
        const double writtenFrame =
            static_cast<double>(reference.frame) + static_cast<double>(written[i] - reference.nanoseconds) * rate / 1e9;
        lineMs.push_back((static_cast<double>(heard[notes + i]) - base - writtenFrame) / rate * 1000);
    }
    std::printf(
        "key to sound, %d notes, quantum 128 at 48 kHz: input spread of (onset - send frame) %.4f ms (target < 0.1 "
        "ms); midi lines on standard input: median %.3f ms later than the input, spread %.3f ms\n",
        notes, spread(inputMs), median(lineMs), spread(lineMs));
    return spread(inputMs) < 0.1 ? 0 : 1;
}

/// Sums the "audio underruns: N in the last second" lines.
uint64_t underruns(const std::string& errors) {
    uint64_t total = 0;
    const std::string key = "audio underruns: ";
    for (size_t at = errors.find(key); at != std::string::npos; at = errors.find(key, at + 1))
        total += std::strtoull(errors.c_str() + at + key.size(), nullptr, 10);
    return total;
}

/// Standard error up to its last whole line.
std::string wholeLines(const std::string& errors) {
    const size_t end = errors.rfind('\n');
    return end == std::string::npos ? std::string() : errors.substr(0, end + 1);
}

/// `withInput`: serve with --midi-input and the test source linked; `notes`: the source sends 1,000
/// notes a second (else nothing). The xruns are counted over the steady window, the same for the run
/// without input: the "audio underruns" lines written from 1.5 s to 10.3 s after the source started,
/// that is the xruns from 0.5 s after it joined (the reporter writes once a second) until 0.2 s before
/// it leaves. A linked source that leaves mid-cycle leaves that cycle unfinished (the driver reports
/// "graph not finished" and the host, waiting for its input, misses it); the whole run's count, with
/// the join and the leave, stands beside it.
int load(const PrivatePipeWireServer& server, bool withInput, bool notes) {
    constexpr int seconds = 10;
    constexpr auto windowStart = 1500ms;
    constexpr auto windowEnd = 10300ms;
    std::vector<std::string> argv = {hostPath, "serve", "--plugin", "pianoteq"};
    if (withInput) argv.insert(argv.end(), {"--midi-input", "keys"});
    ServeProcess serve(argv, server.clientEnvironment());
    if (!serve.nextEvent(30s)) return 1;
    serve.write("{\"id\":1,\"command\":\"watchMidiInput\",\"on\":true}\n");
    std::this_thread::sleep_for(1s);
    std::vector<std::string> events;
    for (int i = 0; i < 1000 * seconds; ++i) {
        const int64_t at = static_cast<int64_t>(i) * 48;
        char on[16];
        char off[16];
        std::snprintf(on, sizeof on, "90%02X50", 36 + i % 48);
        std::snprintf(off, sizeof off, "80%02X40", 36 + i % 48);
        events.push_back(std::to_string(at) + ":" + on);
        events.push_back(std::to_string(at + 24) + ":" + off);
    }
    const double cpuBefore = quillora::bench::cpuSeconds(serve.pid());
    const auto start = Clock::now();
    size_t sent = 0;
    std::thread source([&] {
        if (withInput) {
            sent = runSource(server, 300, seconds * 1000 + 200, notes ? events : std::vector<std::string>{}).size();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + seconds * 1000 + 200));
        }
    });
    std::this_thread::sleep_until(start + windowStart);
    const uint64_t beforeWindow = underruns(wholeLines(serve.standardError()));
    std::this_thread::sleep_until(start + windowEnd);
    const uint64_t windowXruns = underruns(wholeLines(serve.standardError())) - beforeWindow;
    source.join();
    const double cpu = quillora::bench::cpuSeconds(serve.pid()) - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // The reporter's line for the last second, the source's leave in it.
    std::this_thread::sleep_for(1200ms);
    serve.closeInput();
    serve.wait();
    size_t told = 0;
    uint64_t leftOut = 0;
    for (const auto& event : serve.remainingEvents()) {
        if (event.value("event", "") != "midiIn") continue;
        if (event.contains("leftOut")) {
            leftOut += event["leftOut"].get<uint64_t>();
        } else {
            ++told;
        }
    }
    std::printf(
        "%s: %zu messages sent, %zu midiIn events (%llu left out), %.2f%% of one core over %.1f s, %llu xruns in "
        "the steady window (0.5 s to 10.3 s after the source started), %llu over the whole run with its join and "
        "leave\n",
        !withInput ? "the same run without input (no --midi-input)"
        : notes    ? "1,000 notes a second from the input"
                   : "--midi-input with the source linked, sending nothing",
        sent, told, static_cast<unsigned long long>(leftOut), 100.0 * cpu / wall, wall,
        static_cast<unsigned long long>(windowXruns),
        static_cast<unsigned long long>(underruns(serve.standardError())));
    return 0;
}

}  // namespace

int main() {
    PrivatePipeWireServer server({quillora::testing::PulseSinkSpec{"bench", "Bench Output"}});
    int status = keyToSound(server);
    status |= load(server, false, false);
    status |= load(server, true, false);
    status |= load(server, true, true);
    return status;
}
