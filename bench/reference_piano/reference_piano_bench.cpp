// Prints how long the reference piano takes to load every zone, and how fast it renders once loaded.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "hosted_piano.hpp"
#include "instruments/reference_piano/zone_layout.hpp"

namespace {

using namespace quillora::refpiano;
using namespace quillora::refpiano::testing;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

/// CPU time of the calling thread: steadier than wall time on a busy machine.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double wall, cpu;
};

/// Seconds from instantiation to every zone loaded; the speed limit 0 keeps the default.
double loadAllSeconds(float zonesPerSecond) {
    const auto start = Clock::now();
    HostedPiano piano;
    if (zonesPerSecond > 0) piano.restore({{propertyUri("loadZonesPerSecond"), zonesPerSecond}});
    piano.activate();
    if (!piano.waitForLoadedZones(zoneCount, std::chrono::seconds(120))) return -1;
    return seconds(Clock::now() - start);
}

struct Note {
    double on, off;
    int key, velocity;
};

/// A minute of broken chords in the middle of the keyboard: a new note every 1/8 s, each held 2 s,
/// so that 16 keys are always down (plus the releases of the notes just let go).
std::vector<Note> piece(double length) {
    static constexpr int chord[] = {0, 4, 7, 12, 16, 19, 24, 28};
    static constexpr int roots[] = {36, 41, 43, 38, 45, 40, 43, 36};
    std::vector<Note> notes;
    int step = 0;
    for (double t = 0; t + 2.0 <= length; t += 0.125, ++step) {
        const int root = roots[(step / 16) % 8];
        const int key = root + chord[step % 8] + 12 * ((step / 8) % 2);
        notes.push_back({t, t + 2.0, key, 50 + (step * 37) % 70});
    }
    return notes;
}

/// Time to render `length` seconds of the piece in blocks of `block` frames.
Timing renderSeconds(HostedPiano& piano, const std::vector<Note>& notes, double length, uint32_t block) {
    struct Event {
        double time;
        bool on;
        int key, velocity;
    };
    std::vector<Event> events;
    for (const Note& n : notes) {
        events.push_back({n.on, true, n.key, n.velocity});
        events.push_back({n.off, false, n.key, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    piano.reset();
    const double rate = piano.sampleRate();
    const auto total = static_cast<int64_t>(length * rate);
    size_t next = 0;
    const auto start = Clock::now();
    const double startCpu = threadCpuSeconds();
    for (int64_t done = 0; done < total; done += block) {
        const auto frames = static_cast<uint32_t>(std::min<int64_t>(block, total - done));
        while (next < events.size() && static_cast<int64_t>(events[next].time * rate) < done + frames) {
            const Event& e = events[next++];
            const auto offset = static_cast<uint32_t>(std::max<int64_t>(0, static_cast<int64_t>(e.time * rate) - done));
            if (e.on) {
                piano.noteOn(e.key, e.velocity, offset);
            } else {
                piano.noteOff(e.key, offset);
            }
        }
        piano.render(frames);
    }
    return {seconds(Clock::now() - start), threadCpuSeconds() - startCpu};
}

}  // namespace

int main() {
    std::printf("reference piano: %d zones (%d key ranges x %d velocity layers)\n", zoneCount, keyRangeCount,
                velocityLayerCount);
    std::printf("load all zones, default speed limit (100 zones/s): %.3f s\n", loadAllSeconds(0));
    std::printf("load all zones, unlimited speed:                  %.3f s\n", loadAllSeconds(1e6f));

    HostedPiano piano;
    piano.restore({{propertyUri("loadZonesPerSecond"), 1e6f}});
    piano.activate();
    if (!piano.waitForLoadedZones(zoneCount, std::chrono::seconds(120))) {
        std::printf("loading did not complete\n");
        return 1;
    }
    const double length = 60.0;
    const auto notes = piece(length);
    for (uint32_t block : {4096u, 512u}) {
        const Timing t = renderSeconds(piano, notes, length, block);
        std::printf(
            "render %.0f s piece, 16 keys held, %u-frame blocks: %.3f s wall (%.0fx realtime), %.3f s cpu "
            "(%.0fx realtime)\n",
            length, block, t.wall, length / t.wall, t.cpu, length / t.cpu);
    }
    return 0;
}
