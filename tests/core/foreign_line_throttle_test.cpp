// What of hosted code's output reaches standard error: repeats collapsed, the volume capped.
#include "core/foreign_line_throttle.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using Time = ForeignLineThrottle::TimePoint;

const Time start = Time(100s);

TEST(ForeignLineThrottle, CollapsesARepeatedLineAndSaysHowOftenWhenAnotherComesOrTheSecondEnds) {
    ForeignLineThrottle throttle;
    EXPECT_EQ(throttle.take("a\n", start), "a\n");
    EXPECT_FALSE(throttle.nextTick()) << "nothing counted yet";
    EXPECT_EQ(throttle.take("a\n", start + 1ms), "");
    EXPECT_EQ(throttle.take("a\n", start + 2ms), "");
    EXPECT_EQ(throttle.nextTick(), start + 1s);
    EXPECT_EQ(throttle.take("b\n", start + 3ms), "last line repeated 2 times\nb\n");
    EXPECT_EQ(throttle.take("b\n", start + 4ms), "");
    EXPECT_EQ(throttle.tick(start + 999ms), "") << "the second has not ended";
    EXPECT_EQ(throttle.tick(start + 1s), "last line repeated 1 time\n");
    EXPECT_EQ(throttle.tick(start + 2s), "");
    // The same line on and on: collapsed still, one note a second.
    EXPECT_EQ(throttle.take("b\n", start + 2s), "");
    EXPECT_EQ(throttle.take("b\n", start + 2s + 10ms), "");
    EXPECT_EQ(throttle.tick(start + 3s), "last line repeated 2 times\n");
}

TEST(ForeignLineThrottle, CapsLinesAndBytesASecondAndCountsWhatItLeftOut) {
    struct Case {
        const char* name;
        ForeignLineThrottle::Limits limits;
        size_t lineLength;  // with the newline
        size_t passing;
    };
    const Case cases[] = {
        {"lines", {.lineLimit = 5, .byteLimit = 1 << 20}, 10, 5},
        {"bytes", {.lineLimit = 1000, .byteLimit = 1024}, 100, 10},
        {"one line over the bytes passes first", {.lineLimit = 1000, .byteLimit = 1024}, 5000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignLineThrottle throttle(c.limits);
        size_t passed = 0;
        for (int i = 0; i < 50; ++i) {
            std::string line = std::to_string(i) + ":";
            line.resize(c.lineLength - 1, 'x');
            line += '\n';
            const std::string out = throttle.take(line, start + std::chrono::milliseconds(i));
            if (!out.empty()) {
                EXPECT_EQ(out, line);
                ++passed;
            }
        }
        EXPECT_EQ(passed, c.passing);
        EXPECT_EQ(throttle.nextTick(), start + 1s);
        const std::string note = throttle.tick(start + 1s);
        EXPECT_EQ(note, "left out " + std::to_string(50 - c.passing) + " lines of plug-in output (more than " +
                            std::to_string(c.limits.lineLimit) + " lines or " +
                            std::to_string(c.limits.byteLimit / 1024) + " KiB in a second)\n");
        // A new second starts with the next line.
        EXPECT_EQ(throttle.take("next\n", start + 1500ms), "next\n");
        EXPECT_FALSE(throttle.nextTick());
    }
}

TEST(ForeignLineThrottle, ShortRunsOfRepeatsCannotFloodWithNotesAndLeftOutRepeatsAreCountedAsLeftOut) {
    ForeignLineThrottle throttle({.lineLimit = 6, .byteLimit = 1 << 20});
    std::string out;
    // a a b b c c d d ...: every other line brings a note, and the notes use up the limit too.
    for (int i = 0; i < 20; ++i) {
        const std::string line = std::string(1, static_cast<char>('a' + i)) + "\n";
        out += throttle.take(line, start);
        out += throttle.take(line, start);
    }
    EXPECT_EQ(out, "a\nlast line repeated 1 time\nb\nlast line repeated 1 time\nc\nlast line repeated 1 time\n");
    // d was left out: neither d nor its repeat is said to repeat; the rest (d to t, twice each) is counted.
    EXPECT_EQ(throttle.tick(start + 1s),
              "left out 34 lines of plug-in output (more than 6 lines or 1024 KiB in a second)\n");
}

}  // namespace
}  // namespace quillora
