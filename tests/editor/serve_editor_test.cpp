// The editor through `serve`, the real executable on a private X server and audio server: the
// window with its title, quick requests answered in order, closing as a window manager does
// (state file and stateSaved event, hidden and reused), a control moved with the pointer surviving a
// save and a reload, an instrument without an editor, and no display.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "instruments/reference_piano_ui/ui_layout.hpp"
#include "platform/plist/plugin_state.hpp"
#include "pulse_server.hpp"
#include "serve_process.hpp"
#include "xvfb_server.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ServeProcess;
using testing::WindowFacts;
using testing::XClient;
namespace ui = refpiano::ui;

const std::string title = "Vienna Synchron Pianos \u2014 Quillora";

class ServeEditorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new testing::XvfbServer();
        audio_ = new testing::PrivatePulseServer({testing::PulseSinkSpec{"speakers", "Speakers (Built-in)"}});
    }
    static void TearDownTestSuite() {
        delete audio_;
        delete xvfb_;
    }
    void SetUp() override { fs::create_directories(directory_); }
    void TearDown() override { fs::remove_all(directory_); }

    std::unique_ptr<ServeProcess> serve(const std::string& plugin, bool withDisplay = true) {
        auto environment = audio_->clientEnvironment();
        environment["DISPLAY"] = withDisplay ? xvfb_->display() : "";
        auto process = std::make_unique<ServeProcess>(
            std::vector<std::string>{QUILLORA_HOST_EXECUTABLE, "serve", "--plugin", plugin, "--state", statePath()},
            environment);
        auto ready = process->nextEvent(30s);
        EXPECT_TRUE(ready && (*ready)["event"] == "ready") << (ready ? ready->dump() : process->standardError());
        return process;
    }
    std::string statePath() const { return (directory_ / "state.plist").string(); }

    double savedTone() const {
        std::ifstream file(statePath(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const PlistDictionary state = decodePluginState(bytes, statePath());
        const auto& entry = state.at("properties").as<PlistDictionary>().at("urn:quillora:reference-piano#tone");
        return entry.as<PlistDictionary>().at("value").as<double>();
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        return testing::waitUntil(
            done, [] { std::this_thread::sleep_for(20ms); }, timeout);
    }

    static inline testing::XvfbServer* xvfb_ = nullptr;
    static inline testing::PrivatePulseServer* audio_ = nullptr;
    fs::path directory_ = fs::temp_directory_path() / ("quillora-serve-editor-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(ServeEditorTest, TwoQuickShowEditorCallsAreAnsweredInOrderAndMapOneTitledWindow) {
    auto host = serve("vsl");
    XClient client;
    const auto asked = std::chrono::steady_clock::now();
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n{\"id\":2,\"command\":\"showEditor\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 1}, {"ok", true}}));
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 2}, {"ok", true}}));
    ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).size() == 1; }));
    std::printf("showEditor to mapped window: %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    waitFor([] { return false; }, 2000ms);  // the UI draws, zones load
    EXPECT_EQ(client.viewableWindowsTitled(title).size(), 1u) << "one view request, one window";
    client.screenshot(QUILLORA_SERVE_SCREENSHOT_PATH);
    host->write("{\"id\":3,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(ServeEditorTest, ClosingSavesTheStateHidesTheWindowAndShowingAgainReusesIt) {
    auto host = serve("vsl");
    XClient client;
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
    ASSERT_EQ(host->nextEvent(20s), (json{{"id", 1}, {"ok", true}}));
    ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).size() == 1; }));
    const unsigned long window = client.viewableWindowsTitled(title).front();

    for (int close = 1; close <= 2; ++close) {
        fs::remove(statePath());
        client.requestClose(window);
        EXPECT_EQ(host->nextEvent(20s), (json{{"event", "stateSaved"}, {"path", statePath()}})) << close;
        EXPECT_TRUE(fs::exists(statePath()));
        EXPECT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).empty(); }));
        EXPECT_TRUE(client.facts(window).exists) << "hidden, not destroyed";

        host->write("{\"id\":" + std::to_string(10 + close) + ",\"command\":\"showEditor\"}\n");
        EXPECT_EQ(host->nextEvent(20s), (json{{"id", 10 + close}, {"ok", true}}));
        EXPECT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title) == std::vector<unsigned long>{window}; }));
    }
    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(ServeEditorTest, AControlMovedWithThePointerSurvivesASaveAndAReload) {
    double expected = 0;
    {
        auto host = serve("vsl");
        XClient client;
        host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
        ASSERT_EQ(host->nextEvent(20s), (json{{"id", 1}, {"ok", true}}));
        ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).size() == 1; }));
        const WindowFacts top = client.facts(client.viewableWindowsTitled(title).front());
        ASSERT_EQ(top.children.size(), 1u);
        const unsigned long inner = top.children[0];
        ASSERT_TRUE(waitFor([&] { return client.facts(inner).viewable; }));

        const ui::Rect track = ui::controlTrack(ui::Control::tone, top.width, top.height);
        const int x = static_cast<int>(track.x + 0.25 * track.width);
        const int y = static_cast<int>(track.y + track.height / 2);
        expected = ui::valueAtPointer(ui::Control::tone, x, top.width, top.height);
        const std::string click = "xdotool mousemove --window " + std::to_string(inner) + " " + std::to_string(x) +
                                  " " + std::to_string(y) + " click 1";
        ASSERT_EQ(std::system(click.c_str()), 0);

        int id = 100;
        ASSERT_TRUE(waitFor([&] {
            host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"saveState\"}\n");
            auto saved = host->nextEvent(20s);
            host->nextEvent(20s);  // the reply to saveState
            return saved && (*saved)["event"] == "stateSaved" && std::fabs(savedTone() - expected) < 1e-4;
        })) << "tone "
            << savedTone() << ", expected " << expected;
        host->closeInput();
        EXPECT_EQ(host->wait(), 0);
    }
    // A new host loads the file; what it saves still has the tone set through the editor.
    auto host = serve("vsl");
    host->write("{\"id\":1,\"command\":\"saveState\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"event", "stateSaved"}, {"path", statePath()}}));
    EXPECT_NEAR(savedTone(), expected, 1e-4);
    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(ServeEditorTest, AnInstrumentWithoutEditorAndAHostWithoutDisplayAnswerWithErrorsAndGoOn) {
    {
        auto host = serve("pianoteq");
        host->write("{\"id\":1,\"command\":\"showEditor\"}\n{\"id\":2,\"command\":\"volume\",\"percent\":50}\n");
        std::vector<json> events = {*host->nextEvent(20s), *host->nextEvent(20s)};
        EXPECT_EQ(std::count(events.begin(), events.end(),
                             json{{"id", 1}, {"ok", false}, {"message", "Pianoteq returned no editor"}}),
                  1)
            << json(events).dump();
        EXPECT_EQ(std::count(events.begin(), events.end(), json{{"id", 2}, {"ok", true}}), 1);
        host->closeInput();
        EXPECT_EQ(host->wait(), 0);
    }
    auto host = serve("vsl", false);
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
    const auto answer = host->nextEvent(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 1);
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["message"], "No display is available for the editor window: DISPLAY is not set");
    host->write("{\"id\":2,\"command\":\"volume\",\"percent\":50}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 2}, {"ok", true}}));
    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
}

}  // namespace
}  // namespace quillora
