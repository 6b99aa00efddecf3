// The one UTF-8 decoder and the rules built on it.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora {
namespace {

TEST(Utf8, DecodesWellFormedSequencesOnly) {
    struct Case {
        std::string bytes;
        char32_t point;
        size_t length;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x8E\xB9", 0x1F3B9, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC0\x80", 0, 0},          // overlong NUL
        {"\xE0\x80\xAF", 0, 0},      // overlong slash
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xE2\x82", 0, 0},          // cut short by the end
        {"\xE2\x41\xAC", 0, 0},      // a byte that does not continue
        {"\x80", 0, 0},              // a lone continuation byte
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        const Utf8Sequence sequence = decodeUtf8Sequence(c.bytes);
        EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.codePoint, c.point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(isValidUtf8(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
        if (c.length != 0) {
            std::string encoded;
            appendUtf8(encoded, c.point);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
}

TEST(Utf8, ReplacesEachInvalidByteAndCutsPrefixesBetweenCharacters) {
    EXPECT_EQ(replacingInvalidUtf8("caf\xE9!"), "caf\xEF\xBF\xBD!");
    EXPECT_EQ(replacingInvalidUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(replacingInvalidUtf8("\xC3\xA9\xF0\x9F\x8E\xB9"), "\xC3\xA9\xF0\x9F\x8E\xB9");

    const std::string text = "ab\xC3\xA9\xF0\x9F\x8E\xB9\xFF";  // a, b, é, 🎹, an invalid byte
    EXPECT_EQ(utf8PrefixLength(text, 0), 0u);
    EXPECT_EQ(utf8PrefixLength(text, 3), 2u);  // not half of é
    EXPECT_EQ(utf8PrefixLength(text, 4), 4u);
    EXPECT_EQ(utf8PrefixLength(text, 7), 4u);  // not three quarters of the piano
    EXPECT_EQ(utf8PrefixLength(text, 8), 8u);
    EXPECT_EQ(utf8PrefixLength(text, 100), text.size());
}

}  // namespace
}  // namespace quillora
