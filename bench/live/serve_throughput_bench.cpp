// Command throughput of `serve`: 100,000 midi lines with ids through a real pipe, every reply present
// and in order; and the cost of an idle serve (CPU and resident memory over ten seconds), playing
// on a null sink of a private PulseAudio daemon.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pipewire_server.hpp"
#include "process_cpu.hpp"
#include "pulse_server.hpp"
#include "serve_process.hpp"

namespace {

using quillora::testing::PrivatePulseServer;
using quillora::testing::ServeProcess;
using Clock = std::chrono::steady_clock;
using quillora::bench::cpuSeconds;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;

int throughput(const PrivatePulseServer& server, int lineCount) {
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq"}, server.clientEnvironment());
    if (!serve.nextEvent()) {
        std::printf("serve did not start: %s\n", serve.standardError().c_str());
        return 1;
    }
    // Past start-up: on the private daemon's null sink the stream asks for audio once and then not
    // again for about a second; since every MIDI line answered ok must reach the instrument, a flood
    // written before that waits for the render side (back-pressure) instead of measuring the command
    // path.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string lines;
    for (int i = 0; i < lineCount; ++i) {
        const int status = i % 2 == 0 ? 0x90 : 0x80;
        lines += "{\"id\":" + std::to_string(i) + ",\"command\":\"midi\",\"bytes\":[" + std::to_string(status) + "," +
                 std::to_string(36 + i % 48) + ",80]}\n";
    }
    const auto start = Clock::now();
    std::thread writer([&] { serve.write(lines); });
    int answered = 0;
    bool inOrder = true;
    while (answered < lineCount) {
        auto event = serve.nextEvent(std::chrono::milliseconds(20000));
        if (!event) break;
        inOrder = inOrder && (*event)["id"] == answered && (*event)["ok"] == true;
        ++answered;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    serve.closeInput();
    serve.wait();
    std::printf("command throughput: %d midi lines with ids, %d replies (%s), %.3f s, %.0f lines/s (target > 50000)\n",
                lineCount, answered, inOrder ? "all in order" : "OUT OF ORDER", seconds, answered / seconds);
    return answered == lineCount && inOrder ? 0 : 1;
}

int idleCost(const std::map<std::string, std::string>& environment, const char* server, double seconds) {
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq"}, environment);
    if (!serve.nextEvent()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
    const double cpuBefore = cpuSeconds(serve.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuSeconds(serve.pid()) - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long rss = serve.residentKilobytes();
    serve.closeInput();
    serve.wait();
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf(
        "idle serve on %s (MDA Piano, %.0f s): %.2f%% of one core, %.1f MB resident (targets < 3%%, < 40 MB); load "
        "average %.2f\n",
        server, wall, 100.0 * cpu / wall, rss / 1024.0, load[0]);
    return 0;
}

}  // namespace

int main() {
    // A private PulseAudio daemon with one null sink, as the parent's machine would have a sound card.
    PrivatePulseServer server({quillora::testing::PulseSinkSpec{"bench", "Bench Output"}});
    int status = throughput(server, 100'000);
    status |= idleCost(server.clientEnvironment(), "PulseAudio", 10);
    // A private PipeWire stack: the stream's own quantum (128 frames unless QUILLORA_PIPEWIRE_LATENCY says otherwise).
    quillora::testing::PrivatePipeWireServer pipewire({quillora::testing::PulseSinkSpec{"bench", "Bench Output"}});
    std::map<std::string, std::string> environment = pipewire.clientEnvironment();
    if (const char* latency = std::getenv("QUILLORA_PIPEWIRE_LATENCY"))
        environment["QUILLORA_PIPEWIRE_LATENCY"] = latency;
    status |= idleCost(environment, "PipeWire", 10);
    return status;
}
