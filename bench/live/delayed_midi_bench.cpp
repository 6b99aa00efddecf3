// Delayed MIDI on the output's frame clock, in process: 100 notes sent one after another with delays
// of 10 to 190 ms on a null output that plays 256-frame blocks in real time. Each note lands on an
// output frame (the frames rendered before its block plus its offset in it); the frame minus its
// delay is where the host put the moment the note was sent. Over the notes that is a straight line
// in the send time (the output's rate); the spread of the notes around it is the timing error a
// listener would hear, whatever the block boundaries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "live/live_piano_host.hpp"
#include "live_test_support.hpp"
#include "null_audio_output.hpp"

using namespace quillora;
using Clock = std::chrono::steady_clock;

int main() {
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
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the frame clock settles

    constexpr int notes = 100;
    std::vector<double> sendSeconds, framesMinusDelay;
    const uint8_t noteOn[3] = {0x90, 60, 100};
    const auto origin = Clock::now();
    for (int i = 0; i < notes; ++i) {
        const uint32_t delayFrames = 480 + static_cast<uint32_t>(i % 10) * 960;  // 10 ms ... 190 ms
        const size_t before = instrument->messages().size();
        const auto sent = Clock::now();
        host->send(noteOn, delayFrames, sent);
        while (instrument->messages().size() == before) std::this_thread::sleep_for(std::chrono::microseconds(500));
        sendSeconds.push_back(std::chrono::duration<double>(sent - origin).count());
        framesMinusDelay.push_back(static_cast<double>(instrument->messages().back().frame() - delayFrames));
        // Off the block grid: the next send falls somewhere else within a block.
        std::this_thread::sleep_for(std::chrono::microseconds(1700 + 300 * (i % 7)));
    }
    const uint64_t clockRestarts = host->mixer().clockRestarts();
    host->shutdown();

    // Least squares: frame = a + b t.
    double meanT = 0, meanF = 0;
    for (int i = 0; i < notes; ++i) {
        meanT += sendSeconds[i] / notes;
        meanF += framesMinusDelay[i] / notes;
    }
    double covariance = 0, variance = 0;
    for (int i = 0; i < notes; ++i) {
        covariance += (sendSeconds[i] - meanT) * (framesMinusDelay[i] - meanF);
        variance += (sendSeconds[i] - meanT) * (sendSeconds[i] - meanT);
    }
    const double slope = covariance / variance;
    std::vector<double> residualMs;
    for (int i = 0; i < notes; ++i) {
        const double fitted = meanF + slope * (sendSeconds[i] - meanT);
        residualMs.push_back((framesMinusDelay[i] - fitted) * 1000.0 / 48000.0);
    }
    std::sort(residualMs.begin(), residualMs.end());
    std::ifstream loadFile("/proc/loadavg");
    double load = 0;
    loadFile >> load;
    std::printf(
        "delayed MIDI on the frame clock, %d notes (delays 10-190 ms, null output of 256-frame blocks): landing frame "
        "against send time fits %.1f frames/s (%.0f ppm off 48000); notes around the fit min %.3f ms, max %.3f ms, "
        "spread %.3f ms (a block is 5.333 ms; target < 0.5 ms); frame clock lines %llu; load average %.2f\n",
        notes, slope, (slope / 48000 - 1) * 1e6, residualMs.front(), residualMs.back(),
        residualMs.back() - residualMs.front(), static_cast<unsigned long long>(clockRestarts), load);
    return 0;
}
