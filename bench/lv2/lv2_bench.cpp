// Prints the instantiation time of the pianoteq entry (the MDA Piano), the cost of a registry
// query, and the MIDI queue's cost per message with one and with several producers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/midi_event_queue.hpp"
#include "platform/lv2/lv2_host.hpp"

namespace {

using namespace quillora;
using Clock = std::chrono::steady_clock;

volatile uint64_t sink;  // keeps the measured loops from being optimised away

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's run order alone. The values must not be
// empty. With an even count it picks the upper of the two middle values: for 20 runs, index 10.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void benchInstantiation() {
    const SupportedPlugin pianoteq = *SupportedPlugin::fromId("pianoteq");
    const Lv2SearchPath searchPath = Lv2SearchPath::standard();
    constexpr int runs = 20;
    std::vector<double> instantiation, ready, registry;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        auto piano = instantiate(pianoteq, searchPath);
        instantiation.push_back(millisecondsSince(start));
        piano->allocateRenderResources(48000, maximumRenderFrames);
        // Measured from the same start as the instantiation figure, so it covers both steps, not
        // the allocation alone.
        ready.push_back(millisecondsSince(start));

        // The clock restarts here while the piano is still alive; its destruction at the end of
        // the iteration falls outside all three figures.
        start = Clock::now();
        const auto list = installedPlugins(searchPath);
        registry.push_back(millisecondsSince(start));
    }
    std::printf("instantiate(pianoteq), MDA Piano: median %.2f ms, max %.2f ms (target < 50 ms)\n",
                median(instantiation), *std::max_element(instantiation.begin(), instantiation.end()));
    std::printf("instantiate + allocateRenderResources(48000, 4096): median %.2f ms\n", median(ready));
    std::printf("installedPlugins(): median %.2f ms\n", median(registry));
}

void benchQueueSingleThread() {
    constexpr int messages = 1 << 20;
    MidiEventQueue queue(1024);
    const uint8_t bytes[3] = {0x90, 60, 100};
    QueuedMidiMessage popped;
    uint64_t checksum = 0;
    const auto start = Clock::now();
    // Each batch of 256 is drained before the next is pushed, so the backlog stays at a quarter of
    // the 1024 given to the queue. The message count is a multiple of 256 (4096 batches), which
    // keeps the divisor below exact.
    for (int i = 0; i < messages; i += 256) {
        for (int j = 0; j < 256; ++j) queue.push(eventSampleTimeImmediate + j, 0, 3, bytes);
        while (queue.pop(popped)) checksum += static_cast<uint64_t>(popped.sampleTime);
    }
    // Milliseconds to nanoseconds, then per message: 52.4288 ms over 1,048,576 messages gives 50
    // ns.
    const double nanoseconds = millisecondsSince(start) * 1e6 / messages;
    sink = checksum;
    std::printf("MIDI queue, push + pop per message, one thread: %.1f ns (target < 100 ns)\n", nanoseconds);
}

// Producers on other threads push while this thread drains, as the render thread does.
void benchQueueContended(int producers) {
    constexpr int perProducer = 1 << 18;
    MidiEventQueue queue(1024);
    std::atomic<int> finished{0};
    std::atomic<int64_t> pushNanoseconds{0};
    uint64_t received = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            const uint8_t bytes[3] = {0x90, 60, 100};
            const auto start = Clock::now();
            for (int i = 0; i < perProducer; ++i) {
                queue.push(eventSampleTimeImmediate + i, 0, 3, bytes);  // full: dropped and counted
            }
            // Adds up each producer's own elapsed time, so the printed figure is the mean time a
            // push takes its caller, not the wall time divided by all pushes.
            pushNanoseconds.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            finished.fetch_add(1);
        });
    }
    QueuedMidiMessage popped;
    for (;;) {
        // Read before draining: once every producer has counted itself finished, its pushes are
        // over, so the drain that follows gets whatever is left. Checking after the drain could
        // miss messages pushed in between.
        const bool done = finished.load() == producers;
        while (queue.pop(popped)) ++received;
        if (done) break;
    }
    for (auto& thread : threads) thread.join();
    // The divisor counts dropped pushes too, as they are timed as well: two producers make 524,288
    // attempts.
    std::printf("MIDI queue, %d producer thread(s) + 1 consumer: %.1f ns per push, %llu delivered, %llu dropped\n",
                producers, static_cast<double>(pushNanoseconds.load()) / (producers * perProducer),
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(queue.dropped()));
}

}  // namespace

// Exit status is 0 even when a printed target is missed.
int main() {
    benchInstantiation();
    benchQueueSingleThread();
    benchQueueContended(1);
    benchQueueContended(2);
    return 0;
}
