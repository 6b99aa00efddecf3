// The serve command through real pipes: the protocol's edge cases, state saving, the end of the
// process, and a soak of random and mutated command lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/plist/plugin_state.hpp"
#include "pulse_server.hpp"
#include "sanitized_build.hpp"
#include "serve_process.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ServeProcess;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
// The message expected for a command name the host does not know.
const std::string genericUnknown = "The operation couldn't be completed. (PianoHostCore.HostCommandError error 1.)";

// Shortens the soak and turns off its memory limit, both of which depend on a build without
// sanitizers.
constexpr bool sanitized = testing::sanitizedBuild;

/// One private audio server for the protocol tests: they need an output, not a particular one.
const testing::PrivatePulseServer& audioServer() {
    // Stopped when the test program ends.
    static const testing::PrivatePulseServer server({testing::PulseSinkSpec{"speakers", "Speakers (Built-in)"}});
    return server;
}

/// `serve` against the private audio server.
class Serve : public ServeProcess {
public:
    // The server is started by the first call of `audioServer()`, thus before the first child that
    // needs its environment, and is shared by later tests in the same program.
    explicit Serve(const std::vector<std::string>& argv) : ServeProcess(argv, audioServer().clientEnvironment()) {}
};

std::vector<std::string> serveArguments(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {hostPath, "serve", "--plugin", "pianoteq"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// A path of its own for each process and test, cleared before and after use. The constructor does
// not create the directory, so a test can check that the host does. It needs a running test,
// because the name comes from the current test's info.
struct ScratchDirectory {
    fs::path path = fs::temp_directory_path() / ("quillora-serve-test-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ScratchDirectory() { fs::remove_all(path); }
    ~ScratchDirectory() { fs::remove_all(path); }
};

// The defaults passed to `value` turn a missing key into a failed comparison instead of an
// exception. EXPECT is used because ASSERT cannot appear in a function that returns a value.
json readyEvent(const json& event) {
    EXPECT_EQ(event.value("event", ""), "ready") << event.dump();
    EXPECT_EQ(event.value("plugin", ""), "pianoteq");
    EXPECT_EQ(event.value("protocol", 0), 1);
    EXPECT_GT(event.value("sampleRate", 0.0), 0.0);
    return event;
}

TEST(ServeProtocol, AnswersEveryLineInOrderAndEndsWithTheInput) {
    // Written before the host is ready: the lines wait in the pipe, the ready event comes first.
    Serve serve(serveArguments());
    // An empty line is skipped without an answer, unlike the line of blanks after it, which yields
    // an error event.
    serve.write("\n");
    serve.writeMalformed(
        "   \n"
        "not json at all\n"
        "{\"id\":5,\"command\":\"Shutdown\"}\n");
    // Without an id a valid command is carried out silently, so the first of these lines has no
    // entry in `expected`. A percentage of 250 is accepted.
    serve.write(
        "{\"command\":\"volume\",\"percent\":40}\n"
        "{\"id\":6,\"command\":\"volume\",\"percent\":250}\n"
        "{\"id\":7,\"command\":\"midi\",\"bytes\":[144,60,100],\"delayFrames\":512}\n");
    // Four bytes are too many for one message. The carriage return before the line feed is
    // tolerated, as the valid line with id 9 shows.
    serve.writeMalformed("{\"id\":8,\"command\":\"midi\",\"bytes\":[144,60,100,1]}\r\n");
    serve.write(
        "{\"id\":9,\"command\":\"midi\",\"bytes\":[128,60,0]}\r\n"
        "{\"command\":\"midi\",\"bytes\":[176,123,0]}\n"
        "{\"id\":10,\"command\":\"output\"}\n"
        "{\"id\":11,\"command\":\"output\",\"name\":\"Null Output\"}\n"
        "{\"id\":12,\"command\":\"output\",\"name\":\"no such device\"}\n"
        "{\"id\":3,\"command\":\"saveState\"}\n"
        "{\"id\":4,\"command\":\"showEditor\"}\n");
    // The second line holds a byte that is not valid UTF-8, yet its id still comes back in the
    // error.
    serve.writeMalformed(
        "{\"id\":\"13\",\"command\":\"nope\"}\n"
        "{\"id\":14,\"command\":\"midi\",\"bytes\":\"\xff\"}\n");
    // The editor's answer comes from the main thread: it may overtake or follow later replies.
    // The MDA Piano has no editor; without a display the answer says that no display is available.
    auto isEditorAnswer = [](const json& event) {
        // `ok` defaults to true here, so an event that lacks it is not taken for the editor's
        // refusal.
        if (!event.contains("id") || event["id"] != 4 || event.value("ok", true)) return false;
        const std::string message = event.value("message", "");
        return message == "Pianoteq returned no editor" || message.rfind("No display is available", 0) == 0;
    };
    // The end of input ends the process at once, so the input stays open until the editor has
    // answered; everything read until then is kept.
    std::vector<json> events;
    // Stops as soon as the newest event is the editor's answer; replies that come later are picked
    // up by `remainingEvents`.
    while (events.empty() || !isEditorAnswer(events.back())) {
        const auto event = serve.nextEvent();
        ASSERT_TRUE(event.has_value()) << "no editor answer; read so far: " << json(events).dump();
        events.push_back(*event);
    }
    serve.closeInput();
    EXPECT_EQ(serve.wait(), 0);
    // Called after `wait`, which has joined the reader, so nothing can still be on its way.
    for (auto& event : serve.remainingEvents()) events.push_back(std::move(event));
    ASSERT_FALSE(events.empty());
    readyEvent(events[0]);
    // The loop above stops at the first such answer; counting over the full list also catches a
    // second one.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), isEditorAnswer), 1) << json(events).dump();
    // With the one answer of uncertain position gone, the rest must be in the order of the lines.
    events.erase(std::remove_if(events.begin(), events.end(), isEditorAnswer), events.end());
    // 17 lines were sent. Three get no answer (the empty one and two valid ones without an id) and
    // the editor's was removed, which leaves 13 entries.
    const std::vector<json> expected = {
        json{{"event", "error"}},  // "   "
        json{{"event", "error"}},  // not JSON
        json{{"event", "error"}, {"id", 5}, {"message", genericUnknown}},
        json{{"id", 6}, {"ok", true}},
        json{{"id", 7}, {"ok", true}},
        json{{"event", "error"},
             {"id", 8},
             {"message", "The operation couldn't be completed. (PianoHostCore.HostCommandError error 0.)"}},
        json{{"id", 9}, {"ok", true}},
        json{{"id", 10}, {"ok", true}},
        json{{"id", 11}, {"ok", true}},
        json{{"id", 12}, {"ok", true}},
        json{{"id", 3}, {"message", "No state path was configured"}, {"ok", false}},
        json{{"event", "error"}},  // an id that is a string is no id
        json{{"event", "error"}, {"id", 14}},
    };
    // One more than expected for the ready event at index 0, hence `i + 1` below. This has to be
    // an ASSERT, since the loop relies on the size.
    ASSERT_EQ(events.size(), expected.size() + 1) << json(events).dump();
    for (size_t i = 0; i < expected.size(); ++i) {
        const json& event = events[i + 1];
        // Compares just the keys listed, so an entry without a message accepts whatever wording
        // the host uses.
        for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(event[key], value) << i << ": " << event.dump();
        if (!expected[i].contains("id")) {
            EXPECT_FALSE(event.contains("id")) << event.dump();
        }
        if (expected[i].contains("event")) {
            EXPECT_TRUE(event["message"].is_string()) << event.dump();
        }
    }
    // Nothing but framed events and blank lines may appear on standard output.
    EXPECT_EQ(serve.unframedOutput(), "");
}

TEST(ServeProtocol, SaveStateWritesTheFileAtomicallyAndShutdownWithAnIdEndsAtOnce) {
    // Declared before `serve` so that it is destroyed after it: the child is gone before its
    // directory is removed.
    ScratchDirectory scratch;
    const fs::path state = scratch.path / "nested" / "piano.plist";
    Serve serve(serveArguments({"--state", state.string(), "--volume", "250"}));
    readyEvent(*serve.nextEvent());
    serve.write("{\"id\":4,\"command\":\"saveState\"}\n");
    // The event that names the file comes before the reply to the command.
    EXPECT_EQ(*serve.nextEvent(), (json{{"event", "stateSaved"}, {"path", state.string()}}));
    EXPECT_EQ(*serve.nextEvent(), (json{{"id", 4}, {"ok", true}}));
    ASSERT_TRUE(fs::is_regular_file(state));
    // A single entry in the directory shows that no temporary file was left beside the state.
    EXPECT_EQ(std::distance(fs::directory_iterator(state.parent_path()), fs::directory_iterator{}), 1);
    std::ifstream file(state, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // The signature of a binary property list.
    EXPECT_EQ(bytes.substr(0, 8), "bplist00");
    const auto dictionary =
        decodePluginState(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), state.string());
    EXPECT_TRUE(dictionary.contains("plugin"));

    // With the first file gone, the one checked at the end can come only from the shutdown.
    fs::remove(state);
    // Both lines go out in one write, so the second is normally already waiting when the shutdown
    // is handled; it must still get no answer.
    serve.write("{\"id\":9,\"command\":\"shutdown\"}\n{\"id\":10,\"command\":\"volume\",\"percent\":1}\n");
    EXPECT_EQ(serve.wait(), 0);
    // The reply is the sole event: saving on shutdown reports no `stateSaved`.
    EXPECT_EQ(serve.remainingEvents(), (std::vector<json>{json{{"id", 9}, {"ok", true}}}));
    EXPECT_TRUE(fs::is_regular_file(state)) << "shutdown saves the state";
}

TEST(ServeProtocol, EndOfInputSavesTheStateIntoMissingDirectoriesAndWritesNothingMore) {
    ScratchDirectory scratch;
    const fs::path state = scratch.path / "a" / "b" / "piano.plist";
    Serve serve(serveArguments({"--state", state.string()}));
    readyEvent(*serve.nextEvent());
    // It has no id, so a reply would be wrong; an error event about the missing line feed would
    // show up below as well.
    serve.write("{\"command\":\"midi\",\"bytes\":[144,60,100]}");  // a last line without a line feed
    serve.closeInput();
    EXPECT_EQ(serve.wait(), 0);
    // The state is saved silently at the end of input, without the event an explicit `saveState`
    // produces.
    EXPECT_TRUE(serve.remainingEvents().empty());
    EXPECT_TRUE(fs::is_regular_file(state));
}

TEST(ServeProtocol, StartUpFailuresAreOneErrorEventAndStatusOne) {
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{hostPath, "serve"}, {hostPath, "serve", "--plugin", "VSL"}}) {
        // The input stays open throughout, so the host has to end by itself. A missing plugin and
        // one in the wrong case get the same message.
        Serve serve(arguments);
        EXPECT_EQ(serve.wait(), 1);
        EXPECT_EQ(serve.remainingEvents(),
                  (std::vector<json>{json{{"event", "error"}, {"message", "--plugin must be vsl or pianoteq"}}}));
    }
    // No audio server at all.
    ServeProcess noServer(serveArguments(),
                          {{"PULSE_SERVER", "unix:/nonexistent/quillora/native"}, {"QUILLORA_AUDIO", "pulseaudio"}});
    // This child is a plain `ServeProcess`, because `Serve` would point it at the working private
    // server.
    EXPECT_EQ(noServer.wait(), 1);
    const auto noServerEvents = noServer.remainingEvents();
    ASSERT_EQ(noServerEvents.size(), 1u);
    EXPECT_EQ(noServerEvents[0]["event"], "error");
    // Just this fragment is compared, as the rest of the message is not fixed by the test.
    EXPECT_NE(noServerEvents[0]["message"].get<std::string>().find("(CoreAudio "), std::string::npos)
        << noServerEvents[0].dump();

    ScratchDirectory scratch;
    // A directory in place of the state file cannot be read as one, which must stop the host at
    // start-up.
    fs::create_directories(scratch.path / "state-is-a-directory");
    Serve serve(serveArguments({"--state", (scratch.path / "state-is-a-directory").string()}));
    EXPECT_EQ(serve.wait(), 1);
    const auto events = serve.remainingEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "error");
}

/// One random command line and whether (and with which id) it must be answered.
struct SoakLine {
    // Holds no line feed; the test adds it when it joins the lines into a batch.
    std::string text;
    // Empty when no answer with an id may come. The host may still send an error event without
    // one.
    std::optional<int64_t> answeredId;
};

// Produces the soak's input from a seeded generator, so the same build repeats the same lines and
// a failure can be reproduced.
class SoakLines {
public:
    explicit SoakLines(uint32_t seed) : random_(seed) {}

    SoakLine next(int64_t id) {
        // Of ten kinds, 0 to 5 carry an id and must be answered, so about 600,000 of a million
        // lines are. The others are empty, random or mutated.
        const int kind = pick(10);
        switch (kind) {
            case 0:
            case 1:
            case 2:
            case 3:
                return {"{\"id\":" + std::to_string(id) + ",\"command\":\"midi\",\"bytes\":" + midiBytes() +
                            (pick(4) == 0 ? ",\"delayFrames\":" + std::to_string(pick(2000)) : "") + "}",
                        id};
            case 4:
                // Runs from -100 to 199, so values below 0 and above 100 occur too, and each must
                // be answered.
                return {"{\"id\":" + std::to_string(id) +
                            ",\"command\":\"volume\",\"percent\":" + std::to_string(pick(300) - 100) + "}",
                        id};
            case 5:
                // Refused by decoding, answered with the id all the same.
                return {"{\"id\":" + std::to_string(id) + ",\"command\":\"" +
                            (pick(2) == 0 ? "midi\",\"bytes\":[]" : "volume\"") + "}",
                        id};
            case 6:
                return {"", std::nullopt};
            case 7:
                return {randomText(), std::nullopt};
            default: {
                // A valid id-less line with bytes flipped, cut short or doubled.
                std::string text = "{\"command\":\"midi\",\"bytes\":" + midiBytes() + "}";
                // The text has no id, and none of the three changes can add one, so an answer with
                // an id would be an error. A changed byte may also leave the line valid.
                switch (pick(3)) {
                    case 0:
                        text[pick(static_cast<int>(text.size()))] = static_cast<char>(pick(256));
                        break;
                    case 1:
                        // The new length is at least one short of the full text and may be 0,
                        // which gives an empty line.
                        text.resize(static_cast<size_t>(pick(static_cast<int>(text.size()))));
                        break;
                    default:
                        // Two complete objects on one line, which is not one JSON value.
                        text += text;
                        break;
                }
                // A line feed put in by the byte change would split this into two lines, so such a
                // text is replaced.
                if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) text = "x";
                return {text, std::nullopt};
            }
        }
    }

private:
    // Returns 0 to `bound - 1`; `bound` must be at least 1.
    int pick(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }
    std::string midiBytes() {
        static constexpr int statuses[] = {0x90, 0x80, 0xB0, 0x90, 0x90};
        // The low four bits take the channel: 0x90 with 3 gives 147. Three of the five entries are
        // 0x90, which makes that status the most frequent.
        const int status = statuses[pick(5)] | pick(16);
        // One to three bytes whatever the status, so a message can be shorter than its status
        // calls for and must be answered all the same.
        const int count = 1 + pick(3);
        std::string text = "[" + std::to_string(status);
        for (int i = 1; i < count; ++i) text += "," + std::to_string(pick(128));
        return text + "]";
    }
    std::string randomText() {
        std::string text(static_cast<size_t>(pick(60)), ' ');
        for (char& c : text) {
            c = static_cast<char>(pick(256));
            // Keeps the text on one line; the brace also makes it look more like the start of an
            // object.
            if (c == '\n' || c == '\r') c = '{';
        }
        // A length of 0 would give the empty line that kind 6 already covers.
        return text.empty() ? "?" : text;
    }

    std::mt19937 random_;
};

TEST(ServeProtocol, SoakOfRandomAndMutatedLinesIsAnsweredInOrderWithFlatMemory) {
    const int64_t lineCount = sanitized ? 100'000 : 1'000'000;
    Serve serve(serveArguments());
    // Taken out first, as it has no id and would otherwise count towards `eventsWithoutId`.
    readyEvent(*serve.nextEvent());

    SoakLines lines(20261216);
    std::vector<int64_t> expectedIds;
    std::string batch;
    long earlyKilobytes = 0;
    long lateKilobytes = 0;
    std::vector<json> answered;
    size_t eventsWithoutId = 0;
    // Takes what has already arrived without waiting, so that writing goes on and the queue stays
    // short.
    auto drain = [&] {
        while (auto event = serve.nextEvent(std::chrono::milliseconds(0))) {
            if (event->contains("id")) {
                answered.push_back(std::move(*event));
            } else {
                ++eventsWithoutId;
            }
        }
    };
    for (int64_t i = 0; i < lineCount; ++i) {
        const SoakLine line = lines.next(i);
        if (line.answeredId) expectedIds.push_back(*line.answeredId);
        batch += line.text;
        batch += '\n';
        // Most lines are broken on purpose; the valid ones are of shapes other tests write.
        if (batch.size() > 32768) {
            // Can block while the host catches up. That does not deadlock, because the reader
            // thread keeps emptying the host's output in the meantime.
            ASSERT_TRUE(serve.writeMalformed(batch)) << "the host stopped reading at line " << i;
            batch.clear();
            drain();
        }
        // The baseline is taken after a tenth of the lines, at 100,000 of a million, when start-up
        // allocations are over.
        if (i == lineCount / 10) earlyKilobytes = serve.residentKilobytes();
    }
    // The rest that did not fill a batch. Without it the loop below would wait for answers to
    // lines never sent.
    ASSERT_TRUE(serve.writeMalformed(batch));
    // Wait until the last answer is in, then measure before the input ends.
    while (answered.size() < expectedIds.size()) {
        auto event = serve.nextEvent(std::chrono::milliseconds(20000));
        ASSERT_TRUE(event.has_value()) << "answers stopped after " << answered.size() << " of " << expectedIds.size();
        if (event->contains("id")) {
            answered.push_back(std::move(*event));
        } else {
            ++eventsWithoutId;
        }
    }
    // Must come before the input closes: once the host has ended, its memory reads as 0 and the
    // limit below would hold for nothing.
    lateKilobytes = serve.residentKilobytes();
    serve.closeInput();
    EXPECT_EQ(serve.wait(), 0);
    // Answers beyond the expected number land here and make the size check fail.
    for (auto& event : serve.remainingEvents()) {
        if (event.contains("id")) answered.push_back(std::move(event));
    }

    ASSERT_EQ(answered.size(), expectedIds.size());
    for (size_t i = 0; i < answered.size(); ++i) {
        // An ASSERT, so that one lost position does not report every later answer as well.
        ASSERT_EQ(answered[i]["id"], expectedIds[i]) << "answer " << i << " out of order: " << answered[i].dump();
    }
    // Shows that broken lines were reported and not just dropped.
    EXPECT_GT(eventsWithoutId, 0u);
    // 0 stands for an unknown figure, which would make the comparison below meaningless.
    EXPECT_GT(earlyKilobytes, 0);
    // Sanitizers keep freed memory in quarantine on purpose: memory is judged without them.
    if (!sanitized) {
        // Allows 8 MiB of growth over the remaining nine tenths: from 50,000 kB the later figure
        // must stay below 58,192 kB.
        EXPECT_LT(lateKilobytes, earlyKilobytes + 8 * 1024)
            << "resident memory grew from " << earlyKilobytes << " kB to " << lateKilobytes << " kB";
    }
    // Puts both figures into the test report, also when the limit was not checked.
    RecordProperty("earlyKilobytes", std::to_string(earlyKilobytes));
    RecordProperty("lateKilobytes", std::to_string(lateKilobytes));
}

}  // namespace
}  // namespace quillora
