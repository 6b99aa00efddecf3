// Host overhead: a three-minute piano piece rendered by the command line through the MDA Piano,
// against the same events driven through the bare plug-in in a minimal loop of our own.
// Prints the wall times, their ratio, the realtime factor and the start-up time.
#include <lilv/lilv.h>
#include <sndfile.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "offline/read_midi_file.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Highest absolute sample of either channel over the runs without a WAV file. renderBare raises it
// and nothing resets it between runs; main prints it to show that the bare loop rendered sound and
// not silence.
float barePeak = 0;
constexpr double rate = 48000;
constexpr uint32_t block = 4096;
const char* const pianoUri = "http://drobilla.net/plugins/mda/Piano";

std::map<std::string, LV2_URID> uris;
// A new number is the map's size before the insertion plus one: the first URI gets 1, the second
// 2. Zero is never given out, as LV2 reserves it for a failed mapping. try_emplace leaves a known
// URI with the number it has.
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) {
    auto [it, inserted] = uris.try_emplace(uri, static_cast<LV2_URID>(uris.size() + 1));
    return it->second;
}

/// Renders the events through the bare plug-in; returns wall seconds.
/// Renders the events through the bare plug-in, optionally writing a 24-bit WAV as the host does;
/// returns wall seconds.
double renderBare(const std::vector<quillora::TimedMidiEvent>& events, double seconds, const char* wavPath) {
    // Loading the world, instantiating and connecting the ports all happen before the clock
    // starts, so the wall time covers the block loop and the WAV file, not the plug-in's start-up.
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, pianoUri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    if (plugin == nullptr) {
        std::fprintf(stderr, "MDA Piano not installed\n");
        std::exit(1);
    }
    // The plug-in may keep these pointers for its whole life, so map and mapFeature must stay in
    // scope until lilv_instance_free.
    LV2_URID_Map map{nullptr, mapUri};
    LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature* features[] = {&mapFeature, nullptr};
    LilvInstance* instance = lilv_plugin_instantiate(plugin, rate, features);

    // left and right hold one block each, controls one slot per port. The plug-in keeps raw
    // pointers into them once connected, so none may be resized while the instance lives.
    std::vector<float> left(block), right(block), controls(lilv_plugin_get_num_ports(plugin), 0.0f);
    std::vector<float> mins(controls.size()), maxs(controls.size()), defaults(controls.size());
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
    alignas(8) uint8_t atomBuffer[65536];
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map);
    const LV2_URID midiEvent = mapUri(nullptr, LV2_MIDI__MidiEvent);
    LilvNode* audioClass = lilv_new_uri(world, LILV_URI_AUDIO_PORT);
    LilvNode* outputClass = lilv_new_uri(world, LILV_URI_OUTPUT_PORT);
    LilvNode* atomClass = lilv_new_uri(world, LV2_ATOM__AtomPort);
    int audioOutputs = 0;
    // Every port needs a buffer before the first run. The first audio output goes to left, a later
    // one to right; atom ports get the event buffer; the rest get their slot in controls, set to
    // the port's default, or to 0 where lilv reports NaN.
    for (uint32_t i = 0; i < controls.size(); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (lilv_port_is_a(plugin, port, audioClass) && lilv_port_is_a(plugin, port, outputClass)) {
            lilv_instance_connect_port(instance, i, audioOutputs++ == 0 ? left.data() : right.data());
        } else if (lilv_port_is_a(plugin, port, atomClass)) {
            lilv_instance_connect_port(instance, i, atomBuffer);
        } else {
            controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
            lilv_instance_connect_port(instance, i, &controls[i]);
        }
    }
    lilv_instance_activate(instance);

    SNDFILE* wav = nullptr;
    std::vector<float> interleaved(2 * block);
    const auto start = Clock::now();
    // Opening, writing and closing the file all count in the time, as they do in the host's
    // whole-process time.
    if (wavPath != nullptr) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        wav = sf_open(wavPath, SFM_WRITE, &info);
        sf_command(wav, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    const auto total = static_cast<int64_t>(seconds * rate);
    // Carries on from block to block, so each event is sent once; this relies on the events being
    // in time order.
    size_t next = 0;
    for (int64_t done = 0; done < total;) {
        // The last block takes what is left: one second is 48000 frames, 11 blocks of 4096 and one
        // of 2944.
        const auto frames = static_cast<uint32_t>(std::min<int64_t>(block, total - done));
        lv2_atom_forge_set_buffer(&forge, atomBuffer, sizeof atomBuffer);
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
        const double end = static_cast<double>(done + frames) / rate;
        for (; next < events.size() && events[next].seconds < end; ++next) {
            // Offset within the block: an event at 0.1 s is frame 4800, which in the second block
            // (done = 4096) becomes 704. The clamp keeps a time that rounding puts just outside
            // the block inside it.
            const auto at = static_cast<int64_t>(events[next].seconds * rate) - done;
            lv2_atom_forge_frame_time(&forge, std::clamp<int64_t>(at, 0, frames - 1));
            lv2_atom_forge_atom(&forge, 3, midiEvent);
            lv2_atom_forge_write(&forge, events[next].bytes.data(), 3);
        }
        lv2_atom_forge_pop(&forge, &frame);
        lilv_instance_run(instance, frames);
        if (wav != nullptr) {
            for (uint32_t i = 0; i < frames; ++i) {
                interleaved[2 * i] = left[i];
                interleaved[2 * i + 1] = right[i];
            }
            sf_writef_float(wav, interleaved.data(), frames);
        } else {
            for (uint32_t i = 0; i < frames; ++i) barePeak = std::max({barePeak, std::fabs(left[i]), std::fabs(right[i])});
        }
        done += frames;
    }
    if (wav != nullptr) sf_close(wav);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_node_free(audioClass);
    lilv_node_free(outputClass);
    lilv_node_free(atomClass);
    lilv_node_free(uri);
    // The world goes last, since the plug-in and the nodes were made from it.
    lilv_world_free(world);
    return wall;
}

struct CommandTiming {
    double readySeconds = 0;
    double totalSeconds = 0;
    std::string output;
};

/// Runs the host; returns the time to its first framed line (the ready event) and to its exit.
CommandTiming runHost(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    // The pointers reach into the strings of argv, which must stay unchanged until the spawn; the
    // null entry ends the list.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    CommandTiming timing;
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::exit(1);
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n;
    // read returns 0 only when every write end is closed, which is why the parent closed its own
    // copy above; otherwise the loop would wait for ever after the host exits.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        // The output is empty only before the first chunk, so this time is set once.
        if (timing.output.empty()) timing.readySeconds = std::chrono::duration<double>(Clock::now() - start).count();
        timing.output.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    timing.totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fds[0]);
    return timing;
}

}  // namespace

int main() {
    const std::string host = QUILLORA_HOST_EXECUTABLE;
    const std::string piece = QUILLORA_LONG_PIECE;
    const auto events = quillora::parseMidi(piece);
    // Needs at least one event: back() on an empty list is undefined.
    const double seconds = events.back().seconds + 5;  // the command line's default tail

    const std::string out = "/tmp/quillora-host-overhead-bench.wav";
    double bestBare = 1e9, bestBareWav = 1e9, bestHost = 1e9, bestReady = 1e9, bestLoop = 1e9;
    for (int run = 0; run < 3; ++run) {
        bestBare = std::min(bestBare, renderBare(events, seconds, nullptr));
        bestBareWav = std::min(bestBareWav, renderBare(events, seconds, out.c_str()));
        const auto timing = runHost({host, "render", "--plugin", "pianoteq", "--midi", piece, "--out", out});
        bestHost = std::min(bestHost, timing.totalSeconds);
        bestReady = std::min(bestReady, timing.readySeconds);
        // The search text is 14 characters long, so at + 14 is where the number starts, and stod
        // stops where it ends. Without the field bestLoop keeps its starting 1e9.
        const auto at = timing.output.find("\"wallSeconds\":");
        if (at != std::string::npos) bestLoop = std::min(bestLoop, std::stod(timing.output.substr(at + 14)));
    }
    ::unlink(out.c_str());
    std::printf("piece: %.1f s of audio, %zu events, MDA Piano at %.0f Hz (best of 3)\n", seconds, events.size(), rate);
    std::printf("bare loop peak: %.2f dBFS (the plug-in sounds)\n", 20 * std::log10(barePeak));
    std::printf("bare plug-in loop:             %8.3f s wall\n", bestBare);
    std::printf("bare plug-in loop + WAV file:  %8.3f s wall\n", bestBareWav);
    std::printf("command line, whole process:   %8.3f s wall  (ratio to bare %.3f, to bare + WAV %.3f)\n", bestHost,
                bestHost / bestBare, bestHost / bestBareWav);
    std::printf("command line, block loop only: %8.3f s wall  (ratio to bare %.3f, to bare + WAV %.3f)\n", bestLoop,
                bestLoop / bestBare, bestLoop / bestBareWav);
    // Audio seconds per wall second: 180 s rendered in 2 s prints 90.0x.
    std::printf("realtime factor (command line): %.1fx\n", seconds / bestHost);
    std::printf("start-up, process start to ready event: %.1f ms\n", bestReady * 1000);
    return 0;
}
