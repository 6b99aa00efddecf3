// Output devices over a real private PipeWire stack: the list, resolution, the change listener and
// the server going away.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "pipewire_test_support.hpp"
#include "platform/pipewire/pipewire_device_system.hpp"

namespace quillora::testing {
namespace {

// The default is neither the first sink declared nor the first by name, so a list that ignored the
// default could not pass by accident.
class PipeWireDeviceSystemTest : public PipeWireServerTest {
protected:
    std::vector<PulseSinkSpec> sinks() const override {
        return {{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}, {"usb", "aggregate"}};
    }
    std::string defaultSink() const override { return "headphones"; }
};

TEST_F(PipeWireDeviceSystemTest, ListsSinksDefaultFirstThenByNameWithTheirSerials) {
    PipeWireDeviceSystem devices;
    // Names are ordered without regard to case: by byte value the capital S of Speakers would come
    // before the small a of aggregate.
    const std::vector<AudioOutputDevice> expected = {
        {serial("headphones"), "headphones", "Headphones", true},
        {serial("usb"), "usb", "aggregate", false},
        {serial("builtin_out"), "builtin_out", "Speakers (Built-in)", false},
    };
    EXPECT_EQ(devices.audioOutputDevices(), expected);
    EXPECT_EQ(devices.defaultOutputDeviceID(), serial("headphones"));

    // Each call asks afresh: unloading the default leaves a valid list with the new default.
    server->unloadSink("headphones");
    server->setDefaultSink("usb");
    const auto after = devices.audioOutputDevices();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], (AudioOutputDevice{serial("usb"), "usb", "aggregate", true}));
    EXPECT_FALSE(after[1].isDefault);
    EXPECT_EQ(devices.defaultOutputDeviceID(), serial("usb"));

    // A sink unloaded and loaded again is another node: a new serial, never the old one.
    const uint32_t before = serial("usb");
    server->unloadSink("usb");
    server->loadSink({"usb", "aggregate"});
    EXPECT_NE(serial("usb"), before);
    // Looking the sink up by its description must give the new serial, so nothing remembered from
    // before the reload may be used.
    EXPECT_EQ(devices.outputDeviceID("aggregate"), serial("usb"));
}

TEST_F(PipeWireDeviceSystemTest, ResolvesNamesUidsAndNormalisedNames) {
    PipeWireDeviceSystem devices;
    // An absent, empty or blank name means the default, and so does a name that matches nothing.
    // Otherwise the description or the node name matches, and case, outer spaces and a missing
    // parenthesised ending do not matter: "speakers" finds "Speakers (Built-in)".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "headphones"},   {"", "headphones"},
        {"  \t", "headphones"},         {"Speakers (Built-in)", "builtin_out"},
        {"builtin_out", "builtin_out"}, {"speakers", "builtin_out"},
        {"AGGREGATE ", "usb"},          {"Nowhere", "headphones"},
    };
    for (const auto& [name, sink] : cases)
        EXPECT_EQ(devices.outputDeviceID(name), serial(sink)) << name.value_or("(absent)");
}

TEST_F(PipeWireDeviceSystemTest, ListenerHearsDefaultAndDeviceChangesUntilRemoved) {
    PipeWireDeviceSystem devices;
    ChangeLog log;
    ASSERT_TRUE(devices.setChangeListener([&](AudioSystemChange change) { log.record(change); }));
    server->setDefaultSink("usb");
    EXPECT_TRUE(log.waitFor(AudioSystemChange::defaultOutput));
    server->loadSink({"hdmi", "HDMI"});
    EXPECT_TRUE(log.waitFor(AudioSystemChange::devices));
    server->unloadSink("hdmi");
    EXPECT_TRUE(log.waitFor(AudioSystemChange::devices));

    devices.removeChangeListener();
    // Cleared after the removal, not before, so that a change heard just before the listener went
    // away cannot be mistaken for one heard after it.
    log.clear();
    server->setDefaultSink("headphones");
    // This query must come before the check below: without it, the absence of a record could
    // simply mean that the change had not arrived yet.
    EXPECT_EQ(devices.defaultOutputDeviceID(), serial("headphones"));  // the connection has seen the change
    EXPECT_FALSE(log.seen(AudioSystemChange::defaultOutput));
}

TEST_F(PipeWireDeviceSystemTest, ServerRestartIsLostThenBackAndCallsFailMeanwhile) {
    PipeWireDeviceSystem devices;
    ChangeLog log;
    ASSERT_TRUE(devices.setChangeListener([&](AudioSystemChange change) { log.record(change); }));
    ::testing::internal::CaptureStderr();
    server->kill();
    // Waiting for the loss first makes sure the enumeration below meets a connection already known
    // to be down.
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverLost));
    try {
        devices.audioOutputDevices();
        FAIL() << "enumeration succeeded without a server";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::audio);
        EXPECT_EQ(error.text(), "Enumerating audio devices");
        // Which error code appears is left open here; only success is ruled out.
        EXPECT_NE(error.status(), 0);
    }
    server->restart();
    // The back-off never waits longer than its bound between attempts.
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverBack, pipewireReconnectMaxDelay + std::chrono::seconds(3)));
    // The restarted stack loads its sinks after accepting clients: they arrive as device changes.
    for (int i = 0; i < 100 && devices.audioOutputDevices().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The polling above gives up after 100 waits of 50 ms, about 5 s, without failing by itself,
    // so the count is checked here.
    EXPECT_EQ(devices.audioOutputDevices().size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reporting thread writes the lines
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The whole output is compared: one line for the loss and one for the return, with nothing
    // printed for attempts in between or for the failed enumeration.
    EXPECT_EQ(errors, "audio server connection lost (Broken pipe); reconnecting\naudio server connection restored\n");
}

TEST(PipeWireDeviceSystemWithoutServer, FailsPromptlyWithTheEnumeratingError) {
    ::setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/quillora-no-server", 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    {
        // Lives in an inner scope so that it is gone before the shared connection is shut down
        // below.
        PipeWireDeviceSystem devices;
        const auto started = std::chrono::steady_clock::now();
        for (int attempt = 0; attempt < 2; ++attempt) {  // a failed attempt leaves nothing behind
            try {
                devices.audioOutputDevices();
                FAIL() << "enumeration succeeded without a server";
            } catch (const PianoHostError& error) {
                // No socket: PipeWire's connect says EHOSTDOWN.
                EXPECT_EQ(error.errorDescription(), "Enumerating audio devices failed (CoreAudio 112)");
            }
        }
        // Resolving a name needs the server too. Even an absent name, which would otherwise give
        // the default, must throw instead of returning some placeholder serial.
        EXPECT_THROW(devices.outputDeviceID("Speakers"), PianoHostError);
        EXPECT_THROW(devices.outputDeviceID(std::nullopt), PianoHostError);
        // Four failing calls together stay under the limit for a single operation, so none of them
        // can have waited for its timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, pipewireOperationTimeout);
    }
    // Ends the connection that was set up under the nonexistent directory before the variable is
    // removed, so that a later test in this process starts afresh.
    PipeWireConnection::shutdown();
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
}

TEST(PipeWireDefaultEntry, OnlyAnObjectWithANonEmptyNameNamesTheDefault) {
    // Null and empty text, an empty or non-string name, a bare string and an object without its
    // closing brace all mean that there is no default. The last one shows that a name already read
    // does not count if the text is incomplete.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"{\"name\":\"alsa_output.pci\"}", "alsa_output.pci"},
        {"{ \"name\": \"desk\", \"other\": 1 }", "desk"},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"{\"name\":\"\"}", std::nullopt},
        {"{\"name\":3}", std::nullopt},
        {"\"desk\"", std::nullopt},
        {"{\"name\":\"desk\"", std::nullopt},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(defaultNodeNameFromJson(text), name) << (text ? text : "null");
}

}  // namespace
}  // namespace quillora::testing
