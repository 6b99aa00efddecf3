// A software MIDI source for the tests: a PipeWire filter node with one MIDI output port that sends
// given bytes at chosen graph frames.
//
//   pipewire_midi_source NODE_NAME WAIT_MS HOLD_MS [D:HEX ...]
//
// Joins the graph, waits WAIT_MS (for the host to link it), then sends each HEX (bytes, one control
// each) D frames after the start of the first graph cycle that runs after the wait, and leaves the
// graph HOLD_MS after the wait. Standard output: "ready" once the node is in the graph, then
// "sent FRAME HEX NANOSECONDS" for each control sent, FRAME being its graph frame (the cycle's
// position plus its offset) and NANOSECONDS its moment on CLOCK_MONOTONIC (the cycle's start plus the
// offset at the graph's rate).
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pending {
    uint64_t delay = 0;
    std::vector<uint8_t> bytes;
    std::string hex;
};

struct Source {
    pw_thread_loop* loop = nullptr;
    pw_filter* filter = nullptr;
    void* port = nullptr;
    std::mutex lock;
    // The play waiting for its first cycle (sorted by delay, made off the graph's thread), and the
    // one playing: its base frame and the next event to send. The process callback only swaps and
    // walks them: a long callback makes this node too slow for the graph, an xrun of every node
    // after it.
    std::vector<Pending> waiting;
    bool playWaiting = false;
    std::vector<Pending> playing;
    uint64_t base = 0;
    size_t next = 0;
    std::vector<std::string> sentLines;
};

void onProcess(void* data, spa_io_position* position) {
    auto* source = static_cast<Source*>(data);
    pw_buffer* buffer = pw_filter_dequeue_buffer(source->port);
    if (buffer == nullptr) return;
    spa_data& d = buffer->buffer->datas[0];
    if (d.data == nullptr) {
        pw_filter_queue_buffer(source->port, buffer);
        return;
    }
    const uint64_t start = position->clock.position;
    const uint64_t frames = position->clock.duration;
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, d.data, d.maxsize);
    spa_pod_frame frame;
    spa_pod_builder_push_sequence(&builder, &frame, 0);
    {
        std::lock_guard guard(source->lock);
        if (source->playWaiting) {
            source->playing.swap(source->waiting);
            source->playWaiting = false;
            source->base = start;
            source->next = 0;
        }
        for (; source->next < source->playing.size(); ++source->next) {
            const Pending& event = source->playing[source->next];
            const uint64_t due = source->base + event.delay;
            if (due >= start + frames) break;
            const uint64_t at = due < start ? start : due;
            spa_pod_builder_control(&builder, static_cast<uint32_t>(at - start), SPA_CONTROL_Midi);
            spa_pod_builder_bytes(&builder, event.bytes.data(), static_cast<uint32_t>(event.bytes.size()));
            const uint64_t rate = position->clock.rate.denom != 0 ? position->clock.rate.denom : 48000;
            const uint64_t moment = position->clock.nsec + (at - start) * 1000000000ull / rate;
            source->sentLines.push_back("sent " + std::to_string(at) + " " + event.hex + " " + std::to_string(moment));
        }
    }
    spa_pod_builder_pop(&builder, &frame);
    d.chunk->offset = 0;
    d.chunk->size = builder.state.offset;
    d.chunk->stride = 1;
    pw_filter_queue_buffer(source->port, buffer);
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: pipewire_midi_source NODE_NAME WAIT_MS HOLD_MS [D:HEX ...]\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Source source;
    source.loop = pw_thread_loop_new("midi-source", nullptr);
    pw_thread_loop_lock(source.loop);
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = onProcess;
        return e;
    }();
    source.filter =
        pw_filter_new_simple(pw_thread_loop_get_loop(source.loop), argv[1],
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Playback",
                                               PW_KEY_NODE_NAME, argv[1], PW_KEY_NODE_DESCRIPTION, argv[1], nullptr),
                             &events, &source);
    source.port = pw_filter_add_port(
        source.filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME, "out", nullptr), nullptr, 0);
    if (source.filter == nullptr || source.port == nullptr ||
        pw_filter_connect(source.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        std::fprintf(stderr, "pipewire_midi_source: cannot connect\n");
        return 1;
    }
    pw_thread_loop_start(source.loop);
    pw_thread_loop_unlock(source.loop);
    // In the graph once it has a node id.
    for (int i = 0; i < 500; ++i) {
        pw_thread_loop_lock(source.loop);
        const uint32_t id = pw_filter_get_node_id(source.filter);
        pw_thread_loop_unlock(source.loop);
        if (id != SPA_ID_INVALID) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread printer([&] {
        while (!done.load()) {
            std::vector<std::string> lines;
            {
                std::lock_guard guard(source.lock);
                lines.swap(source.sentLines);
            }
            for (const auto& line : lines) std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
    std::vector<Pending> play;
    for (int i = 4; i < argc; ++i) {
        const std::string word = argv[i];
        const size_t colon = word.find(':');
        if (colon == std::string::npos) continue;
        play.push_back({std::stoull(word.substr(0, colon)), fromHex(word.substr(colon + 1)), word.substr(colon + 1)});
    }
    std::stable_sort(play.begin(), play.end(), [](const auto& a, const auto& b) { return a.delay < b.delay; });
    {
        std::lock_guard guard(source.lock);
        source.waiting.swap(play);
        source.playWaiting = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[3])));
    done.store(true);
    printer.join();
    pw_thread_loop_lock(source.loop);
    pw_filter_destroy(source.filter);
    pw_thread_loop_unlock(source.loop);
    pw_thread_loop_stop(source.loop);
    pw_thread_loop_destroy(source.loop);
    pw_deinit();
    return 0;
}
