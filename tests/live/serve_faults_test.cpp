// `serve` as a misbehaving parent, a failing server and a user at a terminal meet it: signals, lines
// without bound, closed standard descriptors, plug-in output on standard error, saves that fail at
// the end. The real executable through real pipes on a private audio server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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
/// The home whose LV2 directory registers the crashing test piano under `pianoteq`.
#ifndef QUILLORA_CRASHING_HOME
#define QUILLORA_CRASHING_HOME "/nonexistent/crashing-home"
#endif
const fs::path crashingHome = QUILLORA_CRASHING_HOME;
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
        return launch(extra, chatty ? chattyHome : fs::path(), {}, closedDescriptors);
    }

    /// `serve` with the test piano registered in `home` (none: the MDA Piano), `environment` added
    /// to the server's, and standard error read unless `readStandardError` is false.
    std::unique_ptr<ServeProcess> launch(std::vector<std::string> extra, const fs::path& home,
                                         std::map<std::string, std::string> more = {},
                                         std::vector<int> closedDescriptors = {}, bool readStandardError = true) {
        std::vector<std::string> argv = {hostPath, "serve", "--plugin", "pianoteq"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto environment = server.clientEnvironment();
        if (!home.empty()) {
            environment["HOME"] = home.string();
            environment["LV2_PATH"] = (home / ".lv2").string();
        }
        for (const auto& [key, value] : more) environment[key] = value;
        auto serve = std::make_unique<ServeProcess>(argv, environment, closedDescriptors, readStandardError);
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

/// Lines of `text` that contain `part`.
size_t countLinesWith(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
    return count;
}

// A plug-in that floods standard error (one line 50 times, then 50 others, on every block): the
// repeats are collapsed, the rest capped at 200 lines a second with a count of what was left out,
// and commands are answered throughout; with standard error not read, the same holds, the lines
// that found no room are counted and said once it is read again, and SIGTERM still ends the
// process at once.
TEST_F(ServeFaults, AFloodOfPluginOutputIsCollapsedCappedAndNeverHoldsTheHost) {
    for (const bool readStandardError : {true, false}) {
        SCOPED_TRACE(readStandardError ? "standard error read" : "standard error read only late");
        auto serve = launch({}, chattyHome, {}, {}, readStandardError);
        command(*serve, midiLine(1, {0xB0, 119, 3}), 1);
        const auto floodStart = std::chrono::steady_clock::now();
        for (int64_t id = 2; id < 200; ++id) {
            ASSERT_NO_FATAL_FAILURE(command(*serve, midiLine(id, {0x90, 0x3C, 0x64}), id));
            std::this_thread::sleep_for(10ms);
        }
        if (!readStandardError) {
            EXPECT_GT(serve->unreadErrorBytes(), 2048u) << "standard error should be full";
            serve->startReadingStandardError();
            EXPECT_TRUE(waitForStandardError(*serve, "standard error was not read; ")) << serve->standardError();
            const std::regex leftOut("standard error was not read; ([0-9]+) lines were left out\n");
            std::smatch match;
            const std::string error = serve->standardError();
            ASSERT_TRUE(std::regex_search(error, match, leftOut)) << error.substr(0, 6000);
            EXPECT_GT(std::stoul(match[1].str()), 10u);
            ASSERT_NO_FATAL_FAILURE(command(*serve, midiLine(300, {0x80, 0x3C, 0x00}), 300));
        }
        serve->signal(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(serve->wait(10s), 128 + SIGTERM);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
        if (!readStandardError) continue;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        const std::string error = serve->standardError();
        const size_t forwarded = countLinesWith(error, "chatty piano: ");
        const size_t notes = countLinesWith(error, "last line repeated ");
        EXPECT_GT(countLinesWith(error, "last line repeated 49 times"), 0u) << error.substr(0, 3000);
        EXPECT_GT(countLinesWith(error, " lines of plug-in output (more than 200 lines or 64 KiB in a second)"), 0u)
            << error.substr(0, 3000);
        // Hundreds of blocks wrote 100 lines each; at most 200 a second (notes of repeats included)
        // pass, and one note a second ends each second.
        EXPECT_LE(forwarded + notes, static_cast<size_t>(200 * (seconds + 1) + 2 * (seconds + 1))) << seconds << " s";
        EXPECT_GT(forwarded, 100u);
    }
}

// A plug-in that crashes under `serve`: one error event naming the signal (and, for a faulting
// instruction, the library that holds it) after the ready event, then death by that signal. The
// overflow exhausts the audio thread's stack (the plug-in's run call), where only the alternate
// stack leaves room for the report.
TEST_F(ServeFaults, APluginCrashLeavesOneErrorEventNamingTheSignalAndTheLibrary) {
    rlimit noCore{0, 0};
    ::getrlimit(RLIMIT_CORE, &noCore);
    noCore.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct Case {
        int key;
        int signal;
        const char* name;
        bool namesLibrary;
    };
    for (const Case c : {Case{60, SIGSEGV, "SIGSEGV", true}, Case{61, SIGSEGV, "SIGSEGV", true},
                         Case{62, SIGABRT, "SIGABRT", false}}) {
        SCOPED_TRACE(std::to_string(c.key) + " " + c.name);
        auto serve = launch({}, crashingHome);
        ASSERT_TRUE(serve->write(midiLine(1, {0x90, c.key, 0x64})));
        serve->wait(10s);
        EXPECT_EQ(serve->terminatingSignal(), c.signal) << serve->standardError();
        auto events = serve->remainingEvents();
        // The reply to the note may come before the crash; nothing comes after the report.
        if (!events.empty() && events.front().contains("id")) events.erase(events.begin());
        ASSERT_EQ(events.size(), 1u) << json(events).dump();
        json expected = {{"event", "error"},
                         {"message", "Pianoteq crashed (signal " + std::to_string(c.signal) + ")"},
                         {"signal", c.name}};
        if (c.namesLibrary) {
            ASSERT_TRUE(events[0].contains("library")) << events[0].dump();
            EXPECT_EQ(
                events[0]["library"],
                fs::canonical(crashingHome / ".lv2" / "quillora-crashing-piano.lv2" / "crashing_piano.so").string());
            expected["library"] = events[0]["library"];
        }
        EXPECT_EQ(events[0], expected);
    }
}

/// A field of /proc/<pid>/status ("SigBlk", "PPid"), empty when the process is gone.
std::string statusField(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            const size_t start = line.find_first_not_of(" \t", key.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

/// Whether `pid` still runs (a zombie does not).
bool stillRuns(pid_t pid) {
    const std::string state = statusField(pid, "State");
    return !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

// What a plug-in starts (posix_spawn or fork and exec, while it is instantiated or while it plays)
// has no signal blocked or ignored, and every end of `serve` leaves none of it running and comes
// within 2 s.
TEST_F(ServeFaults, HelperProcessesStartWithCleanSignalsAndEndWithTheHost) {
    enum class End { shutdown, endOfInput, sigterm };
    struct Case {
        const char* name;
        const char* atStart;  // QUILLORA_CHATTY_HELPER, or the controller value that starts one
        int controllerValue;
        End end;
        int status;
    };
    const Case cases[] = {
        {"posix_spawn at instantiation, shutdown", "spawn", 0, End::shutdown, 0},
        {"posix_spawn while playing, end of input", "", 4, End::endOfInput, 0},
        {"fork and exec while playing, SIGTERM", "", 5, End::sigterm, 128 + SIGTERM},
        {"fork and exec at instantiation, SIGTERM", "fork", 0, End::sigterm, 128 + SIGTERM},
    };
    const std::regex started("chatty piano: started helper (-?[0-9]+)\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto serve = launch({}, chattyHome, {{"QUILLORA_CHATTY_HELPER", c.atStart}});
        if (c.controllerValue != 0) command(*serve, midiLine(1, {0xB0, 119, c.controllerValue}), 1);
        ASSERT_TRUE(waitForStandardError(*serve, "chatty piano: started helper ")) << serve->standardError();
        std::smatch match;
        std::string error;
        for (int i = 0; i < 100 && !std::regex_search(error = serve->standardError(), match, started); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(match.empty()) << error;
        const pid_t helper = std::stoi(match[1].str());
        ASSERT_GT(helper, 0) << error;
        EXPECT_EQ(statusField(helper, "PPid"), std::to_string(serve->pid()));
        EXPECT_EQ(statusField(helper, "SigBlk"), "0000000000000000");
        // The C library's posix_spawn (and system) leave its two internal signals, 32 and 33, ignored
        // in the child; no program can use them. Every other one must be at its default.
        const uint64_t ignored = std::stoull(statusField(helper, "SigIgn"), nullptr, 16);
        EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u) << std::hex << ignored;

        const auto ending = std::chrono::steady_clock::now();
        switch (c.end) {
            case End::shutdown:
                ASSERT_TRUE(serve->write("{\"id\":9,\"command\":\"shutdown\"}\n"));
                break;
            case End::endOfInput:
                serve->closeInput();
                break;
            case End::sigterm:
                serve->signal(SIGTERM);
                break;
        }
        EXPECT_EQ(serve->wait(10s), c.status) << serve->standardError();
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 2s);
        for (int i = 0; i < 100 && stillRuns(helper); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(stillRuns(helper)) << "the helper outlived the host";
        if (stillRuns(helper)) ::kill(helper, SIGKILL);
    }
}

// A parent that stops reading standard output (its pipe full, the reader blocked in a reply), then
// SIGTERM with a save that fails: the end gives up the replies it cannot write, writes its
// standard-error line and ends with 143 within a few seconds.
TEST_F(ServeFaults, AParentThatStopsReadingCannotHoldTheEndWhenTheSaveFails) {
    ScratchDirectory scratch;
    const fs::path state = scratch.path / "states" / "piano.plist";
    auto serve = launch({"--state", state.string()}, {});
    fs::create_directories(scratch.path);
    std::ofstream(scratch.path / "states") << "in the way";
    serve->pauseOutput(true);
    // Replies enough to fill the pipe many times over, from a thread of their own: the test's own
    // write blocks once the host stops reading.
    std::thread writer([&] {
        const std::string line = "{\"id\":1,\"command\":\"volume\",\"percent\":50}\n";
        for (int i = 0; i < 20000 && serve->write(line); ++i) {
        }
    });
    for (int i = 0; i < 500 && serve->unreadOutputBytes() < 60000; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(serve->unreadOutputBytes(), 60000u) << "standard output should be full";
    std::this_thread::sleep_for(200ms);
    serve->signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    const int status = serve->wait(15s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    writer.join();
    EXPECT_EQ(status, 128 + SIGTERM) << serve->standardError();
    EXPECT_LT(took, 4s);
    EXPECT_NE(serve->standardError().find("the state was not saved at shutdown: "), std::string::npos)
        << serve->standardError();
}

}  // namespace
}  // namespace quillora
