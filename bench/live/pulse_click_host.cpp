// A stand-in host for latency measurements of the playback stream alone: it plays a 440 Hz tone
// on the default sink from a line "on ..." to a line "off ..." read on standard input, so that an
// outside rig can time line-to-sound without an instrument in the way.
//
//   pulse_click_host [--latency-ms 15] [--minreq-ms 4] [--prebuf-ms 0]   (defaults: the stream's own)
//
// Prints {"event":"ready","sampleRate":N} when playing; at the end of input prints the buffer the
// server granted, the stream latency it reported and the underruns on standard error.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "click_tone.hpp"
#include "core/errors.hpp"
#include "platform/pulse/pulse_device_system.hpp"
#include "platform/pulse/pulse_output_stream.hpp"

using quillora::bench::Tone;

int main(int argc, char** argv) {
    quillora::PulseStreamSettings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const double value = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--latency-ms") == 0) settings.targetLatencyMs = value;
        if (std::strcmp(argv[i], "--minreq-ms") == 0) settings.minimumRequestMs = value;
        if (std::strcmp(argv[i], "--prebuf-ms") == 0) settings.prebufferMs = value;
    }
    try {
        quillora::PulseDeviceSystem devices;
        quillora::PulseOutputStream stream(settings);
        stream.selectDevice(devices.defaultOutputDeviceID());
        Tone tone;
        tone.step = 2 * M_PI * 440 / stream.sampleRate();
        stream.start(&Tone::render, &tone);
        std::printf("{\"event\":\"ready\",\"sampleRate\":%g}\n", stream.sampleRate());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("on", 0) == 0) tone.on.store(true, std::memory_order_release);
            if (line.rfind("off", 0) == 0) tone.on.store(false, std::memory_order_release);
        }
        const pa_buffer_attr granted = stream.grantedBufferAttributes();
        const double bytesPerMs = stream.sampleRate() * 8 / 1000;
        std::fprintf(stderr,
                     "asked: tlength %.2f ms, minreq %.2f ms, prebuf %.2f ms; granted: tlength %.2f ms, minreq %.2f "
                     "ms, prebuf %.2f ms; stream latency %.2f ms; underruns %llu\n",
                     settings.targetLatencyMs, settings.minimumRequestMs, settings.prebufferMs,
                     granted.tlength / bytesPerMs, granted.minreq / bytesPerMs, granted.prebuf / bytesPerMs,
                     static_cast<double>(stream.grantedLatencyMicroseconds()) / 1000.0,
                     static_cast<unsigned long long>(stream.underflows()));
        stream.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", quillora::describeError(error).c_str());
        return 1;
    }
    return 0;
}
