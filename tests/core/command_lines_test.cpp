// Serve input cut into command lines: line ends, the limit, and lines over it.
#include "core/command_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora {
namespace {

/// Feeds `input` in pieces of `piece` bytes; lines come back as text, overlong ones as "<overlong>".
std::vector<std::string> split(std::string_view input, size_t piece, size_t limit, size_t* mostHeld = nullptr) {
    CommandLineSplitter splitter(limit);
    std::vector<std::string> out;
    const auto onLine = [&](std::string_view line) { out.emplace_back(line); };
    const auto onOverlong = [&] { out.emplace_back("<overlong>"); };
    // `piece` must be above zero or the loop would never advance. `substr` shortens the last piece
    // by itself.
    for (size_t at = 0; at < input.size(); at += piece) {
        splitter.feed(input.substr(at, piece), onLine, onOverlong);
        // Sampled after each feed, so this is the peak of what stays buffered between calls, not
        // within one.
        if (mostHeld) *mostHeld = std::max(*mostHeld, splitter.pendingBytes());
    }
    // Hands over a last line that has no line feed; without it "last" in the first test would be
    // missing.
    splitter.finish(onLine, onOverlong);
    return out;
}

TEST(CommandLineSplitter, CutsAtLineFeedsWhateverThePiecesAndDropsOneCarriageReturn) {
    // Only one carriage return before the line feed is dropped, so "three\r\r\n" comes back as
    // "three\r". The empty line between two line feeds is kept as a line.
    const std::string input = "one\n\ntwo\r\nthree\r\r\nlast";
    const std::vector<std::string> expected = {"one", "", "two", "three\r", "last"};
    for (const size_t piece : {1, 2, 3, 7, 64}) EXPECT_EQ(split(input, piece, 100), expected) << piece;
    EXPECT_EQ(split("tail\r", 1, 100), std::vector<std::string>{"tail"});
    EXPECT_TRUE(split("", 1, 100).empty());
}

TEST(CommandLineSplitter, ALineOverTheLimitIsReportedOnceInItsPlaceAndNotKept) {
    const size_t limit = 8;
    struct Case {
        std::string input;
        std::vector<std::string> expected;
    };
    // With a limit of 8, eight bytes pass and nine are overlong. The carriage return of a line end
    // does not count: "12345678\r\n" still passes.
    const std::vector<Case> cases = {
        {"12345678\n123456789\nok\n", {"12345678", "<overlong>", "ok"}},
        {"12345678\r\n123456789\r\nok", {"12345678", "<overlong>", "ok"}},
        {"a\n" + std::string(100, 'x') + "\nb\n", {"a", "<overlong>", "b"}},
        {std::string(100, 'x'), {"<overlong>"}},  // never ended: reported once, nothing more
        {std::string(100, 'x') + "\n" + std::string(9, 'y') + "\n", {"<overlong>", "<overlong>"}},
    };
    for (const Case& c : cases) {
        for (const size_t piece : {1, 5, 1000}) {
            size_t mostHeld = 0;
            EXPECT_EQ(split(c.input, piece, limit, &mostHeld), c.expected) << c.input << " in pieces of " << piece;
            // One byte above the limit is allowed because a ninth byte may be a carriage return
            // that the next piece's line feed turns into part of the line end.
            EXPECT_LE(mostHeld, limit + 1);
        }
    }
}

TEST(CommandLineSplitter, TheMessageNamesTheLimit) {
    EXPECT_EQ(overlongCommandLineMessage(), "The command line is longer than 1048576 bytes (1 MiB); it was skipped.");
    EXPECT_EQ(overlongCommandLineMessage(100), "The command line is longer than 100 bytes; it was skipped.");
}

}  // namespace
}  // namespace quillora
