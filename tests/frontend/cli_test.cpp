// The command line end to end: the real executable as a child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "frontend/commands.hpp"
#include "subprocess.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::framedPayloads;
using testing::ProcessResult;
using testing::runProcess;
using testing::ScratchDirectory;
const auto& events = testing::framedEvents;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;

// usageText ends without a newline, so the one the executable prints after it is added here.
std::string readUsage() {
    return std::string(usageText) + "\n";
}

// Takes the arguments by value because the executable's path is inserted in front of them; callers
// pass just what follows the program name.
ProcessResult host(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment = {}) {
    arguments.insert(arguments.begin(), hostPath);
    return runProcess(arguments, environment);
}

// Compared as a whole object, so an additional field in the event would fail the test too.
nlohmann::json errorEvent(std::string_view message) {
    return {{"event", "error"}, {"message", message}};
}

TEST(CommandLine, UsageTextAndExitStatus) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // A missing or empty command word prints the usage and succeeds; an unknown one prints the
    // same text, also on standard output, but exits with 1. Command words are case-sensitive, and
    // a leading "--plugin" counts as an unknown command.
    for (const auto& c :
         std::vector<Case>{{{}, 0}, {{""}, 0}, {{"LIST"}, 1}, {{"--plugin", "vsl"}, 1}, {{"help"}, 1}}) {
        const auto result = host(c.arguments);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.standardOutput, readUsage());
    }
}

TEST(CommandLine, ArgumentErrorsAreOneErrorEventBeforeAnyReadyEvent) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The rows also fix the order of the checks: plugin, then MIDI, then output. With both --midi
    // and --out missing, the message is about --midi. In the last row --state swallows "--plugin"
    // as its value, so no plugin is left; in the row before it the trailing --out has no value and
    // counts as absent.
    const std::vector<Case> cases = {
        {{"render", "--plugin", "VSL"}, "--plugin must be vsl or pianoteq"},
        {{"render", "--plugin", ""}, "--plugin must be vsl or pianoteq"},
        {{"render", "--midi", "a.mid", "--out", "a.wav"}, "--plugin must be vsl or pianoteq"},
        {{"render", "--plugin", "vsl", "--out", "x.wav"}, "--midi is required"},
        {{"render", "--plugin", "vsl"}, "--midi is required"},
        {{"render", "--plugin", "pianoteq", "--midi", "a.mid", "--out"}, "--out is required"},
        {{"render", "--state", "--plugin", "vsl", "--midi", "a.mid", "--out", "a.wav"},
         "--plugin must be vsl or pianoteq"},
    };
    for (const auto& c : cases) {
        const auto result = host(c.arguments);
        EXPECT_EQ(result.exitStatus, 1);
        // Comparing the entire output shows that no ready event came first. The frame starts with
        // a newline, so it begins on a fresh line even after unfinished output.
        EXPECT_EQ(result.standardOutput, "\nQUILLORA_JSON " + errorEvent(c.message).dump() + "\n");
    }
}

// TMPDIR points into an empty scratch directory, so whatever is found there afterwards was written
// by the probe. The plugin error together with a file on disk proves the order of the two steps.
TEST(CommandLine, ProbeWritesItsMidiFileBeforeCheckingThePlugin) {
    ScratchDirectory tmp;
    const auto result = host({"probe", "--tail", "9"}, {{"TMPDIR", tmp.path.string()}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(events(result), std::vector<nlohmann::json>{errorEvent("--plugin must be vsl or pianoteq")});

    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(tmp.path)) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    // A random (version 4) UUID in upper case: the third group starts with 4 and the fourth with
    // 8, 9, A or B.
    static const std::regex name(
        "quillora-piano-host-probe-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.mid");
    EXPECT_TRUE(std::regex_match(written[0].filename().string(), name)) << written[0];
    std::ifstream file(written[0], std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::vector<uint8_t>(probeMidi.begin(), probeMidi.end()));
}

TEST(CommandLine, ProbeReportsAnUnwritableTemporaryDirectory) {
    ScratchDirectory tmp;
    // This directory is not created, so writing the MIDI file into it must fail. The plugin name
    // is valid, which leaves the file as the sole cause of the error.
    const auto missing = tmp.path / "missing";
    const auto result = host({"probe", "--plugin", "pianoteq"}, {{"TMPDIR", missing.string()}});
    EXPECT_EQ(result.exitStatus, 1);
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 1u);
    const std::string message = lines[0]["message"];
    // Only the start and the end of the message are compared, since the file name between them is
    // random.
    EXPECT_TRUE(message.starts_with("Could not create probe MIDI: " + missing.string())) << message;
    EXPECT_TRUE(message.ends_with("No such file or directory")) << message;
}

// Once the arguments pass the first checks, the ready event is sent, and later failures follow it
// as a second event.
TEST(CommandLine, RenderFailuresAfterTheReadyEvent) {
    ScratchDirectory tmp;
    const std::string midi = (tmp.path / "absent.mid").string();
    const auto result =
        host({"render", "--plugin", "pianoteq", "--midi", midi, "--out", (tmp.path / "a.wav").string()});
    EXPECT_EQ(result.exitStatus, 1);
    const auto lines = events(result);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              (nlohmann::json{{"event", "ready"}, {"mode", "render"}, {"plugin", "pianoteq"}, {"protocol", 1}}));
    EXPECT_EQ(lines[1]["event"], "error");
    const std::string message = lines[1]["message"];
    // The status number after the minus sign is left open.
    EXPECT_TRUE(message.starts_with("Reading MIDI " + midi + " failed (CoreAudio -")) << message;

    // "nan" parses as a number, so it takes a check of its own to reject it. The MIDI file is
    // absent here as well, yet the error names the timeout: that check comes before the file is
    // read.
    const auto nanTimeout =
        host({"render", "--plugin", "vsl", "--midi", midi, "--out", "a.wav", "--ready-timeout", "nan"});
    EXPECT_EQ(nanTimeout.exitStatus, 1);
    const auto nanLines = events(nanTimeout);
    ASSERT_EQ(nanLines.size(), 2u);
    EXPECT_EQ(nanLines[0]["event"], "ready");
    EXPECT_EQ(nanLines[1], errorEvent("--ready-timeout must be a number of seconds"));
}

}  // namespace
}  // namespace quillora
