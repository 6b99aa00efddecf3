// `set` under load, on a private PulseAudio daemon with a null sink, the host being
// `serve --plugin pianoteq` (the MDA Piano): notes play for ten seconds (a chord struck every
// 0.25 s), once without and once with 10,000 `set` lines a second (stereo_width, alternating values,
// written in batches of 100 every 10 ms). Prints, for each run, the audio underruns the host reported
// and the host's CPU (share of one core), with the machine's load averages.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "process_cpu.hpp"
#include "pulse_server.hpp"
#include "serve_process.hpp"

namespace {

using quillora::testing::PrivatePulseServer;
using quillora::testing::PulseSinkSpec;
using quillora::testing::ServeProcess;
using Clock = std::chrono::steady_clock;
using quillora::bench::cpuSeconds;
using namespace std::chrono_literals;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;

std::string loadAverages() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", one, five, fifteen);
    return text;
}

long underruns(const std::string& errors) {
    long total = 0;
    for (size_t at = errors.find("audio underruns: "); at != std::string::npos;
         at = errors.find("audio underruns: ", at + 1)) {
        total += std::atol(errors.c_str() + at + 17);
    }
    return total;
}

void run(const PrivatePulseServer& server, bool withSets) {
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq"}, server.clientEnvironment());
    const auto ready = serve.nextEvent(20s);
    if (!ready || (*ready)["event"] != "ready")
        throw std::runtime_error("serve did not start: " + serve.standardError());
    std::this_thread::sleep_for(1s);  // past start-up
    const pid_t pid = serve.pid();
    const double cpuBefore = cpuSeconds(pid);
    const auto start = Clock::now();
    long sets = 0;
    int tick = 0;
    while (Clock::now() - start < 10s) {
        std::string lines;
        if (tick % 25 == 0) {
            const int root = 48 + (tick / 25) % 12;
            for (const int key : {root, root + 4, root + 7, root + 12}) {
                lines += "{\"command\":\"midi\",\"bytes\":[144," + std::to_string(key) + ",90]}\n";
            }
        }
        if (withSets) {
            for (int i = 0; i < 100; ++i, ++sets) {
                lines += std::string("{\"command\":\"set\",\"parameter\":\"stereo_width\",\"value\":") +
                         (sets % 2 == 0 ? "0.25" : "0.75") + "}\n";
            }
        }
        serve.write(lines);
        ++tick;
        std::this_thread::sleep_until(start + tick * 10ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (cpuSeconds(pid) - cpuBefore) / seconds;
    serve.write("{\"id\":1,\"command\":\"parameters\"}\n");  // every line before it has been served
    for (auto event = serve.nextEvent(30s); event && event->value("id", 0) != 1; event = serve.nextEvent(30s)) {
    }
    std::this_thread::sleep_for(1200ms);  // the host reports underruns once a second
    serve.closeInput();
    serve.wait();
    std::printf(
        "%s: %.1f s of notes, %ld set lines (%.0f a second), underruns reported %ld, host CPU %.1f%% of one "
        "core; %s\n",
        withSets ? "with set lines" : "without set lines", seconds, sets, sets / seconds,
        underruns(serve.standardError()), 100.0 * cpu, loadAverages().c_str());
}

}  // namespace

int main() {
    PrivatePulseServer server({PulseSinkSpec{"bench", "Bench Output"}}, "bench");
    try {
        run(server, false);
        run(server, true);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "serve_set_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
