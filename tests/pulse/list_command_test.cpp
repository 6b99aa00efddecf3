// The `list` command as a parent runs it, against a private daemon.
#include <gtest/gtest.h>

#include <chrono>

#include "pulse_server.hpp"
#include "subprocess.hpp"

namespace quillora::testing {
namespace {

ProcessResult runList(const std::map<std::string, std::string>& environment) {
    return runProcess({QUILLORA_HOST_EXECUTABLE, "list", "--ignored", "option"}, environment);
}

TEST(ListCommand, ShowsTheSinksDefaultFirstThenByNameAndThePlugins) {
    PrivatePulseServer server(
        {{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}, {"usb", "aggregate"}}, "usb");
    const ProcessResult result = runList(server.clientEnvironment());
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const auto events = framedEvents(result);
    ASSERT_EQ(events.size(), 1u) << result.standardOutput;
    const nlohmann::json& line = events[0];
    EXPECT_EQ(line.size(), 2u);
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
    for (const auto& plugin : line["plugins"]) EXPECT_TRUE(plugin["available"].is_boolean());
    // The keys come out sorted, devices before plugins.
    EXPECT_NE(result.standardOutput.find("{\"devices\":[{\"id\":"), std::string::npos);

    server.unloadSink("usb");
    const ProcessResult after = runList(server.clientEnvironment());
    EXPECT_EQ(after.exitStatus, 0);
    const auto afterEvents = framedEvents(after);
    ASSERT_EQ(afterEvents.size(), 1u);
    const auto& devices = afterEvents[0]["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0]["isDefault"]);
    EXPECT_FALSE(devices[1]["isDefault"]);

    // Without any sink the server has no default sink: that is the default-output failure.
    server.unloadSink("headphones");
    server.unloadSink("builtin_out");
    const ProcessResult none = runList(server.clientEnvironment());
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(framedEvents(none),
              (std::vector<nlohmann::json>{
                  {{"event", "error"}, {"message", "Reading the default audio output failed (CoreAudio 0)"}}}));
}

TEST(ListCommand, NoServerGivesTheEnumeratingErrorPromptly) {
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result = runList({{"PULSE_SERVER", "unix:/nonexistent/quillora-no-server"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(result.exitStatus, 1);
    const auto events = framedEvents(result);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              (nlohmann::json{{"event", "error"}, {"message", "Enumerating audio devices failed (CoreAudio 6)"}}));
}

}  // namespace
}  // namespace quillora::testing
