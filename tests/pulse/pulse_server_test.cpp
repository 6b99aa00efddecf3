// The private test daemon itself: the sinks it promises, and its kill/restart and recording helpers.
#include "pulse_server.hpp"

#include <gtest/gtest.h>

namespace quillora::testing {
namespace {

TEST(PrivatePulseServer, ShowsItsSinksAndSurvivesARestart) {
    PrivatePulseServer server({{"speakers", "Speakers (Built-in)"}, {"headphones", "Headphones"}}, "headphones");
    EXPECT_EQ(server.sinkNames(), (std::vector<std::string>{"speakers", "headphones"}));
    EXPECT_NE(server.pactl({"get-default-sink"}).output.find("headphones"), std::string::npos);
    EXPECT_NE(server.pactl({"list", "sinks"}).output.find("Speakers (Built-in)"), std::string::npos);

    server.loadSink({"usb", "USB Audio"});
    server.unloadSink("speakers");
    // Sinks are listed in load order, so unloading the first moves "headphones" to the front.
    EXPECT_EQ(server.sinkNames(), (std::vector<std::string>{"headphones", "usb"}));

    server.kill();
    EXPECT_NE(server.pactl({"info"}).exitStatus, 0);
    // The restarted daemon must come back with the sinks as they stood at the kill, including
    // "usb" and without "speakers", not with the constructor's list. The default sink must survive
    // as well.
    server.restart();
    EXPECT_EQ(server.sinkNames(), (std::vector<std::string>{"headphones", "usb"}));
    EXPECT_NE(server.pactl({"get-default-sink"}).output.find("headphones"), std::string::npos);
}

TEST(PrivatePulseServer, RecordsSilenceFromAnIdleSink) {
    PrivatePulseServer server({PulseSinkSpec{"speakers", "Speakers"}});
    MonitorRecording recording(server, "speakers");
    // This has to be an ASSERT: if no frames were recorded, the peak below would cover an empty
    // range and prove nothing about silence.
    ASSERT_TRUE(recording.waitForFrames(4800, 10));
    EXPECT_EQ(recording.peak(0, recording.frames()), 0.0f);
}

}  // namespace
}  // namespace quillora::testing
