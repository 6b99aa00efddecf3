// The rule by which hosted output is forwarded to standard error: whole lines only.
#include "platform/files/foreign_output.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(LineForwarder, PassesWholeLinesHoldsTheRestAndEndsItAtTheEnd) {
    LineForwarder lines(8);
    EXPECT_EQ(lines.take("abc"), "");
    EXPECT_EQ(lines.take("def\ngh"), "abcdef\n");
    EXPECT_EQ(lines.take("i\nj\nk"), "ghi\nj\n");
    EXPECT_EQ(lines.finish(), "k\n");
    EXPECT_EQ(lines.finish(), "");
    // A complete line of any length passes whole; an unfinished one is cut at the longest line.
    EXPECT_EQ(lines.take(std::string(20, 'y') + "\n"), std::string(20, 'y') + "\n");
    EXPECT_EQ(lines.take(std::string(20, 'x')), "xxxxxxxx\nxxxxxxxx\n");
    EXPECT_EQ(lines.take("\n"), "xxxx\n");
}

}  // namespace
}  // namespace quillora
