/*
 * Pins down how a command line becomes a command word plus a map of options, and how option text
 * becomes a number. The first two tests build Arguments from a literal argv, program name
 * included, and compare what it reports with a table of expected results. Numbers are read through
 * the defaulting and the optional accessor, and through parseDecimal directly. The last test
 * checks the shape of the usage text.
 */
#include "frontend/arguments.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillora {
namespace {

using Argv = std::vector<std::string>;

TEST(Arguments, CommandWordAndOptions) {
    struct Case {
        Argv argv;
        std::string command;
        std::map<std::string, std::string> options;
    };
    // The word after the program name is the command even when it starts with dashes. After it, an
    // option takes the next word whatever it looks like: in "--state --plugin vsl", state becomes
    // "--plugin" and vsl is a stray word, which is dropped. The last of repeated options wins, and
    // a trailing option without a value disappears.
    const std::vector<Case> cases = {
        {{}, "", {}},
        {{"host"}, "", {}},
        {{"host", ""}, "", {}},
        {{"host", "--plugin"}, "--plugin", {}},
        {{"host", "--plugin", "vsl"}, "--plugin", {}},
        {{"host", "render", "--plugin", "vsl", "--plugin", "pianoteq"}, "render", {{"plugin", "pianoteq"}}},
        {{"host", "render", "--midi", "a.mid", "--out"}, "render", {{"midi", "a.mid"}}},
        {{"host", "serve", "--state", "--plugin", "vsl"}, "serve", {{"state", "--plugin"}}},
        {{"host", "render", "--plugin=vsl", "x"}, "render", {{"plugin=vsl", "x"}}},
        {{"host", "render", "--", "x"}, "render", {{"", "x"}}},
        {{"host", "render", "stray", "--tail", "3", "also"}, "render", {{"tail", "3"}}},
    };
    for (const auto& c : cases) {
        const Arguments arguments(c.argv);
        EXPECT_EQ(arguments.command(), c.command);
        EXPECT_EQ(arguments.options(), c.options);
    }
}

TEST(Arguments, NumericOptionsTakeTheirDefaultUnlessTheWholeTextIsANumber) {
    struct Case {
        std::string text;
        double expected;
    };
    // Blanks on either side or trailing letters give the default of 70, while exponents,
    // hexadecimal (0x10 is 16) and a leading plus are accepted.
    const std::vector<Case> cases = {
        {"abc", 70},  {" 50", 70},    {"\t50", 70}, {"50x", 70},  {"", 70},  {"50 ", 70},
        {"1e2", 100}, {"42.5", 42.5}, {"-3", -3},   {"0x10", 16}, {"+7", 7}, {".5", 0.5},
    };
    for (const auto& c : cases) {
        const Arguments arguments(Argv{"host", "serve", "--volume", c.text});
        EXPECT_EQ(arguments.doubleOption("volume", 70), c.expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(Arguments(Argv{"host", "serve"}).doubleOption("volume", 70), 70);
    // Infinity and NaN parse as numbers, so a caller that needs a finite value has to check for
    // that itself.
    EXPECT_TRUE(std::isinf(*parseDecimal("inf")));
    EXPECT_TRUE(std::isnan(*parseDecimal("nan")));
    EXPECT_FALSE(Arguments(Argv{"host", "render", "--sample-rate", "abc"}).optionalDouble("sample-rate"));
    EXPECT_EQ(Arguments(Argv{"host", "render", "--sample-rate", "44100"}).optionalDouble("sample-rate"), 44100);
}

TEST(Arguments, UsageTextHasSevenLines) {
    const std::string usage(usageText);
    // Six newlines make seven lines because the last line has none; whoever prints the text adds
    // it.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 6);
    EXPECT_TRUE(usage.starts_with("quillora-piano-host\n\n  list\n  serve --plugin <vsl|pianoteq> --state"));
    EXPECT_TRUE(usage.ends_with("\n  probe --plugin <vsl|pianoteq> [--state <state.plist>] [--out <probe.wav>]"));
    EXPECT_NE(usage.find("\n         [--state <state.plist>] [--tail 5] [--gain-db 0]\n"), std::string::npos);
}

}  // namespace
}  // namespace quillora
