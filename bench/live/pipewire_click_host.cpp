// A stand-in host for latency measurements of the PipeWire playback stream alone: it plays a
// 440 Hz tone on the default node from a line "on ..." to a line "off ..." read on standard input,
// so that an outside rig can time line-to-sound without an instrument in the way. Started with
// standard input that never ends (`sleep infinity | pipewire_click_host`), it is a bare playback
// stream of silence to compare xruns with.
//
//   pipewire_click_host            (the node latency of QUILLORA_PIPEWIRE_LATENCY, else 128/48000)
//
// Prints {"event":"ready","sampleRate":N} when playing; at the end of input prints the node latency
// asked, the last quantum and the xruns on standard error.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "click_tone.hpp"
#include "core/errors.hpp"
#include "platform/pipewire/pipewire_device_system.hpp"
#include "platform/pipewire/pipewire_output_stream.hpp"

using quillora::bench::Tone;

int main() {
    try {
        quillora::PipeWireDeviceSystem devices;
        quillora::PipeWireOutputStream stream;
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
        const auto xruns = stream.xrunCounts();
        std::fprintf(
            stderr,
            "node latency asked %s; last quantum %u frames; xruns %llu (late %llu, missed %llu, no buffer %llu)\n",
            stream.nodeLatency().c_str(), stream.lastQuantum(), static_cast<unsigned long long>(stream.underflows()),
            static_cast<unsigned long long>(xruns.late), static_cast<unsigned long long>(xruns.missed),
            static_cast<unsigned long long>(xruns.noBuffer));
        stream.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", quillora::describeError(error).c_str());
        return 1;
    }
    return 0;
}
