// `serve` as a misbehaving parent, a failing server and a user at a terminal meet it: signals, lines
// without bound, closed standard descriptors, plug-in output on standard error, saves that fail at
// the end. The real executable through real pipes on a private audio server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pulse_server.hpp"
#include "sanitized_build.hpp"
#include "serve_process.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ServeProcess;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
/// The home whose LV2 directory registers the chatty test piano under `pianoteq` (built with the
/// frontend tests; a build without them has none and the tests that need it fail at start).
#ifndef QUILLORA_CHATTY_HOME
#define QUILLORA_CHATTY_HOME "/nonexistent/chatty-home"
#endif
const fs::path chattyHome = QUILLORA_CHATTY_HOME;
const std::string overlongMessage = "The command line is longer than 1048576 bytes (1 MiB); it was skipped.";

constexpr bool sanitized = testing::sanitizedBuild;

struct ScratchDirectory {
    fs::path path = fs::temp_directory_path() / ("quillora-serve-faults-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ScratchDirectory() { fs::remove_all(path); }
    ~ScratchDirectory() { fs::remove_all(path); }
};

std::string midiLine(int64_t id, std::vector<int> bytes) {
    return json({{"id", id}, {"command", "midi"}, {"bytes", bytes}}).dump() + "\n";
}

class ServeFaults : public ::testing::Test {
protected:
    /// `serve` on this test's audio server; `chatty` plays the chatty test piano instead of the
    /// MDA Piano. Waits for the ready event unless standard output is closed.
    std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {}, bool chatty = false,
                                        std::vector<int> closedDescriptors = {}) {
        std::vector<std::string> argv = {hostPath, "serve", "--plugin", "pianoteq"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto environment = server.clientEnvironment();
        if (chatty) {
            environment["HOME"] = chattyHome.string();
            environment["LV2_PATH"] = (chattyHome / ".lv2").string();
        }
        auto serve = std::make_unique<ServeProcess>(argv, environment, closedDescriptors);
        if (std::find(closedDescriptors.begin(), closedDescriptors.end(), STDOUT_FILENO) == closedDescriptors.end()) {
            const auto ready = serve->nextEvent();
            EXPECT_TRUE(ready.has_value()) << serve->standardError();
            if (ready) {
                EXPECT_EQ((*ready)["event"], "ready") << ready->dump();
            }
        }
        return serve;
    }

    /// Waits (at most five seconds) until the child's standard error holds `text`.
    static bool waitForStandardError(ServeProcess& serve, const std::string& text) {
        for (int i = 0; i < 500 && serve.standardError().find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return serve.standardError().find(text) != std::string::npos;
    }

    /// Sends `line` and expects a success reply with `id`.
    static void command(ServeProcess& serve, const std::string& line, int64_t id) {
        ASSERT_TRUE(serve.write(line));
        const auto reply = serve.nextEvent();
        ASSERT_TRUE(reply.has_value()) << line << serve.standardError();
        EXPECT_EQ(*reply, (json{{"id", id}, {"ok", true}})) << line;
    }

    testing::PrivatePulseServer server{std::vector<testing::PulseSinkSpec>{{"speakers", "Speakers (Built-in)"}}};
};

bool isStateFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    char magic[8] = {};
    file.read(magic, sizeof magic);
    return file && std::string(magic, sizeof magic) == "bplist00";
}

// SIGTERM, SIGINT and SIGHUP do what the end of input does (the state is saved), then the
// process ends with 128 + the signal's number.
TEST_F(ServeFaults, EndingSignalsSaveTheStateAndEndWith128PlusTheirNumber) {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        ScratchDirectory scratch;
        const fs::path state = scratch.path / "nested" / "piano.plist";
        auto serve = start({"--state", state.string()});
        command(*serve, midiLine(1, {0x90, 0x3C, 0x64}), 1);
        serve->signal(signalNumber);
        EXPECT_EQ(serve->wait(), 128 + signalNumber) << serve->standardError();
        EXPECT_EQ(serve->terminatingSignal(), 0);
        EXPECT_TRUE(isStateFile(state));
        EXPECT_TRUE(serve->remainingEvents().empty());
    }
}

// A second ending signal while the first one's save is under way ends the process at once; SIGQUIT
// keeps its default action.
TEST_F(ServeFaults, ASecondSignalEndsAtOnceAndQuitKeepsItsDefault) {
    ScratchDirectory scratch;
    auto serve = start({"--state", (scratch.path / "piano.plist").string()}, true);
    // Every save of the chatty piano now takes three seconds.
    command(*serve, midiLine(1, {0xB0, 119, 2}), 1);
    ASSERT_TRUE(waitForStandardError(*serve, "chatty piano: saves are slow from now on\n")) << serve->standardError();
    serve->signal(SIGTERM);
    std::this_thread::sleep_for(700ms);
    ASSERT_FALSE(serve->hasEnded()) << "the first signal's save takes three seconds; " << serve->standardError();
    const auto second = std::chrono::steady_clock::now();
    serve->signal(SIGINT);
    EXPECT_EQ(serve->wait(5000ms), 128 + SIGINT) << serve->standardError();
    EXPECT_LT(std::chrono::steady_clock::now() - second, 1500ms) << "the save was waited for";

    // Core files of the quit on purpose would only litter the build tree.
    rlimit noCore{0, 0};
    ::getrlimit(RLIMIT_CORE, &noCore);
    noCore.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &noCore);
    auto quitting = start();
    quitting->signal(SIGQUIT);
    quitting->wait();
    EXPECT_EQ(quitting->terminatingSignal(), SIGQUIT);
}

// A line over 1 MiB is one error event naming the limit, skipped without being kept; decoding
// errors quote only the start of a long token.
TEST_F(ServeFaults, OverlongLinesAreSkippedWithOneErrorAndLongTokensAreNotEchoed) {
    auto serve = start();
    ASSERT_TRUE(serve->write("{\"id\":1,\"command\":\"volume\",\"percent\":50}\n"));
    ASSERT_TRUE(serve->writeMalformed(std::string(2 << 20, 'x')));
    ASSERT_TRUE(serve->writeMalformed("still the same line\n"));
    ASSERT_TRUE(serve->write("{\"id\":2,\"command\":\"volume\",\"percent\":50}\n"));
    EXPECT_EQ(*serve->nextEvent(), (json{{"id", 1}, {"ok", true}}));
    EXPECT_EQ(*serve->nextEvent(), (json{{"event", "error"}, {"message", overlongMessage}}));
    EXPECT_EQ(*serve->nextEvent(), (json{{"id", 2}, {"ok", true}}));

    // 100 MB as an output name: held, decoded or echoed, it would cost hundreds of megabytes.
    const long peakBefore = serve->peakResidentKilobytes();
    const std::string chunk(1 << 20, 'n');
    ASSERT_TRUE(serve->writeMalformed("{\"id\":3,\"command\":\"output\",\"name\":\""));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(serve->writeMalformed(chunk));
    ASSERT_TRUE(serve->writeMalformed("\"}\n"));
    ASSERT_TRUE(serve->write("{\"id\":4,\"command\":\"volume\",\"percent\":50}\n"));
    EXPECT_EQ(*serve->nextEvent(), (json{{"event", "error"}, {"message", overlongMessage}}));
    EXPECT_EQ(*serve->nextEvent(), (json{{"id", 4}, {"ok", true}}));
    const long peakAfter = serve->peakResidentKilobytes();
    if (!sanitized) {
        EXPECT_LT(peakAfter - peakBefore, 8 * 1024)
            << "peak resident memory grew from " << peakBefore << " kB to " << peakAfter << " kB";
    }

    // A control character at the end of a string of half a megabyte.
    ASSERT_TRUE(
        serve->writeMalformed("{\"id\":5,\"command\":\"output\",\"name\":\"" + std::string(500'000, 'a') + "\x01\"}\n"));
    const auto error = serve->nextEvent();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ((*error)["event"], "error");
    EXPECT_LT(error->dump().size(), 400u) << error->dump().substr(0, 400);
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
    EXPECT_TRUE(serve->remainingEvents().empty());
}

// Closed standard descriptors at start: standard output closed leaves nothing to speak; the
// others become /dev/null, so no file of ours or of the plug-in's takes their place.
TEST_F(ServeFaults, ClosedStandardDescriptorsAreNeverTakenByAnythingElse) {
    {
        SCOPED_TRACE("standard output closed");
        auto serve = start({}, false, {STDOUT_FILENO});
        EXPECT_EQ(serve->wait(5000ms), 1);
        EXPECT_NE(serve->standardError().find("standard output is closed"), std::string::npos)
            << serve->standardError();
    }
    {
        SCOPED_TRACE("standard error closed");
        // The chatty piano prints on every block: none of it may reach the protocol.
        auto serve = start({}, true, {STDERR_FILENO});
        command(*serve, midiLine(1, {0x90, 0x3C, 0x64}), 1);
        std::this_thread::sleep_for(300ms);
        command(*serve, midiLine(2, {0x80, 0x3C, 0x00}), 2);
        serve->closeInput();
        EXPECT_EQ(serve->wait(), 0);
        EXPECT_EQ(serve->unframedOutput(), "");
        EXPECT_TRUE(serve->remainingEvents().empty());
    }
    {
        SCOPED_TRACE("standard input closed");
        auto serve = start({}, false, {STDIN_FILENO});
        EXPECT_EQ(serve->wait(5000ms), 0);
        EXPECT_TRUE(serve->remainingEvents().empty());
    }
}

// What a plug-in leaves unfinished on standard error stays on its own line: ours start at a
// line boundary.
TEST_F(ServeFaults, OurDiagnosticLinesStartAtALineBoundaryWhateverThePluginWrites) {
    auto serve = start({}, true);
    command(*serve, midiLine(1, {0xB0, 119, 1}), 1);  // "chatty piano: a line left open", no end
    ASSERT_TRUE(waitForStandardError(*serve, "chatty piano: going quiet\n")) << serve->standardError();
    server.kill();
    const std::string ours = "no sound until the audio server is back";
    EXPECT_TRUE(waitForStandardError(*serve, ours)) << serve->standardError();
    serve->closeInput();
    EXPECT_EQ(serve->wait(), 0);
    const std::string error = serve->standardError();
    const size_t at = error.find(ours);
    ASSERT_NE(at, std::string::npos) << error;
    EXPECT_TRUE(at == 0 || error[at - 1] == '\n') << error.substr(at >= 200 ? at - 200 : 0, 400);
    EXPECT_NE(error.find("chatty piano: a line left open\n"), std::string::npos) << "forwarded whole at the end";
}

// A save that fails at the end is reported, with the id of a `shutdown` that carried one, and the
// process still ends.
TEST_F(ServeFaults, AFailedSaveAtTheEndIsReportedAndTheProcessStillEnds) {
    for (const bool byCommand : {true, false}) {
        SCOPED_TRACE(byCommand ? "shutdown command" : "end of input");
        ScratchDirectory scratch;
        const fs::path state = scratch.path / "states" / "piano.plist";
        auto serve = start({"--state", state.string()});
        // Where the state's folder should go there is now a file: no save can succeed.
        fs::create_directories(scratch.path);
        std::ofstream(scratch.path / "states") << "in the way";
        if (byCommand) {
            ASSERT_TRUE(serve->write("{\"id\":9,\"command\":\"shutdown\"}\n"));
        } else {
            serve->closeInput();
        }
        EXPECT_EQ(serve->wait(), 0);
        const auto events = serve->remainingEvents();
        ASSERT_EQ(events.size(), 1u) << json(events).dump();
        if (byCommand) {
            EXPECT_EQ(events[0]["id"], 9);
            EXPECT_EQ(events[0]["ok"], false);
        } else {
            EXPECT_EQ(events[0]["event"], "error");
            EXPECT_FALSE(events[0].contains("id"));
        }
        const std::string message = events[0].value("message", "");
        EXPECT_NE(message.find(state.string()), std::string::npos) << message;
        EXPECT_NE(serve->standardError().find("the state was not saved at shutdown: " + message + "\n"),
                  std::string::npos)
            << serve->standardError();
        EXPECT_FALSE(fs::exists(state));
    }
}

}  // namespace
}  // namespace quillora
