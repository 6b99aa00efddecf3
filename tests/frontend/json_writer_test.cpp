/*
 * Checks the exact bytes JsonWriter puts on a pipe: the framing, the replacement of invalid UTF-8,
 * and lines that stay whole when two threads send at once. A test opens one pipe for output and
 * one for errors, hands the write ends to the writer, and drains the read ends after the sends.
 */
#include "frontend/json_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace quillora {
namespace {

/// A pipe whose read end collects what a writer wrote.
struct Capture {
    int fds[2] = {-1, -1};
    // Non-blocking ends let drain() stop: the write end is still open, so a blocking read on an
    // empty pipe would wait instead of returning -1.
    Capture() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Capture() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string drain() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }
};

TEST(JsonWriter, WritesCompactSortedFramedLines) {
    Capture out, err;
    JsonWriter writer(out.fds[1], err.fds[1]);
    // Keys go in as ok, message, id and come out as id, message, ok, since nlohmann::json keeps
    // object keys sorted.
    writer.send({{"ok", false}, {"message", "a \"quoted\"\nline"}, {"id", 7}});
    writer.send({{"event", "ready"}, {"protocol", 1}, {"sampleRate", 48000.0}});
    EXPECT_EQ(out.drain(),
              "\nQUILLORA_JSON {\"id\":7,\"message\":\"a \\\"quoted\\\"\\nline\",\"ok\":false}\n"
              "\nQUILLORA_JSON {\"event\":\"ready\",\"protocol\":1,\"sampleRate\":48000.0}\n");
    EXPECT_EQ(err.drain(), "");
}

// Paths and texts that are not UTF-8 (a stray Latin-1 byte, a cut multi-byte sequence, a lone
// continuation byte) are written with U+FFFD in their place: the event is never lost.
TEST(JsonWriter, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    Capture out, err;
    JsonWriter writer(out.fds[1], err.fds[1]);
    writer.send({{"event", "error"}, {"message", std::string("bad \xff utf-8")}});
    writer.send({{"event", "rendered"}, {"outputPath", std::string("/tmp/caf\xe9.wav")}});
    // The two bytes E2 82 are one cut sequence and become a single U+FFFD, not one per byte.
    writer.send({{"event", "error"}, {"message", std::string("cut \xe2\x82 and lone \x80")}});
    writer.send({{"event", "error"}, {"message", ""}});
    EXPECT_EQ(out.drain(),
              "\nQUILLORA_JSON {\"event\":\"error\",\"message\":\"bad \xef\xbf\xbd utf-8\"}\n"
              "\nQUILLORA_JSON {\"event\":\"rendered\",\"outputPath\":\"/tmp/caf\xef\xbf\xbd.wav\"}\n"
              "\nQUILLORA_JSON {\"event\":\"error\",\"message\":\"cut \xef\xbf\xbd and lone \xef\xbf\xbd\"}\n"
              "\nQUILLORA_JSON {\"event\":\"error\",\"message\":\"\"}\n");
    EXPECT_EQ(err.drain(), "");
}

TEST(JsonWriter, ConcurrentSendsStayWholeLines) {
    Capture out, err;
    // Nothing reads until both threads have joined, so the pipe must hold 400 lines of up to 345
    // bytes, about 138000 in total, beyond Linux's usual 65536.
    ASSERT_EQ(::fcntl(out.fds[0], F_SETPIPE_SZ, 1 << 20) > 0, true);
    JsonWriter writer(out.fds[1], err.fds[1]);
    const std::string padding(300, 'x');
    auto sendMany = [&](int thread) {
        for (int i = 0; i < 200; ++i) writer.send({{"thread", thread}, {"i", i}, {"pad", padding}});
    };
    std::thread a(sendMany, 1), b(sendMany, 2);
    a.join();
    b.join();
    const std::string text = out.drain();
    size_t lines = 0;
    size_t at = 0;
    while ((at = text.find("\nQUILLORA_JSON ", at)) != std::string::npos) {
        const size_t end = text.find('\n', at + 1);
        ASSERT_NE(end, std::string::npos);
        // The marker with its newline and space is 15 characters long. Lines mixed together would
        // fail to parse or upset the count below.
        const auto event = nlohmann::json::parse(text.substr(at + 15, end - at - 15));
        EXPECT_EQ(event["pad"], padding);
        ++lines;
        at = end;
    }
    EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace quillora
