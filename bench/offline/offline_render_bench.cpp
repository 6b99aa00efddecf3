// Prints how much faster than real time the offline renderer runs: a 60 s piece of 1200 notes rendered
// through an in-process instrument (the engine, gain, peak and WAV writing alone) and, when LV2 hosting is
// built, through the MDA Piano.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "offline/offline_render.hpp"
#include "test_instruments.hpp"

namespace {

using namespace quillora;

std::vector<TimedMidiEvent> piece() {
    std::vector<TimedMidiEvent> events;
    // Twenty notes a second for 60 s, each held 0.2 s, cycling over four octaves.
    for (int i = 0; i < 1200; ++i) {
        const double start = i * 0.05;
        const auto pitch = static_cast<uint8_t>(36 + (i * 7) % 48);
        events.push_back({start, {0x90, pitch, static_cast<uint8_t>(40 + i % 80)}});
        events.push_back({start + 0.2, {0x80, pitch, 0}});
    }
    std::stable_sort(events.begin(), events.end(), [](const TimedMidiEvent& a, const TimedMidiEvent& b) {
        return a.seconds < b.seconds || (a.seconds == b.seconds && a.bytes[0] < b.bytes[0]);
    });
    return events;
}

void run(const char* name, const SupportedPlugin& plugin, OfflineRenderServices services, const std::string& out) {
    const auto events = piece();
    services.readMidi = [events](const std::string&) { return events; };
    services.diagnosticLine = [](std::string_view) {};
    const OfflineRenderOptions options{plugin, "bench.mid", std::nullopt, out, 2.0, 48000.0, 3.0, 90.0, std::nullopt};
    constexpr int rounds = 3;
    double best = 1e300;
    OfflineRenderReport report;
    // The MDA Piano prints debugging text on standard output for some notes; keep it out of the figures.
    std::fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const OfflineRenderReport round = renderOffline(options, services);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) {
            best = seconds;
            report = round;
        }
    }
    std::fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(devNull);
    std::printf(
        "%-28s %6.1f s of audio  best of %d: %7.3f s total, %7.3f s block loop  %7.1fx real time  "
        "peak %.2f dBFS\n",
        name, report.seconds, rounds, best, report.wallSeconds, report.seconds / best, report.peakDb.value_or(-1e9));
}

}  // namespace

int main() {
    const std::string out =
        (std::filesystem::temp_directory_path() / ("quillora-offline-bench-" + std::to_string(getpid()) + ".wav"))
            .string();
    OfflineRenderServices inProcess;
    inProcess.instantiate = [](const SupportedPlugin&) {
        testing::TestInstrumentConfig config;
        config.sound = testing::TestSound::sustained;
        config.noteLevel = [](uint8_t, uint8_t velocity) { return velocity / 2000.0f; };
        return testing::makeTestInstrument(config);
    };
    inProcess.loadState = [](const std::optional<std::string>&, Instrument&) {};
    run("in-process instrument", *SupportedPlugin::fromId("pianoteq"), inProcess, out);
#if QUILLORA_BENCH_WITH_LV2
    run("MDA Piano (pianoteq)", *SupportedPlugin::fromId("pianoteq"), defaultOfflineRenderServices(), out);
#endif
    std::filesystem::remove(out);
    return 0;
}
