// The `list` command as a parent runs it, against a private PulseAudio daemon and a private PipeWire
// stack (the matrix).
#include <gtest/gtest.h>

#include <chrono>

#include "audio_test_server.hpp"
#include "pipewire_server.hpp"
#include "sanitized_build.hpp"
#include "subprocess.hpp"

namespace quillora::testing {
namespace {

// Inside this namespace the name testing finds quillora::testing before gtest's own, so the flag
// comes from the project's header. The fixture below needs its leading :: to reach gtest for the
// same reason.
constexpr bool sanitized = testing::sanitizedBuild;

// Each run is a new host process that reads the server's state afresh, so no test has to wait for
// a change notice. The two extra arguments go along every time, so the successful runs also show
// that they don't make the command fail.
ProcessResult runList(const std::map<std::string, std::string>& environment) {
    return runProcess({QUILLORA_HOST_EXECUTABLE, "list", "--ignored", "option"}, environment);
}

// The parameter is the kind of server a test runs against; the bodies branch on GetParam() where
// the two kinds give different output.
class ListCommand : public ::testing::TestWithParam<AudioServerKind> {};
QUILLORA_BOTH_AUDIO_SERVERS(ListCommand);

TEST_P(ListCommand, ShowsTheSinksDefaultFirstThenByNameAndThePlugins) {
    // The sinks are created in a different order from the one expected in the list, and the
    // default, usb, comes last here. Compared byte by byte, "aggregate" would also sort after the
    // two capitalised names, so the default rule is what puts it first.
    const auto serverInstance = startAudioTestServer(
        GetParam(), {{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}, {"usb", "aggregate"}},
        "usb");
    AudioTestServer& server = *serverInstance;
    const ProcessResult result = runList(server.clientEnvironment());
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const auto events = framedEvents(result);
    // An ASSERT, since the next line indexes the first event and must not run when there is none.
    ASSERT_EQ(events.size(), 1u) << result.standardOutput;
    const nlohmann::json& line = events[0];
    // On PipeWire the graph's MIDI sources come as a third key (what they are: tests/live/midi_input_test.cpp).
    EXPECT_EQ(line.size(), GetParam() == AudioServerKind::pipewire ? 3u : 2u) << line.dump();
    if (GetParam() == AudioServerKind::pipewire) {
        EXPECT_TRUE(line["midiSources"].is_array()) << line.dump();
    }
    // The ids are asked of the running server, as it assigns them. The order of the array counts:
    // usb as the default, then "Headphones" before "Speakers (Built-in)". The order of keys within
    // an object doesn't affect the comparison.
    const nlohmann::json expectedDevices = {
        {{"id", server.sinkIndex("usb")}, {"isDefault", true}, {"name", "aggregate"}, {"uid", "usb"}},
        {{"id", server.sinkIndex("headphones")}, {"isDefault", false}, {"name", "Headphones"}, {"uid", "headphones"}},
        {{"id", server.sinkIndex("builtin_out")},
         {"isDefault", false},
         {"name", "Speakers (Built-in)"},
         {"uid", "builtin_out"}},
    };
    EXPECT_EQ(line["devices"], expectedDevices);
    ASSERT_EQ(line["plugins"].size(), 2u);
    EXPECT_EQ(line["plugins"][0]["id"], "vsl");
    EXPECT_EQ(line["plugins"][1]["id"], "pianoteq");
    // Only the type is checked, so the test passes whether or not the plugins are available on the
    // machine.
    for (const auto& plugin : line["plugins"]) EXPECT_TRUE(plugin["available"].is_boolean());
    // The keys come out sorted, devices before plugins.
    EXPECT_NE(result.standardOutput.find("{\"devices\":[{\"id\":"), std::string::npos);

    // This removes the current default, so a new one is named before the next run. Of three sinks
    // two remain, and headphones should now lead the list.
    server.unloadSink("usb");
    server.setDefaultSink("headphones");
    const ProcessResult after = runList(server.clientEnvironment());
    EXPECT_EQ(after.exitStatus, 0);
    const auto afterEvents = framedEvents(after);
    ASSERT_EQ(afterEvents.size(), 1u);
    const auto& devices = afterEvents[0]["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0]["isDefault"]);
    EXPECT_FALSE(devices[1]["isDefault"]);

    // Without any sink of ours: PulseAudio has no default sink, which is the default-output failure;
    // PipeWire's stack puts its own "Dummy Output" in their place, and that is the default.
    server.unloadSink("headphones");
    server.unloadSink("builtin_out");
    const ProcessResult none = runList(server.clientEnvironment());
    if (GetParam() == AudioServerKind::pulseaudio) {
        // The failure shows twice: in the exit status and as the only event, with no device list
        // beside it.
        EXPECT_EQ(none.exitStatus, 1);
        EXPECT_EQ(framedEvents(none),
                  (std::vector<nlohmann::json>{
                      {{"event", "error"}, {"message", "Reading the default audio output failed (CoreAudio 0)"}}}));
    } else {
        EXPECT_EQ(none.exitStatus, 0);
        const auto noneEvents = framedEvents(none);
        ASSERT_EQ(noneEvents.size(), 1u);
        ASSERT_EQ(noneEvents[0]["devices"].size(), 1u) << noneEvents[0].dump();
        EXPECT_EQ(noneEvents[0]["devices"][0]["name"], "Dummy Output");
        EXPECT_TRUE(noneEvents[0]["devices"][0]["isDefault"]);
    }
}

TEST_P(ListCommand, NoServerGivesTheEnumeratingErrorPromptly) {
    // Taken before the process is launched, so the limit below covers the host's start as well as
    // its attempt to connect.
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result = runList(noAudioServerEnvironment(GetParam()));
    // No wait for a time-out. A sanitized build on a busy machine may take that long just to start.
    if (!sanitized) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    }
    EXPECT_EQ(result.exitStatus, 1);
    const auto events = framedEvents(result);
    ASSERT_EQ(events.size(), 1u);
    // PulseAudio: PA_ERR_CONNECTIONREFUSED; PipeWire: EHOSTDOWN, no socket.
    const std::string status = GetParam() == AudioServerKind::pulseaudio ? "6" : "112";
    EXPECT_EQ(events[0], (nlohmann::json{{"event", "error"},
                                         {"message", "Enumerating audio devices failed (CoreAudio " + status + ")"}}));
}

/// The device names (uids) of a list line.
std::vector<std::string> listedUids(const ProcessResult& result) {
    std::vector<std::string> uids;
    const auto events = framedEvents(result);
    // Anything but a single event with a devices key, such as an error line, gives an empty
    // result, so the caller's comparison fails instead of indexing a missing element.
    if (events.size() == 1 && events[0].contains("devices")) {
        for (const auto& device : events[0]["devices"]) uids.push_back(device["uid"]);
    }
    return uids;
}

TEST(ListBackendChoice, PipeWireWhenItsServerAnswersElsePulseAudio) {
    // The PipeWire stack of the test services when there is one, else one of our own.
    std::unique_ptr<PrivatePipeWireServer> ownStack;
    std::string runtime;
    if (const char* shared = std::getenv("QUILLORA_TEST_PIPEWIRE_RUNTIME_DIR")) runtime = shared;
    if (runtime.empty()) {
        // The pointer is declared outside this block so that the stack outlives it and still runs
        // when the host is started below. The headphones sink is the one looked for later.
        ownStack = std::make_unique<PrivatePipeWireServer>(
            std::vector<PulseSinkSpec>{{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}});
        runtime = ownStack->runtimeDirectory().string();
    }
    // The sink name occurs only on this daemon, so the listed uids tell which backend answered.
    PrivatePulseServer pulse(std::vector<PulseSinkSpec>{{"pulse_only", "PulseAudio Only"}});
    // All three runs start from this daemon's environment, so PulseAudio can be reached even in
    // the first one, where PipeWire must be preferred.
    std::map<std::string, std::string> environment = pulse.clientEnvironment();
    environment["QUILLORA_AUDIO"] = "";  // unset: the host chooses
    environment["PIPEWIRE_REMOTE"] = "";
    environment["PIPEWIRE_RUNTIME_DIR"] = runtime;

    const ProcessResult onPipeWire = runList(environment);
    EXPECT_EQ(onPipeWire.exitStatus, 0) << onPipeWire.standardError;
    EXPECT_NE(onPipeWire.standardError.find("audio backend: PipeWire (a PipeWire server answered)\n"),
              std::string::npos)
        << onPipeWire.standardError;
    const auto pipewireUids = listedUids(onPipeWire);
    // A search rather than an exact comparison, because a shared stack may hold other sinks too.
    EXPECT_NE(std::find(pipewireUids.begin(), pipewireUids.end(), "headphones"), pipewireUids.end());

    // Both directories are replaced because the PipeWire client library also looks for its socket
    // in XDG_RUNTIME_DIR when the first variable doesn't lead to one.
    environment["PIPEWIRE_RUNTIME_DIR"] = "/nonexistent/quillora";
    environment["XDG_RUNTIME_DIR"] = "/nonexistent/quillora";
    const ProcessResult onPulse = runList(environment);
    EXPECT_EQ(onPulse.exitStatus, 0) << onPulse.standardError;
    EXPECT_NE(onPulse.standardError.find("audio backend: PulseAudio (no PipeWire server answered)\n"),
              std::string::npos)
        << onPulse.standardError;
    EXPECT_EQ(listedUids(onPulse), std::vector<std::string>{"pulse_only"});

    // The PulseAudio daemon is still running, yet an unknown value must end in an error and not in
    // a fallback to it.
    environment["QUILLORA_AUDIO"] = "jack";
    const ProcessResult invalid = runList(environment);
    EXPECT_EQ(invalid.exitStatus, 1);
    EXPECT_EQ(framedEvents(invalid),
              (std::vector<nlohmann::json>{
                  {{"event", "error"}, {"message", "QUILLORA_AUDIO must be pipewire or pulseaudio"}}}));
}

}  // namespace
}  // namespace quillora::testing
