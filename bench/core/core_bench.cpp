// Prints how fast the core decodes serve commands, cuts serve input into lines, measures probe
// differences and selects probe notes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/command_lines.hpp"
#include "core/host_command.hpp"
#include "core/probe_notes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// Runs `body` `iterations` times and returns the seconds per iteration.
template <typename Body>
double secondsPerIteration(int64_t iterations, Body&& body) {
    // The cost of the loop itself is included and spread over the iterations: 400,000 calls in 0.2
    // s give 500 ns each. iterations must not be 0.
    const auto start = Clock::now();
    for (int64_t i = 0; i < iterations; ++i) body(i);
    return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(iterations);
}

// Results of the measured calls are added here; a volatile write has to happen, so the compiler
// can't drop the work behind it.
volatile int64_t sink = 0;

}  // namespace

int main() {
    const std::vector<std::string> lines = {
        R"({"id":7,"command":"midi","bytes":[144,60,100],"delayFrames":512})",
        R"({"id":8,"command":"volume","percent":42.5})",
        R"({"id":9,"command":"output","name":"Built-in Output"})",
        R"({"id":10,"command":"shutdown"})",
    };
    // The index modulo 4 cycles through the lines, 100,000 decodes of each, so the figure is an
    // average over the four kinds.
    const double decodeSeconds = secondsPerIteration(400'000, [&](int64_t i) {
        sink = sink + static_cast<int64_t>(quillora::decode(lines[static_cast<size_t>(i) % lines.size()]).index());
    });
    std::printf("decode: %.0f ns per command line (%.2f M lines/s)\n", decodeSeconds * 1e9, 1e-6 / decodeSeconds);

    const double peekSeconds = secondsPerIteration(400'000, [&](int64_t i) {
        sink = sink + quillora::peekId(lines[static_cast<size_t>(i) % lines.size()]).value_or(0);
    });
    std::printf("peekId: %.0f ns per command line\n", peekSeconds * 1e9);

    // Serve input arrives in reads of up to 64 KiB. Each byte of a line without end is looked at
    // once: the time grows with the bytes, not with their square (nothing is scanned again, and
    // past the limit nothing is kept).
    const std::string read(65536, 'x');
    // Only whole reads are fed: 2 MB makes 30 reads (1,966,080 bytes) and 200 MB makes 3051. If
    // the work is linear, the ns per byte come out about the same for both sizes.
    for (const int megabytes : {2, 200}) {
        size_t overlong = 0;
        const int64_t reads = static_cast<int64_t>(megabytes) * 1'000'000 / static_cast<int64_t>(read.size());
        // One splitter takes all the reads of a size, since it has to remember between calls that
        // it is inside an overlong line.
        quillora::CommandLineSplitter splitter;
        const auto start = Clock::now();
        for (int64_t i = 0; i < reads; ++i) {
            splitter.feed(
                read, [](std::string_view) {}, [&] { ++overlong; });
        }
        splitter.feed(
            "\n", [](std::string_view) {}, [&] { ++overlong; });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("CommandLineSplitter: a %d MB line skipped in %.1f ms (%.2f ns per byte, %zu error)\n", megabytes,
                    seconds * 1e3, seconds * 1e9 / (static_cast<double>(reads) * static_cast<double>(read.size())),
                    overlong);
    }
    // At least 64 MiB of whole lines, built before the timing starts.
    std::string commandInput;
    while (commandInput.size() < 64 * 1024 * 1024) commandInput += lines[commandInput.size() % lines.size()] + "\n";
    size_t lineCount = 0;
    const double splitSeconds = secondsPerIteration(1, [&](int64_t) {
        quillora::CommandLineSplitter splitter;
        // Pieces are cut every 65536 bytes wherever that falls in a line, so the splitter also has
        // to join lines across calls; substr shortens the last piece.
        for (size_t at = 0; at < commandInput.size(); at += 65536) {
            splitter.feed(
                std::string_view(commandInput).substr(at, 65536), [&](std::string_view) { ++lineCount; }, [] {});
        }
    });
    std::printf("CommandLineSplitter: %.0f MB of command lines in %.1f ms (%.1f ns per line)\n",
                static_cast<double>(commandInput.size()) / 1e6, splitSeconds * 1e3,
                splitSeconds * 1e9 / static_cast<double>(lineCount));

    // The fixed seed makes the generator repeat its sequence, so every run of the bench measures
    // the same data.
    std::mt19937 random(42);
    std::uniform_real_distribution<float> level(-1, 1);
    std::vector<float> a(2 * 4096), b(2 * 4096);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = level(random);
        b[i] = level(random);
    }
    // Scaled before the cast to an integer, since a fraction such as 0.5 would otherwise add 0;
    // here it adds 500.
    const double diffSeconds = secondsPerIteration(
        20'000, [&](int64_t) { sink = sink + static_cast<int64_t>(quillora::sampleDiffPeak(a, b) * 1000); });
    std::printf("sampleDiffPeak: %.2f us per stereo 4096-frame block (%.0f M samples/s)\n", diffSeconds * 1e6,
                static_cast<double>(a.size()) / diffSeconds * 1e-6);

    std::vector<quillora::TimedMidiEvent> events(200'000);
    std::uniform_int_distribution<int> byte(0, 127);
    // One event every 10 ms, even ones note-on (0x90) and odd ones note-off (0x80), with key and
    // velocity drawn separately from 0 to 127, so a note-off need not match the note-on before it.
    for (size_t i = 0; i < events.size(); ++i) {
        events[i] = {static_cast<double>(i) * 0.01,
                     {static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), static_cast<uint8_t>(byte(random)),
                      static_cast<uint8_t>(byte(random))}};
    }
    size_t probeCount = 0;
    const double probeSeconds =
        secondsPerIteration(20, [&](int64_t) { probeCount = quillora::readinessProbeNotes(events).size(); });
    std::printf("readinessProbeNotes: %.2f ms for %zu events (%zu distinct probe notes)\n", probeSeconds * 1e3,
                events.size(), probeCount);
    return 0;
}
