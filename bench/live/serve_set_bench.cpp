// `set` under load, on a private PulseAudio daemon with a null sink, the host being
// `serve --plugin pianoteq` (the MDA Piano): notes play for ten seconds (a chord struck every
// 0.25 s), once without and once with 10,000 `set` lines a second (stereo_width, alternating values,
// written in batches of 100 every 10 ms). Prints, for each run, the audio underruns the host reported
// and the host's CPU (share of one core), with the machine's load averages. Then the silent gap of
// `loadPreset`: a held chord with 50 loadPreset commands (Concert Piano and Dark Piano in turn) while it
// sounds, and the same chord without them; the longest run of digital silence in the sink's monitor.
// Last, `set` to sound: the reference piano (`vsl`) gets a delayed note and, in the same write, a set of
// its volume to 0 delayed 4800 frames more; the note must sound on the monitor for exactly 4800 frames.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Sums the number after each "audio underruns: " marker. The 17 is the marker's length, so `atol`
// starts on the digits and stops at the first character after them: reports of 3 and 2 give 5.
// Changing the marker means changing the 17 too. Text without a marker gives 0.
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
    // The clock ends the loop, not a count of ticks. Each deadline is computed from `start`, so a
    // late tick does not push back the next ones: the loop catches up without sleeping. If writes
    // block for long, fewer sets go out, which is why the rate reached is printed.
    while (Clock::now() - start < 10s) {
        std::string lines;
        // 25 ticks of 10 ms make the 0.25 s between chords. The root climbs a semitone each time
        // and wraps after twelve: tick 50 gives root 50 and keys 50, 54, 57 and 62.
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
        // Without sets this writes an empty string on most ticks, so both runs keep the same
        // pacing and differ only in the set lines.
        serve.write(lines);
        ++tick;
        std::this_thread::sleep_until(start + tick * 10ms);
    }
    // Time and CPU are taken before the backlog is drained below, so work the host does after the
    // ten seconds is not counted.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (cpuSeconds(pid) - cpuBefore) / seconds;
    serve.write("{\"id\":1,\"command\":\"parameters\"}\n");  // every line before it has been served
    // Events without an id read as 0 and are skipped. The loop also ends when no event comes, and
    // the figures are then printed all the same.
    for (auto event = serve.nextEvent(30s); event && event->value("id", 0) != 1; event = serve.nextEvent(30s)) {
    }
    std::this_thread::sleep_for(1200ms);  // the host reports underruns once a second
    serve.closeInput();
    // Standard error is read after the host has ended, so its last underrun reports are in the
    // sum.
    serve.wait();
    std::printf(
        "%s: %.1f s of notes, %ld set lines (%.0f a second), underruns reported %ld, host CPU %.1f%% of one "
        "core; %s\n",
        withSets ? "with set lines" : "without set lines", seconds, sets, sets / seconds,
        underruns(serve.standardError()), 100.0 * cpu, loadAverages().c_str());
}

// Samples are interleaved left and right, so frame n is at 2n and 2n + 1, and one side other than
// 0 ends a run. Frames (0,0) (0,0) (0.1,0) (0,0) give 2. A range past the end of the recording is
// cut there, and an empty one gives 0.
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

// When nothing reaches `level`, the result is the number of frames recorded. The caller's range
// from onset to end is then empty and is printed as 0.00 s with no silence.
size_t firstLoud(const std::vector<float>& samples, size_t from, float level) {
    for (size_t frame = from; 2 * frame + 1 < samples.size(); ++frame) {
        if (std::fabs(samples[2 * frame]) >= level || std::fabs(samples[2 * frame + 1]) >= level) return frame;
    }
    return samples.size() / 2;
}

void presetGap(const PrivatePulseServer& server, int loads) {
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq"}, server.clientEnvironment());
    const auto ready = serve.nextEvent(20s);
    if (!ready || (*ready)["event"] != "ready")
        throw std::runtime_error("serve did not start: " + serve.standardError());
    MonitorRecording recording(server, "bench");
    recording.waitForFrames(4800, 10);
    // Marks the recording's position before the first note, so that the search for the onset
    // cannot pick up anything earlier.
    const size_t before = recording.frames();
    // With the sustain pedal down the struck notes keep ringing, so silence in the monitor is not
    // a released key.
    serve.write("{\"command\":\"midi\",\"bytes\":[176,64,127]}\n");
    for (const int key : {48, 60, 64})
        serve.write("{\"command\":\"midi\",\"bytes\":[144," + std::to_string(key) + ",100]}\n");
    std::this_thread::sleep_for(300ms);
    std::vector<double> answered;
    for (int i = 0; i < 50; ++i) {
        // All 50 passes are made whatever `loads` is, so the run with 0 still holds the chord for
        // about a second.
        if (i < loads) {
            const auto start = Clock::now();
            // Ids start at 1 because an event without an id reads as 0 below: an id of 0 would
            // take any such event for the reply.
            serve.write("{\"id\":" + std::to_string(i + 1) + ",\"command\":\"loadPreset\",\"name\":\"" +
                        (i % 2 == 0 ? "Concert Piano" : "Dark Piano") + "\"}\n");
            for (auto event = serve.nextEvent(30s); event && event->value("id", 0) != i + 1;
                 event = serve.nextEvent(30s)) {
            }
            answered.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::this_thread::sleep_for(20ms);
        // A fresh note every tenth pass keeps the sound from decaying towards silence by itself.
        if (i % 10 == 9) {
            serve.write("{\"command\":\"midi\",\"bytes\":[144," + std::to_string(48 + i % 24) + ",100]}\n");
        }
    }
    std::this_thread::sleep_for(300ms);
    // Taken before All Notes Off goes out, so the fading release cannot count as a gap.
    const auto samples = recording.samples();
    serve.write("{\"command\":\"midi\",\"bytes\":[176,123,0]}\n");
    // Skips the quiet stretch between `before` and the attack, which would otherwise count as the
    // longest silence.
    const size_t onset = firstLoud(samples, before, 0.01f);
    const size_t end = samples.size() / 2;
    const size_t silence = longestSilence(samples, onset, end);
    std::this_thread::sleep_for(1200ms);
    serve.closeInput();
    serve.wait();
    std::string timing = "no loadPreset";
    if (!answered.empty()) {
        std::sort(answered.begin(), answered.end());
        char text[128];
        std::snprintf(text, sizeof text, "loadPreset answered in median %.2f ms, max %.2f ms",
                      answered[answered.size() / 2], answered.back());
        timing = text;
    }
    std::printf(
        "held chord with %d loadPreset: the longest digital silence while it sounds %.2f ms (%zu frames over "
        "%.2f s; goal < 10 ms); %s; underruns reported %ld; %s\n",
        loads, silence * 1000.0 / recording.rate(), silence, static_cast<double>(end - onset) / recording.rate(),
        timing.c_str(), underruns(serve.standardError()), loadAverages().c_str());
}

void setToSound(const PrivatePulseServer& server) {
    ServeProcess serve({hostPath, "serve", "--plugin", "vsl"}, server.clientEnvironment());
    const auto ready = serve.nextEvent(60s);
    if (!ready || (*ready)["event"] != "ready")
        throw std::runtime_error("serve did not start: " + serve.standardError());
    // The monitor is recorded at the host's own rate, so a frame counted there matches a frame of
    // `delayFrames`.
    const auto rate = static_cast<uint32_t>(ready->value("sampleRate", 48000.0));
    MonitorRecording recording(server, "bench", rate);
    recording.waitForFrames(4800, 10);
    std::this_thread::sleep_for(3s);  // the samples stream in
    std::vector<long> spans;
    for (int round = 0; round < 5; ++round) {
        // The round before left the volume at 0, so it is raised again and given 200 ms before the
        // next note.
        serve.write("{\"command\":\"set\",\"parameter\":\"urn:quillora:reference-piano#volume\",\"value\":1}\n");
        std::this_thread::sleep_for(200ms);
        const size_t before = recording.frames();
        // The note is due at 9600 and the mute at 14400, hence 4800 frames of sound.
        serve.write(
            "{\"command\":\"midi\",\"bytes\":[144,60,110],\"delayFrames\":9600}\n"
            "{\"command\":\"set\",\"parameter\":\"urn:quillora:reference-piano#volume\",\"value\":0,"
            "\"delayFrames\":14400}\n");
        std::this_thread::sleep_for(1500ms);
        // Sent while the volume is still 0, so the release stays unheard and the key is up before
        // the next round raises the volume.
        serve.write("{\"command\":\"midi\",\"bytes\":[128,60,0]}\n");
        const auto samples = recording.samples();
        long first = -1, last = -1;
        for (size_t frame = before; 2 * frame + 1 < samples.size(); ++frame) {
            if (samples[2 * frame] != 0.0f || samples[2 * frame + 1] != 0.0f) {
                if (first < 0) first = static_cast<long>(frame);
                last = static_cast<long>(frame);
            }
        }
        // Both ends count: first 1000 and last 5799 give 4800. Zero frames in between are
        // included, and -1 means that the note was never heard.
        spans.push_back(first < 0 ? -1 : last - first + 1);
        std::this_thread::sleep_for(300ms);
    }
    serve.closeInput();
    serve.wait();
    std::string text;
    for (const long span : spans) text += (text.empty() ? "" : ", ") + std::to_string(span);
    std::printf(
        "delayed set of the reference piano's volume 4800 frames after a delayed note: the note sounded "
        "%s frames on the monitor at %u Hz (target 4800, within one frame); %s\n",
        text.c_str(), rate, loadAverages().c_str());
}

}  // namespace

// The measurements run one after another, each with a host of its own on the shared daemon, so no
// settings carry over and no two hosts compete. An exception skips the rest and returns 1; a
// missed target is only printed and does not change the exit status.
int main() {
    PrivatePulseServer server({PulseSinkSpec{"bench", "Bench Output"}}, "bench");
    try {
        run(server, false);
        run(server, true);
        presetGap(server, 50);
        presetGap(server, 0);
        setToSound(server);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "serve_set_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
