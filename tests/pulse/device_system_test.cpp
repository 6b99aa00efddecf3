// Output devices over a real PulseAudio daemon: the list, resolution, and the change listener.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "platform/pulse/pulse_device_system.hpp"
#include "pulse_test_support.hpp"

namespace quillora::testing {
namespace {

// Runs PulseDeviceSystem against a real daemon and compares its answers with the sink indexes that
// index() reads for the same names. Tests alter the daemon through server while a ChangeLog
// gathers what the listener reports, and they wait on that log before asserting, because the
// reports arrive from another thread. The default sink is deliberately neither the first loaded
// nor the first by name, so a wrong order shows. The last test wants no daemon, so it is a plain
// TEST that sets PULSE_SERVER and closes the connection itself.
class DeviceSystemTest : public PulseServerTest {
protected:
    std::vector<PulseSinkSpec> sinks() const override {
        return {{"builtin_out", "Speakers (Built-in)"}, {"headphones", "Headphones"}, {"usb", "aggregate"}};
    }
    std::string defaultSink() const override { return "headphones"; }
};

TEST_F(DeviceSystemTest, ListsSinksDefaultFirstThenByName) {
    PulseDeviceSystem devices;
    // After the default, names sort without regard to case: a byte-wise sort would put "Speakers
    // (Built-in)" ('S' is 0x53) ahead of "aggregate" ('a' is 0x61).
    const std::vector<AudioOutputDevice> expected = {
        {index("headphones"), "headphones", "Headphones", true},
        {index("usb"), "usb", "aggregate", false},
        {index("builtin_out"), "builtin_out", "Speakers (Built-in)", false},
    };
    EXPECT_EQ(devices.audioOutputDevices(), expected);
    EXPECT_EQ(devices.defaultOutputDeviceID(), index("headphones"));

    // Each call asks afresh: unloading the default leaves a valid list with the server's new default.
    server->unloadSink("headphones");
    const auto after = devices.audioOutputDevices();
    ASSERT_EQ(after.size(), 2u);
    // Which remaining sink becomes the default is left to the server, so the test only requires
    // that the flagged one comes first and matches defaultOutputDeviceID().
    EXPECT_TRUE(after[0].isDefault);
    EXPECT_FALSE(after[1].isDefault);
    EXPECT_EQ(devices.defaultOutputDeviceID(), after[0].id);
}

TEST_F(DeviceSystemTest, ResolvesNamesUidsAndNormalisedNames) {
    PulseDeviceSystem devices;
    // An absent, empty, blank or unknown name falls back to the default. Otherwise a display name
    // or a uid matches, and so does a loose form: "speakers" finds "Speakers (Built-in)" without
    // its case and bracketed part, and "AGGREGATE " loses its case and trailing space.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "headphones"},   {"", "headphones"},
        {"  \t", "headphones"},         {"Speakers (Built-in)", "builtin_out"},
        {"builtin_out", "builtin_out"}, {"speakers", "builtin_out"},
        {"AGGREGATE ", "usb"},          {"Nowhere", "headphones"},
    };
    for (const auto& [name, sink] : cases)
        EXPECT_EQ(devices.outputDeviceID(name), index(sink)) << name.value_or("(absent)");
}

TEST_F(DeviceSystemTest, ListenerHearsDefaultAndDeviceChanges) {
    PulseDeviceSystem devices;
    ChangeLog log;
    ASSERT_TRUE(devices.setChangeListener([&](AudioSystemChange change) { log.record(change); }));
    server->setDefaultSink("usb");
    EXPECT_TRUE(log.waitFor(AudioSystemChange::defaultOutput));
    server->loadSink({"hdmi", "HDMI"});
    EXPECT_TRUE(log.waitFor(AudioSystemChange::devices));
    server->unloadSink("hdmi");
    EXPECT_TRUE(log.waitFor(AudioSystemChange::devices));

    devices.removeChangeListener();
    // Cleared after the removal, so that the defaultOutput recorded earlier in the test cannot be
    // mistaken for a new one.
    log.clear();
    server->setDefaultSink("headphones");
    EXPECT_EQ(devices.defaultOutputDeviceID(), index("headphones"));  // the server has seen the change
    EXPECT_FALSE(log.seen(AudioSystemChange::defaultOutput));
}

TEST_F(DeviceSystemTest, ServerRestartIsLostThenBackAndCallsFailMeanwhile) {
    PulseDeviceSystem devices;
    ChangeLog log;
    ASSERT_TRUE(devices.setChangeListener([&](AudioSystemChange change) { log.record(change); }));
    ::testing::internal::CaptureStderr();
    server->kill();
    // Waiting for the loss first makes the call below meet a connection already known to be down.
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverLost));
    try {
        devices.audioOutputDevices();
        FAIL() << "enumeration succeeded without a server";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::audio);
        EXPECT_EQ(error.text(), "Enumerating audio devices");
        EXPECT_NE(error.status(), 0);
    }
    server->restart();
    // The back-off never waits longer than its bound between attempts.
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.waitFor(AudioSystemChange::serverBack, pulseReconnectMaxDelay + std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, pulseReconnectMaxDelay + std::chrono::seconds(3));
    // The same PulseDeviceSystem, created before the kill, lists all three sinks again without
    // being rebuilt.
    EXPECT_EQ(devices.audioOutputDevices().size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reporting thread writes the lines
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // One line when lost (with PulseAudio's reason), one when back.
    const auto lostEnd = errors.find("); reconnecting\n");
    ASSERT_NE(lostEnd, std::string::npos) << errors;
    EXPECT_EQ(errors.rfind("audio server connection lost (", 0), 0u) << errors;
    // "); reconnecting\n" is 16 characters long, so the rest starts right after the first line.
    // Comparing it whole also rules out repeated lines for failed attempts.
    EXPECT_EQ(errors.substr(lostEnd + 16), "audio server connection restored\n");
}

TEST(DeviceSystemWithoutServer, FailsPromptlyWithTheEnumeratingError) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quillora-no-server", 1);
    PulseDeviceSystem devices;
    const auto started = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed attempt leaves nothing behind
        try {
            devices.audioOutputDevices();
            FAIL() << "enumeration succeeded without a server";
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.text(), "Enumerating audio devices");
            EXPECT_EQ(error.status(), PA_ERR_CONNECTIONREFUSED);
        }
    }
    // Even an absent name needs the server, since the default is read from it; there is no
    // fallback without one.
    EXPECT_THROW(devices.outputDeviceID("Speakers"), PianoHostError);
    EXPECT_THROW(devices.outputDeviceID(std::nullopt), PianoHostError);
    // All four failing calls together must take less than one operation time-out, which shows that
    // a refusal is reported at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, pulseOperationTimeout);
    // Closes the process's connection, so that later tests in this binary do not start from one
    // aimed at the missing socket.
    PulseConnection::shutdown();
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace quillora::testing
