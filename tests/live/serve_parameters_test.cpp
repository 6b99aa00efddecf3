// Parameters in `serve` and `render` through the real executable and the MDA Piano's control ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "demo_render.hpp"
#include "pulse_server.hpp"
#include "serve_process.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::bytesOf;
using testing::ServeProcess;
using namespace std::chrono_literals;

// Drives the host executable as a child process, writing JSON command lines to it and reading JSON
// events back. Each test makes a Scratch home, starts a ServeProcess in that environment and reads
// the ready event before sending a command. Then ask pairs a command with its answer by id, and
// waitForValue polls until a change is really in force, because an ok answer only acknowledges the
// command. Parameter events read on the way gather in a vector, so a test can check that they came
// or that they did not. The last test compares live settings with offline renders.
const std::string hostPath = QUILLORA_HOST_EXECUTABLE;

// The function-local static starts the server at the first call and keeps it until the test
// process exits, so the tests share one server.
const testing::PrivatePulseServer& audioServer() {
    static const testing::PrivatePulseServer server({testing::PulseSinkSpec{"speakers", "Speakers (Built-in)"}});
    return server;
}

struct Scratch {
    // The process id keeps parallel runs apart and the test name keeps tests within one run apart.
    // current_test_info() is null outside a running test, so a Scratch may only be made inside
    // one.
    fs::path path = fs::temp_directory_path() / ("quillora-parameters-test-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Scratch() {
        // Clears what a killed run with the same process id may have left, so that no old state
        // file is picked up.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // Locals are destroyed in reverse order, so a Scratch declared before its ServeProcess
    // outlives it and the folder goes last.
    ~Scratch() { fs::remove_all(path); }
    std::map<std::string, std::string> environment() const {
        auto environment = audioServer().clientEnvironment();
        environment["HOME"] = path.string();
        environment["LV2_PATH"] = "";
        return environment;
    }
};

/// Writes `line` and returns the answer with `id`; the parameter events read meanwhile go to `events`.
json ask(ServeProcess& serve, const std::string& line, int64_t id, std::vector<json>* events = nullptr) {
    serve.write(line + "\n");
    for (;;) {
        const auto event = serve.nextEvent();
        // When no event comes, the result is an object holding the command under "timeout". It
        // equals no expected answer, and the failure text shows which command went unanswered.
        if (!event) return json{{"timeout", line}};
        // Events without an id count as -1, so callers must use ids that are not negative. Answers
        // with another id are dropped here.
        if (event->value("id", int64_t{-1}) == id) return *event;
        if (events != nullptr && event->value("event", "") == "parameter") events->push_back(*event);
    }
}

json parameterNamed(const json& list, const std::string& symbol) {
    for (const json& parameter : list) {
        if (parameter.value("symbol", "") == symbol) return parameter;
    }
    // A null value stands for "not found". Reading "value" from it gives null, which equals no
    // number, so waitForValue goes on polling.
    return json{};
}

/// Asks for the parameters (ids from 1000 on) until `symbol` reads `value`, for at most 10 s: a change
/// is taken by the next block the audio server asks for, which may be a while on a busy machine.
bool waitForValue(ServeProcess& serve, const std::string& symbol, double value, std::vector<json>* events = nullptr) {
    // The counter lives across calls, so a late answer to an earlier question can't be taken for
    // the current one. It is raised before use, making the first id 1001, clear of the small ids
    // the tests write by hand.
    static int64_t id = 1000;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        ++id;
        const json listed = ask(serve, R"({"id":)" + std::to_string(id) + R"(,"command":"parameters"})", id, events);
        // The comparison is exact, so callers must wait for values a float holds exactly, such as
        // 0.25 or 0.625.
        if (parameterNamed(listed["parameters"], symbol)["value"] == value) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Two sessions share one state file: the first changes values and saves them, the second must
// start with them.
TEST(ServeParameters, ListsSetsAndRefusesParametersAndTheStateKeepsThem) {
    Scratch scratch;
    const fs::path statePath = scratch.path / "state.plist";
    {
        ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq", "--state", statePath.string()},
                           scratch.environment());
        ASSERT_EQ(serve.nextEvent().value_or(json{}).value("event", ""), "ready") << serve.standardError();
        const json listed = ask(serve, R"({"id":1,"command":"parameters"})", 1);
        ASSERT_EQ(listed["parameters"].size(), 12u) << listed.dump();
        // The whole object is compared, so a missing or an extra field fails the test as a wrong
        // value does.
        EXPECT_EQ(parameterNamed(listed["parameters"], "env_decay"), (json{{"symbol", "env_decay"},
                                                                           {"name", "Envelope Decay"},
                                                                           {"kind", "float"},
                                                                           {"min", 0.0},
                                                                           {"max", 1.0},
                                                                           {"default", 0.5},
                                                                           {"value", 0.5}}));

        std::vector<json> events;
        EXPECT_EQ(ask(serve, R"({"id":2,"command":"set","parameter":"env_decay","value":0.25})", 2, &events),
                  (json{{"id", 2}, {"ok", true}}));
        EXPECT_EQ(ask(serve, R"({"id":3,"command":"set","parameter":"env_release","value":0.75,"delayFrames":2400})", 3,
                      &events),
                  (json{{"id", 3}, {"ok", true}}));
        EXPECT_TRUE(waitForValue(serve, "env_decay", 0.25, &events));
        EXPECT_TRUE(waitForValue(serve, "env_release", 0.75, &events));

        // Both lines can use id 5 because each is answered before the next is sent.
        const std::vector<std::pair<std::string, std::string>> refused = {
            {R"({"id":5,"command":"set","parameter":"env_decay","value":2})",
             "The value 2 is outside the range of the parameter env_decay: 0 to 1"},
            {R"({"id":5,"command":"set","parameter":"volume","value":0.5})",
             "The instrument has no parameter \"volume\""},
        };
        for (const auto& [line, message] : refused) {
            EXPECT_EQ(ask(serve, line, 5, &events), (json{{"id", 5}, {"ok", false}, {"message", message}}));
        }
        // A delayed change that an All Notes Off cancels never applies; one set after the cancel, due later,
        // does.
        ask(serve, R"({"id":6,"command":"set","parameter":"env_decay","value":1,"delayFrames":24000})", 6, &events);
        // In MIDI, 176 is a control change on the first channel and controller 123 is All Notes
        // Off. It is sent right after the change due in 24000 frames, while that one is still
        // pending.
        ask(serve, R"({"id":7,"command":"midi","bytes":[176,123,0]})", 7, &events);
        ask(serve, R"({"id":8,"command":"set","parameter":"env_release","value":0.125,"delayFrames":48000})", 8,
            &events);
        // The order of the two waits matters. This change is due after 48000 frames, twice the
        // cancelled 24000, so once 0.125 shows, the moment at which env_decay would have become 1
        // has passed and the next check means something.
        EXPECT_TRUE(waitForValue(serve, "env_release", 0.125, &events));
        EXPECT_TRUE(waitForValue(serve, "env_decay", 0.25, &events));
        // This session never sent watchParameters, so no parameter event may have turned up among
        // the answers.
        EXPECT_TRUE(events.empty()) << "parameter events nobody asked for: " << json(events).dump();
        EXPECT_EQ(ask(serve, R"({"id":9,"command":"saveState"})", 9)["ok"], true);
        serve.closeInput();
        EXPECT_EQ(serve.wait(), 0);
    }
    // The state file brings the values back.
    ServeProcess again({hostPath, "serve", "--plugin", "pianoteq", "--state", statePath.string()},
                       scratch.environment());
    ASSERT_EQ(again.nextEvent().value_or(json{}).value("event", ""), "ready");
    const json restored = ask(again, R"({"id":1,"command":"parameters"})", 1);
    // Asked once, without polling: the restored values must be in place when the session reports
    // ready. The default is 0.5, so 0.25 can only come from the file.
    EXPECT_EQ(parameterNamed(restored["parameters"], "env_decay")["value"], 0.25);
    EXPECT_EQ(parameterNamed(restored["parameters"], "env_release")["value"], 0.125);
    again.closeInput();
    EXPECT_EQ(again.wait(), 0);
}

TEST(ServeParameters, WatchedParametersReportChangesAtMostThirtyTimesASecondAndTheLastValueAlways) {
    Scratch scratch;
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq"}, scratch.environment());
    ASSERT_EQ(serve.nextEvent().value_or(json{}).value("event", ""), "ready") << serve.standardError();
    std::vector<json> events;
    EXPECT_EQ(ask(serve, R"({"id":1,"command":"watchParameters","on":true})", 1, &events),
              (json{{"id", 1}, {"ok", true}}));
    std::this_thread::sleep_for(100ms);
    // Ten rounds of twenty quick changes, each round ending on a value of its own, the last on 0.625
    // (the default is 0.5). Many changes may fall into one block of the audio server.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= 10; ++round) {
        // In round 3 the last value is 3/64 = 48/1024, while the steps before it run from 60/1024
        // to 78/1024. The last value never equals a step of its own round, so waiting for it can't
        // succeed early.
        const double last = round == 10 ? 0.625 : round / 64.0;  // values a float holds exactly
        for (int i = 0; i < 20; ++i) {
            const double value = i == 19 ? last : (round * 20 + i) / 1024.0;
            // std::to_string writes six decimals, which is just enough for multiples of 1/64 (1/64
            // is 0.015625). The 1024ths may be rounded, but nothing waits for them. The line has
            // no id, so ask passes over whatever comes back for it.
            serve.write(R"({"command":"set","parameter":"stereo_width","value":)" + std::to_string(value) + "}\n");
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(waitForValue(serve, "stereo_width", last, &events)) << "round " << round;
    }
    std::this_thread::sleep_for(200ms);  // the last value's report is due within 1/30 s
    const double watchedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ask(serve, R"({"id":2,"command":"watchParameters","on":false})", 2, &events);
    // Events read before the answer to "off" are counted here; a later one would make the vector
    // longer than this.
    const size_t watched = events.size();
    ask(serve, R"({"id":3,"command":"set","parameter":"stereo_width","value":0.25})", 3, &events);
    EXPECT_TRUE(waitForValue(serve, "stereo_width", 0.25, &events));
    std::this_thread::sleep_for(200ms);
    // Events are only collected while ask reads, so this last question draws in any report that
    // arrived during the pause.
    ask(serve, R"({"id":4,"command":"parameters"})", 4, &events);
    EXPECT_EQ(events.size(), watched) << "events after watching stopped: " << json(events).dump();

    ASSERT_FALSE(events.empty());
    for (const json& event : events) EXPECT_EQ(event["parameter"], "stereo_width") << event.dump();
    // Had the rate limit swallowed the final change, the last report would hold an earlier step,
    // such as 218/1024.
    EXPECT_EQ(events.back()["value"], 0.625) << "the last value before watching stopped";
    EXPECT_GE(events.size(), 2u);
    // For 2 seconds of watching the bound is 62 reports; the extra 2 leave room at the edges of
    // the measured time.
    EXPECT_LE(static_cast<double>(events.size()), 30.0 * watchedSeconds + 2) << json(events).dump();
    serve.closeInput();
    EXPECT_EQ(serve.wait(), 0);
}

// A render with --set sounds exactly as a render from the state saved after the same set live.
TEST(ServeParameters, RenderWithSetEqualsRenderFromTheStateSavedAfterSettingLive) {
    Scratch scratch;
    const fs::path statePath = scratch.path / "state.plist";
    {
        ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq", "--state", statePath.string()},
                           scratch.environment());
        ASSERT_EQ(serve.nextEvent().value_or(json{}).value("event", ""), "ready");
        EXPECT_EQ(ask(serve, R"({"id":1,"command":"set","parameter":"muffling_filter","value":0.125})", 1)["ok"], true);
        EXPECT_EQ(ask(serve, R"({"id":2,"command":"set","parameter":"env_decay","value":0.75})", 2)["ok"], true);
        // Both values must read back before the save, since a change lands in a later audio block
        // than its ok answer and the file could otherwise hold the old values.
        EXPECT_TRUE(waitForValue(serve, "muffling_filter", 0.125));
        EXPECT_TRUE(waitForValue(serve, "env_decay", 0.75));
        EXPECT_EQ(ask(serve, R"({"id":3,"command":"saveState"})", 3)["ok"], true);
        serve.closeInput();
        ASSERT_EQ(serve.wait(), 0);
    }
    auto render = [&](const std::vector<std::string>& extra, const fs::path& out) {
        return testing::renderDemoExcerpt(scratch.environment(), extra, out);
    };
    const auto [setStatus, setEvents] =
        render({"--set", "muffling_filter=0.125", "--set", "env_decay=0.75"}, scratch.path / "set.wav");
    const auto [stateStatus, stateEvents] = render({"--state", statePath.string()}, scratch.path / "state.wav");
    ASSERT_EQ(setStatus, 0) << json(setEvents).dump();
    ASSERT_EQ(stateStatus, 0) << json(stateEvents).dump();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole sound files.
    EXPECT_TRUE(bytesOf(scratch.path / "set.wav") == bytesOf(scratch.path / "state.wav"));
    // Two empty files would also be equal, so the size shows that something was rendered.
    EXPECT_GT(bytesOf(scratch.path / "set.wav").size(), 100000u);

    // One case each for a value out of range, an unknown symbol and an argument without "=".
    const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
        {{"--set", "muffling_filter=3"}, "The value 3 is outside the range of the parameter muffling_filter: 0 to 1"},
        {{"--set", "brightness=0.5"}, "The instrument has no parameter \"brightness\""},
        {{"--set", "muffling_filter"}, "--set must be <symbol or uri>=<number>, but it is \"muffling_filter\""},
    };
    for (const auto& [extra, message] : failures) {
        const auto [status, events] = render(extra, scratch.path / "failed.wav");
        EXPECT_EQ(status, 1);
        ASSERT_FALSE(events.empty());
        // The error must be the last event; others may come before it.
        EXPECT_EQ(events.back(), (json{{"event", "error"}, {"message", message}}));
        EXPECT_FALSE(fs::exists(scratch.path / "failed.wav"));
    }
}

}  // namespace
}  // namespace quillora
