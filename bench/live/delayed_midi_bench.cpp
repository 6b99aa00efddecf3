// Delayed MIDI timing: requested against measured delivery over 100 notes, in process. The delivery
// time is when the instrument's MIDI entry receives the message (the host stamps every message for
// the next render cycle, so the sound starts at the next block after it).
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/midi_scheduling.hpp"
#include "live/live_piano_host.hpp"
#include "null_audio_output.hpp"
#include "live_test_support.hpp"

using namespace quillora;
using Clock = std::chrono::steady_clock;

int main() {
    // The sending thread runs at a real-time priority too (when allowed), so that a busy machine does
    // not put a pause between the time taken here and the host's own.
    sched_param parameters{};
    parameters.sched_priority = 20;
    const bool realtime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &parameters) == 0;
    auto devices = std::make_shared<NullAudioDeviceSystem>();
    auto stream = std::make_shared<NullAudioOutputStream>(48000, 256);
    testing::ProbeInstrument* instrument = nullptr;
    LiveHostServices services;
    services.instantiate = [&](const SupportedPlugin&) {
        auto probe = std::make_unique<testing::ProbeInstrument>();
        instrument = probe.get();
        return probe;
    };
    services.loadState = [](const std::optional<std::string>&, Instrument&) {};
    services.writeState = [](const std::optional<PlistDictionary>&, const std::string&) {};
    services.diagnosticLine = [](std::string_view) {};
    services.devices = devices;
    services.stream = stream;
    auto host = LivePianoHost::create(*SupportedPlugin::fromId("pianoteq"), std::nullopt, std::nullopt, 70, services);

    constexpr int notes = 100;
    std::vector<double> errorsMs;
    double sendMs = 0;
    const uint8_t noteOn[3] = {0x90, 60, 100};
    for (int i = 0; i < notes; ++i) {
        const uint32_t delayFrames = 480 + static_cast<uint32_t>(i % 10) * 960;  // 10 ms ... 190 ms
        const size_t before = instrument->messages().size();
        const auto sent = Clock::now();
        host->send(noteOn, delayFrames);
        sendMs = std::max(sendMs, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        while (instrument->messages().size() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto arrival = instrument->messages().back().arrival;
        const auto requested = sent + std::chrono::nanoseconds(delayNanoseconds(delayFrames, host->sampleRate()));
        errorsMs.push_back(std::chrono::duration<double, std::milli>(arrival - requested).count());
    }
    host->shutdown();
    std::sort(errorsMs.begin(), errorsMs.end());
    const double spread = errorsMs.back() - errorsMs.front();
    std::printf(
        "delayed MIDI, %d notes (delays 10-190 ms): delivery minus requested time median %.3f ms, p90 %.3f ms, "
        "min %.3f ms, max %.3f ms, spread %.3f ms (target < 2 ms); longest send call %.3f ms; sender %s\n",
        notes, errorsMs[notes / 2], errorsMs[notes * 9 / 10], errorsMs.front(), errorsMs.back(), spread, sendMs,
        realtime ? "at real-time priority" : "at normal priority");
    return 0;
}
