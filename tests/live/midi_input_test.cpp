// serve --midi-input on a private PipeWire stack: a software MIDI source of our own (and pw-midiplay)
// linked to the host's node, what reaches the instrument and when, what the parent is told, sources
// that come and go, and the refusal on PulseAudio.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "note_onsets.hpp"
#include "pipewire_server.hpp"
#include "pulse_server.hpp"
#include "sanitized_build.hpp"
#include "serve_process.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::onsets;
using namespace std::chrono_literals;
using testing::ServeProcess;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
const std::string sourcePath = QUILLORA_MIDI_SOURCE;
constexpr bool sanitized = testing::sanitizedBuild;

/// One control the test source sent: its graph frame and its bytes in hex.
struct Sent {
    int64_t frame = 0;
    std::string hex;
};

std::string hexOf(const json& bytes) {
    std::string hex;
    char buffer[4];
    for (const auto& byte : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X", byte.get<int>());
        hex += buffer;
    }
    return hex;
}

class MidiInput : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<testing::PrivatePipeWireServer>(
            std::vector<testing::PulseSinkSpec>{{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}},
            "builtin_out");
    }

    std::unique_ptr<ServeProcess> serve(std::vector<std::string> extra) {
        std::vector<std::string> argv = {hostPath, "serve", "--plugin", "pianoteq"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto process = std::make_unique<ServeProcess>(argv, server->clientEnvironment());
        const auto ready = process->nextEvent(30s);
        EXPECT_TRUE(ready && ready->value("event", "") == "ready") << process->standardError();
        return process;
    }

    /// Runs the test source `name`: it joins the graph, waits `waitMs` to be linked, sends `events`
    /// ("D:HEX", D frames after its first cycle after the wait) and leaves `holdMs` later. Returns what
    /// it sent.
    std::vector<Sent> runSource(const std::string& name, int waitMs, int holdMs,
                                const std::vector<std::string>& events) {
        const fs::path output = fs::temp_directory_path() / ("quillora-midi-source-" + std::to_string(::getpid()) +
                                                             "-" + std::to_string(runs++) + ".txt");
        std::vector<std::string> argv = {sourcePath, name, std::to_string(waitMs), std::to_string(holdMs)};
        argv.insert(argv.end(), events.begin(), events.end());
        {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const pid_t pid = testing::spawnProcess(argv, server->clientEnvironment(), fd, -1);
            ::close(fd);
            EXPECT_EQ(testing::waitForExit(pid), 0);
        }
        std::vector<Sent> sent;
        std::ifstream lines(output);
        std::string word;
        while (lines >> word) {
            if (word != "sent") continue;
            Sent one;
            lines >> one.frame >> one.hex;
            sent.push_back(one);
        }
        fs::remove(output);
        return sent;
    }

    /// The midiIn events (with bytes) that arrive within `within`, until `count` of them.
    static std::vector<json> midiInEvents(ServeProcess& process, size_t count, std::chrono::milliseconds within) {
        std::vector<json> events;
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            const auto event = process.nextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now() + 1ms));
            if (!event) break;
            if (event->value("event", "") == "midiIn") events.push_back(*event);
        }
        return events;
    }

    static bool waitForStandardError(ServeProcess& process, const std::string& text, size_t count = 1) {
        for (int i = 0; i < 1000; ++i) {
            const std::string errors = process.standardError();
            size_t found = 0;
            for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) ++found;
            if (found >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
        return found;
    }

    testing::ToolResult pwLink(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {"pw-link"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::runTool(argv, server->clientEnvironment());
    }

    std::unique_ptr<testing::PrivatePipeWireServer> server;
    int runs = 0;
};

TEST_F(MidiInput, NotesPlayAtAConstantOffsetFromTheirSendFramesAndTheParentIsToldEachOne) {
    auto recording = server->record("builtin_out");
    auto host = serve({"--midi-input", "keys"});
    host->write("{\"id\":1,\"command\":\"watchMidiInput\",\"on\":true}\n");
    // Ten notes at random frames, 0.6 s or more apart, each released 0.1 s later; between them clock,
    // active sensing, start/stop and system exclusive, which no instrument gets.
    std::mt19937 random(27);
    std::vector<std::string> events;
    std::vector<int64_t> noteOnDelays;
    int64_t at = 0;
    for (int i = 0; i < 10; ++i) {
        at += 28800 + static_cast<int64_t>(random() % 4800);
        noteOnDelays.push_back(at);
        events.push_back(std::to_string(at) + ":903C64");
        events.push_back(std::to_string(at + 1) + ":F8");
        events.push_back(std::to_string(at + 2400) + ":FE");
        events.push_back(std::to_string(at + 3000) + ":F07E7F0901F7");
        events.push_back(std::to_string(at + 3100) + ":FAFC");
        events.push_back(std::to_string(at + 4800) + ":803C40");
    }
    const auto sent = runSource("keys", 500, static_cast<int>(at / 48 + 500), events);
    ASSERT_EQ(sent.size(), events.size());
    std::vector<Sent> channel;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(channel),
                 [](const Sent& s) { return s.hex.rfind("90", 0) == 0 || s.hex.rfind("80", 0) == 0; });

    const auto told = midiInEvents(*host, channel.size() + 1, 5s);
    ASSERT_EQ(told.size(), channel.size()) << "only channel messages are delivered and told";
    const int64_t offset = told[0]["frame"].get<int64_t>() - channel[0].frame;
    for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(hexOf(told[i]["bytes"]), channel[i].hex) << i;
        // Sample-accurate: every message plays at the same distance from the frame it was sent at.
        EXPECT_EQ(told[i]["frame"].get<int64_t>() - channel[i].frame, offset) << i;
        if (i > 0) {
            const int64_t frames = told[i]["frame"].get<int64_t>() - told[i - 1]["frame"].get<int64_t>();
            const int64_t nanoseconds =
                told[i]["monotonicNs"].get<int64_t>() - told[i - 1]["monotonicNs"].get<int64_t>();
            EXPECT_NEAR(static_cast<double>(nanoseconds), static_cast<double>(frames) * 1e9 / 48000, 2e6)
                << "the moment follows the frame, " << i;
        }
    }
    const std::string errors = host->standardError();
    EXPECT_EQ(occurrences(errors, "MIDI input source linked: keys:out\n"), 1u) << errors;
    EXPECT_EQ(occurrences(errors, "MIDI input source went away: keys:out\n"), 1u) << errors;

    // Heard on the sink's monitor: each onset at the same distance from its send frame. A graph cycle
    // the busy machine misses moves the recording against the graph's frames by a whole quantum
    // (128 frames at the host's node latency), so the distance is compared within the cycle, and most
    // notes must keep it exactly.
    std::this_thread::sleep_for(500ms);
    recording->stop();
    const auto samples = recording->samples();
    const auto heard = onsets(samples, 0.1f, 4800);
    ASSERT_EQ(heard.size(), noteOnDelays.size());
    constexpr int64_t quantum = 128;
    const int64_t first = heard[0] - channel[0].frame;
    int64_t low = 0;
    int64_t high = 0;
    size_t unmoved = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        const int64_t distance = heard[i] - channel[2 * i].frame - first;
        int64_t withinCycle = ((distance % quantum) + quantum) % quantum;
        if (withinCycle > quantum / 2) withinCycle -= quantum;
        low = std::min(low, withinCycle);
        high = std::max(high, withinCycle);
        if (std::abs(distance) <= 4) ++unmoved;
    }
    EXPECT_LE(high - low, 4) << "the spread of onset minus send frame within the cycle, in frames";
    EXPECT_GE(unmoved, heard.size() - 2) << "notes at the same distance, whole cycles aside";
    host->write("{\"id\":2,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(MidiInput, FollowsSourcesThatComeGoAndComeBack) {
    // A port name, a node name, and `all` (which also picks up a source that was not there before).
    for (const std::string source : {"keys:out", "keys", "all"}) {
        SCOPED_TRACE(source);
        auto host = serve({"--midi-input", source});
        host->write("{\"id\":1,\"command\":\"watchMidiInput\",\"on\":true}\n");
        for (int round = 1; round <= 2; ++round) {
            const auto sent = runSource("keys", 400, 200, {"0:903C64", "10:803C00"});
            ASSERT_EQ(sent.size(), 2u);
            const auto told = midiInEvents(*host, 2, 5s);
            ASSERT_EQ(told.size(), 2u) << host->standardError();
            EXPECT_EQ(hexOf(told[0]["bytes"]), "903C64");
            EXPECT_EQ(told[1]["frame"].get<int64_t>() - told[0]["frame"].get<int64_t>(), 10);
            ASSERT_TRUE(waitForStandardError(*host, "MIDI input source went away: keys:out\n", round));
            EXPECT_EQ(occurrences(host->standardError(), "MIDI input source linked: keys:out\n"), size_t(round));
        }
        // Another source that matches only `all`.
        const auto other = runSource("pads", 400, 200, {"0:99247F"});
        const auto told = midiInEvents(*host, 1, source == "all" ? 5s : 1s);
        EXPECT_EQ(told.size(), source == "all" ? 1u : 0u);
        host->write("{\"id\":2,\"command\":\"shutdown\"}\n");
        EXPECT_EQ(host->wait(), 0);
    }
}

TEST_F(MidiInput, MidiInputCommandChangesAndRemovesTheSource) {
    auto host = serve({"--midi-input", "nothing-by-this-name"});
    host->write("{\"id\":1,\"command\":\"watchMidiInput\",\"on\":true}\n");
    runSource("keys", 300, 100, {"0:903C64"});
    EXPECT_TRUE(midiInEvents(*host, 1, 500ms).empty()) << "a name that is not there links nothing";
    host->write("{\"id\":2,\"command\":\"midiInput\",\"source\":\"keys\"}\n");
    host->write("{\"id\":3,\"command\":\"midiInput\"}\n");
    host->write("{\"id\":4,\"command\":\"midiInput\",\"source\":\"keys\"}\n");
    for (int id = 2; id <= 4; ++id) {
        const auto reply = host->nextEvent();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, json({{"id", id}, {"ok", true}}));
    }
    runSource("keys", 300, 100, {"0:903D64"});
    auto told = midiInEvents(*host, 1, 5s);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(hexOf(told[0]["bytes"]), "903D64");
    host->write("{\"id\":5,\"command\":\"midiInput\",\"source\":null}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 5}, {"ok", true}}));
    runSource("keys", 300, 100, {"0:903E64"});
    EXPECT_TRUE(midiInEvents(*host, 1, 500ms).empty()) << "removed";
    host->write("{\"id\":6,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(MidiInput, TheInputStaysLinkedWhenTheOutputMoves) {
    auto host = serve({"--midi-input", "keys"});
    host->write("{\"id\":1,\"command\":\"watchMidiInput\",\"on\":true}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 1}, {"ok", true}}));
    auto recording = server->record("headphones");
    std::thread source([&] { runSource("keys", 1500, 1000, {"0:903C64"}); });
    std::this_thread::sleep_for(500ms);
    host->write("{\"id\":2,\"command\":\"output\",\"name\":\"Headphones\"}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 2}, {"ok", true}}));
    source.join();
    const auto told = midiInEvents(*host, 1, 3s);
    ASSERT_EQ(told.size(), 1u) << host->standardError();
    EXPECT_GT(recording->peak(0, recording->frames()), 0.01f) << "heard on the new output";
    const std::string errors = host->standardError();
    EXPECT_EQ(occurrences(errors, "MIDI input source linked: keys:out\n"), 1u)
        << "the move is no new appearance: " << errors;
    EXPECT_EQ(occurrences(errors, "unlinked"), 0u) << errors;
    host->write("{\"id\":3,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(MidiInput, AllNotesOffFromTheInputCancelsPendingDelayedMidi) {
    auto recording = server->record("builtin_out");
    auto host = serve({"--midi-input", "keys"});
    // A note due in a second from the parent, then All Notes Off (running status after a controller)
    // from the input long before it: the note never sounds.
    host->write("{\"id\":1,\"command\":\"midi\",\"bytes\":[144,60,110],\"delayFrames\":48000}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 1}, {"ok", true}}));
    runSource("keys", 300, 100, {"0:B04000", "1:7B00"});
    std::this_thread::sleep_for(1500ms);
    const size_t framesBefore = recording->frames();
    ASSERT_GT(framesBefore, 48000u);
    EXPECT_LT(recording->peak(0, framesBefore), 1e-4f) << "the delayed note was cancelled";
    // Delayed MIDI armed after it plays as usual.
    host->write("{\"id\":2,\"command\":\"midi\",\"bytes\":[144,60,110],\"delayFrames\":4800}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 2}, {"ok", true}}));
    std::this_thread::sleep_for(700ms);
    EXPECT_GT(recording->peak(framesBefore, recording->frames()), 0.01f);
    host->write("{\"id\":3,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(MidiInput, MidiInEventsOnlyWhenAskedAndAtMostTwoThousandASecond) {
    auto host = serve({"--midi-input", "keys"});
    runSource("keys", 300, 100, {"0:903C64", "5:803C00"});
    EXPECT_TRUE(midiInEvents(*host, 1, 500ms).empty()) << "a parent that did not ask is told nothing";
    host->write("{\"id\":1,\"command\":\"watchMidiInput\",\"on\":true}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 1}, {"ok", true}}));
    // 3000 messages within a quarter of a second.
    std::vector<std::string> burst;
    for (int i = 0; i < 3000; ++i) burst.push_back(std::to_string(i * 4) + (i % 2 == 0 ? ":903C40" : ":803C40"));
    const auto sent = runSource("keys", 300, 400, burst);
    ASSERT_EQ(sent.size(), 3000u);
    // Every message is told or counted; the count comes once a second has passed since the first
    // told, on the clock of the writing (a slow build may take longer than that to write 2,000).
    std::vector<json> told;
    std::vector<json> leftOut;
    uint64_t counted = 0;
    while (told.size() + counted < 3000) {
        const auto event = host->nextEvent(sanitized ? 2s : 3s);
        if (!event) break;
        if (event->value("event", "") != "midiIn") continue;
        if (event->contains("leftOut")) {
            leftOut.push_back(*event);
            counted += (*event)["leftOut"].get<uint64_t>();
        } else {
            told.push_back(*event);
        }
    }
    // A sanitized host misses graph cycles on a busy machine, and a cycle it misses loses that cycle's
    // input, as it loses its audio.
    if (sanitized) {
        EXPECT_LE(told.size() + counted, 3000u);
    } else {
        EXPECT_EQ(told.size() + counted, 3000u);
    }
    ASSERT_GE(told.size(), 2000u);
    for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(hexOf(told[i]["bytes"]), sent[i].hex) << i;
    ASSERT_EQ(leftOut.size(), 1u) << "one event says how many";
    if (sanitized) {
        // How many cycles a sanitized host misses depends on the machine (ThreadSanitizer on a busy one
        // lost 512 of the 3000); whatever arrived beyond what was told is counted.
        EXPECT_GE(counted, 1u);
    } else {
        EXPECT_GE(counted, 900u) << "a quarter of a second of input is well over the limit";
        EXPECT_EQ(counted, 1000u) << "all written within the second";
    }
    EXPECT_GE(leftOut[0]["monotonicNs"].get<int64_t>() - told[0]["monotonicNs"].get<int64_t>(), 1000000000)
        << "told once a second had passed since the first of the 2000";
    host->write("{\"id\":2,\"command\":\"watchMidiInput\",\"on\":false}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 2}, {"ok", true}}));
    runSource("keys", 300, 100, {"0:903C64"});
    EXPECT_TRUE(midiInEvents(*host, 1, 500ms).empty()) << "watching off";
    host->write("{\"id\":3,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(MidiInput, TakesAMidiFilePlayedByPwMidiplay) {
    if (testing::runTool({"sh", "-c", "command -v pw-midiplay"}, {}).exitStatus != 0) GTEST_SKIP() << "no pw-midiplay";
    // Four notes, 125 ms apart at 120 bpm (480 ticks a quarter, 120 ticks each).
    std::string track;
    bool firstNote = true;
    for (int note : {60, 62, 64, 65}) {
        track += std::string{firstNote ? '\x00' : '\x78'} + static_cast<char>(0x90) + static_cast<char>(note) +
                 static_cast<char>(100);
        track += std::string{'\x78'} + static_cast<char>(0x80) + static_cast<char>(note) + std::string(1, '\0');
        firstNote = false;
    }
    track += std::string{'\x00', static_cast<char>(0xFF), 0x2F, 0x00};
    const fs::path file = fs::temp_directory_path() / ("quillora-midi-input-" + std::to_string(::getpid()) + ".mid");
    {
        std::ofstream out(file, std::ios::binary);
        const auto be32 = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) out.put(static_cast<char>((v >> s) & 0xFF));
        };
        out.write("MThd", 4);
        be32(6);
        out.write("\x00\x00\x00\x01\x01\xE0", 6);
        out.write("MTrk", 4);
        be32(static_cast<uint32_t>(track.size()));
        out.write(track.data(), static_cast<std::streamsize>(track.size()));
    }
    auto host = serve({"--midi-input", "all"});
    host->write("{\"id\":1,\"command\":\"watchMidiInput\",\"on\":true}\n");
    EXPECT_EQ(*host->nextEvent(), json({{"id", 1}, {"ok", true}}));
    EXPECT_EQ(testing::runTool({"pw-midiplay", "--target", "0", file.string()}, server->clientEnvironment()).exitStatus,
              0);
    const auto told = midiInEvents(*host, 8, 5s);
    fs::remove(file);
    ASSERT_EQ(told.size(), 8u) << host->standardError();
    const char* expected[] = {"903C64", "803C00", "903E64", "803E00", "904064", "804000", "904164", "804100"};
    // 125 ms at 48 kHz: the file's own timing, frame for frame within the cycle. pw-midiplay is a
    // client of its own: a cycle it misses on a busy machine sends its next event one whole quantum
    // (128 frames at the host's node latency) later, which moves two intervals by that, at most once here.
    constexpr int64_t quantum = 128;
    int shifted = 0;
    for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(hexOf(told[i]["bytes"]), expected[i]) << i;
        if (i == 0) continue;
        const int64_t interval = told[i]["frame"].get<int64_t>() - told[i - 1]["frame"].get<int64_t>();
        EXPECT_EQ(((interval - 6000) % quantum + quantum) % quantum, 0) << i << ": " << interval;
        if (interval != 6000) ++shifted;
    }
    EXPECT_LE(shifted, 2) << "more than one cycle of the player missed";
    host->write("{\"id\":2,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(MidiInput, NoPortWithoutTheOptionAndListNamesTheSources) {
    {
        auto host = serve({});
        const auto inputs = pwLink({"-i"});
        EXPECT_EQ(inputs.output.find("quillora-piano-host:midi_input"), std::string::npos) << inputs.output;
        EXPECT_NE(pwLink({"-o"}).output.find("quillora-piano-host"), std::string::npos) << "the output plays";
        host->write("{\"id\":1,\"command\":\"midiInput\",\"source\":\"all\"}\n");
        const auto reply = host->nextEvent();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, json({{"id", 1},
                                {"ok", false},
                                {"message",
                                 "MIDI input is not enabled: start serve with --midi-input to give the host a "
                                 "MIDI input port"}}));
        host->write("{\"id\":2,\"command\":\"shutdown\"}\n");
        EXPECT_EQ(host->wait(), 0);
    }
    auto host = serve({"--midi-input", "all"});
    EXPECT_NE(pwLink({"-i"}).output.find("quillora-piano-host:midi_input"), std::string::npos);
    // `list` while a source is in the graph.
    std::thread source([&] { runSource("keys", 3000, 0, {}); });
    std::this_thread::sleep_for(1000ms);
    const auto listed = testing::runTool({hostPath, "list"}, server->clientEnvironment());
    source.join();
    const size_t frame = listed.output.find("QUILLORA_JSON ");
    ASSERT_NE(frame, std::string::npos) << listed.output;
    const json list = json::parse(listed.output.substr(frame + 14, listed.output.find('\n', frame) - frame - 14));
    ASSERT_TRUE(list.contains("midiSources")) << list.dump();
    EXPECT_NE(std::find(list["midiSources"].begin(), list["midiSources"].end(),
                        json({{"alias", "keys:out"}, {"name", "keys:out"}, {"node", "keys"}, {"port", "out"}})),
              list["midiSources"].end())
        << listed.output;
    host->write("{\"id\":3,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST(MidiInputOnPulseAudio, RefusesTheOptionAndTheCommands) {
    const testing::PrivatePulseServer pulse({testing::PulseSinkSpec{"speakers", "Speakers"}});
    const std::string message = "MIDI input needs the PipeWire backend (PulseAudio has no MIDI graph)";
    {
        ServeProcess host({hostPath, "serve", "--plugin", "pianoteq", "--midi-input", "all"},
                          pulse.clientEnvironment());
        const auto event = host.nextEvent(30s);
        ASSERT_TRUE(event);
        EXPECT_EQ(*event, json({{"event", "error"}, {"message", message}}));
        EXPECT_EQ(host.wait(), 1);
    }
    ServeProcess host({hostPath, "serve", "--plugin", "pianoteq"}, pulse.clientEnvironment());
    ASSERT_EQ(host.nextEvent(30s)->value("event", ""), "ready");
    host.write("{\"id\":1,\"command\":\"midiInput\",\"source\":\"all\"}\n");
    host.write("{\"id\":2,\"command\":\"watchMidiInput\",\"on\":true}\n");
    EXPECT_EQ(*host.nextEvent(), json({{"id", 1}, {"ok", false}, {"message", message}}));
    EXPECT_EQ(*host.nextEvent(), json({{"id", 2}, {"ok", false}, {"message", message}}));
    host.write("{\"id\":3,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace quillora
