// Property-list bytes to value trees and back, and refusal of malformed or hostile bytes.
#include "platform/plist/plist_codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace quillora {
namespace {

// Exercises encodeBinaryPropertyList and decodePropertyList, which reads binary, XML and old-style
// text through one entry point and is expected to fail only with PlistDecodeError. Good input is
// compared as whole value trees; bad input mostly goes through expectDecodeError.
// BinaryPlistBuilder writes raw binary files, utf16 re-encodes text, and bytesOf views a string as
// bytes without copying, so the string must live until decoding ends; a temporary in the same call
// expression does.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// Builds a bplist00 file from encoded objects (object i at offset table entry i), with 4-byte
/// offsets and `refSize`-byte references, so tests can state structures libplist never writes.
class BinaryPlistBuilder {
public:
    // The reference size must be wide enough for the largest object index: 1 byte reaches 255, 2
    // bytes reach 65535.
    explicit BinaryPlistBuilder(int refSize = 2) : refSize_(refSize) {}

    /// Appends an object and returns its index.
    size_t add(std::vector<uint8_t> encoded) {
        // Objects are numbered in call order, and containers name their members by these numbers,
        // so a container may refer to objects added after it.
        objects_.push_back(std::move(encoded));
        return objects_.size() - 1;
    }
    /// A container marker (0xA array, 0xD dictionary) holding these references (keys first).
    std::vector<uint8_t> container(uint8_t kind, size_t count, const std::vector<uint64_t>& refs) const {
        // The count sits in the low four bits, so it must stay below 15, the value that announces
        // a separate length. For a dictionary it is the number of pairs, half the references. With
        // one-byte references, container(0xD, 1, {1, 2}) gives D1 01 02.
        std::vector<uint8_t> out{static_cast<uint8_t>(kind << 4 | count)};
        for (uint64_t ref : refs) appendBigEndian(out, ref, refSize_);
        return out;
    }
    static std::vector<uint8_t> ascii(const std::string& text) {
        // The length shares the marker byte, so text is limited to 14 bytes; "root" becomes 54
        // followed by its four letters. Bytes are copied unchecked, which lets a test plant
        // non-ASCII or NUL bytes.
        std::vector<uint8_t> out{static_cast<uint8_t>(0x50 | text.size())};
        out.insert(out.end(), text.begin(), text.end());
        return out;
    }

    // Lays out the 8-byte magic, the objects, the offset table and a 32-byte trailer. References
    // and top are written unchecked, so a test can point them anywhere.
    std::vector<uint8_t> build(uint64_t top = 0) const {
        std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<uint64_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out.insert(out.end(), object.begin(), object.end());
        }
        const uint64_t tableOffset = out.size();
        for (uint64_t offset : offsets) appendBigEndian(out, offset, 4);
        // Trailer: six zero bytes, offset size, reference size, then object count, top object and
        // table offset as 8-byte numbers, 6 + 1 + 1 + 24 = 32 bytes.
        out.insert(out.end(), 6, 0);
        out.push_back(4);
        out.push_back(static_cast<uint8_t>(refSize_));
        appendBigEndian(out, objects_.size(), 8);
        appendBigEndian(out, top, 8);
        appendBigEndian(out, tableOffset, 8);
        return out;
    }

private:
    static void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, int width) {
        // Most significant byte first: 258 at width 2 is appended as 01 02.
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    int refSize_;
    std::vector<std::vector<uint8_t>> objects_;
};

PlistValue everyKind() {
    // Over 65535 bytes, so the length no longer fits in two bytes.
    PlistData bytes(70000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    // Values sit at the edges of the encodings: integers on both sides of one byte and at both
    // ends of int64_t, the smallest positive double 5e-324, empty containers and an empty key, and
    // dates before the 2001 epoch with fractions.
    return PlistDictionary{
        {"flags", PlistArray{true, false}},
        {"integers", PlistArray{0, 1, -1, 255, 256, -129, int64_t{1} << 32, int64_t{-5000000000},
                                std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}},
        {"reals", PlistArray{0.0, -2.5, 1e300, 5e-324, 0.1}},
        {"texts", PlistArray{"", "plain", "Flügel \u2014 \u30d4\u30a2\u30ce \U0001F3B9"}},
        {"data", PlistArray{PlistData{}, PlistData{0, 1, 2, 0xFF}, bytes}},
        {"dates", PlistArray{PlistDate{0}, PlistDate{-1.5}, PlistDate{-0.5}, PlistDate{7.5e8 + 0.3}, PlistDate{-1e9},
                             PlistDate{3e9 + 1e-6}}},
        {"nested", PlistDictionary{{"empty array", PlistArray{}},
                                   {"empty dictionary", PlistDictionary{}},
                                   {"deeper", PlistArray{PlistDictionary{{"k", "v"}}}}}},
        {"", "an empty key"},
    };
}

TEST(PlistCodec, BinaryRoundTripKeepsEveryKindOfValue) {
    const PlistValue original = everyKind();
    const std::vector<uint8_t> bytes = encodeBinaryPropertyList(original);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    EXPECT_EQ(decodePropertyList(bytes), original);
}

TEST(PlistCodec, ReadsXmlOfEveryKind) {
    // The tag inside the comment must not open an array. AAEC/w== is base64 for 00 01 02 FF, and
    // the numeric character reference 252 is ü.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- a comment <array> that is no element -->
  <key>yes</key><true/>
  <key>no</key><false/>
  <key>negative</key><integer>-42</integer>
  <key>big</key><integer>9223372036854775807</integer>
  <key>real</key><real>-0.125</real>
  <key>text</key><string>Fl&#252;gel &amp; more</string>
  <key>data</key><data>AAEC/w==</data>
  <key>date</key><date>2001-01-02T00:00:01Z</date>
  <key>list</key><array><integer>1</integer><dict/><array/></array>
</dict>
</plist>
)";
    // Dates count seconds from 2001-01-01 UTC, so one day and one second later is 86400 + 1 =
    // 86401.
    const PlistValue expected = PlistDictionary{
        {"yes", true},
        {"no", false},
        {"negative", -42},
        {"big", std::numeric_limits<int64_t>::max()},
        {"real", -0.125},
        {"text", "Flügel & more"},
        {"data", PlistData{0, 1, 2, 0xFF}},
        {"date", PlistDate{86401}},
        {"list", PlistArray{1, PlistDictionary{}, PlistArray{}}},
    };
    EXPECT_EQ(decodePropertyList(bytesOf(xml)), expected);
}

TEST(PlistCodec, KeyedArchiverUidReadsAsItsXmlSpelling) {
    // Object 0 is a dictionary whose key is object 1 and whose value is object 2, a UID marker
    // 0x80 with one byte of value.
    BinaryPlistBuilder builder(1);
    builder.add(builder.container(0xD, 1, {1, 2}));
    builder.add(BinaryPlistBuilder::ascii("root"));
    builder.add({0x80, 0x05});  // UID 5
    const PlistValue expected = PlistDictionary{{"root", PlistDictionary{{"CF$UID", 5}}}};
    EXPECT_EQ(decodePropertyList(builder.build()), expected);
}

TEST(PlistCodec, NestingUpToTheLimitIsAcceptedBeyondItRefused) {
    // Wraps the number 1 in depth arrays, so a depth of 2 gives ((1)).
    auto nestedArrays = [](int depth) {
        PlistValue value = 1;
        for (int i = 0; i < depth; ++i) value = PlistArray{std::move(value)};
        return value;
    };
    const PlistValue deepest = nestedArrays(plistMaximumNestingDepth);
    EXPECT_EQ(decodePropertyList(encodeBinaryPropertyList(deepest)), deepest);
    EXPECT_THROW(encodeBinaryPropertyList(nestedArrays(plistMaximumNestingDepth + 1)), PlistEncodeError);
}

TEST(PlistCodec, UnwritableValuesRaiseEncodeError) {
    // The explicit length 3 matters: built from the literal alone, the string would end at the NUL
    // and be valid.
    const struct {
        const char* name;
        PlistValue value;
    } cases[] = {
        {"NUL in text", PlistDictionary{{"k", std::string("a\0b", 3)}}},
        {"NUL in key", PlistDictionary{{std::string("a\0b", 3), 1}}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(encodeBinaryPropertyList(c.value), PlistEncodeError) << c.name;
    }
}

/// Decodes and expects a `PlistDecodeError` with a non-empty description.
void expectDecodeError(std::span<const uint8_t> bytes, const std::string& name) {
    // Another exception type is not caught here and so fails the test; a missing exception is
    // recorded without stopping, letting a caller's loop go on to its next case.
    try {
        decodePropertyList(bytes);
        ADD_FAILURE() << name << ": decoded without error";
    } catch (const PlistDecodeError& error) {
        EXPECT_GT(std::strlen(error.what()), 10u) << name;
    }
}

/// `text` as UTF-16 in the given byte order, with or without a byte-order mark (ASCII only).
std::vector<uint8_t> utf16(const std::string& text, bool bigEndian, bool mark) {
    std::vector<uint8_t> bytes;
    // Emits one 16-bit unit: 0x0041 is 00 41 in big endian and 41 00 in little endian. The mark
    // goes through it too, giving FE FF or FF FE.
    auto unit = [&](uint16_t u) {
        bytes.push_back(static_cast<uint8_t>(bigEndian ? u >> 8 : u & 0xFF));
        bytes.push_back(static_cast<uint8_t>(bigEndian ? u & 0xFF : u >> 8));
    };
    if (mark) unit(0xFEFF);
    for (unsigned char c : text) unit(c);
    return bytes;
}

TEST(PlistCodec, ReadsXmlWithAByteOrderMarkOrInUtf16) {
    // The declaration says UTF-16 although the first case holds UTF-8 bytes, so there the
    // byte-order mark must win over the declaration.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist version=\"1.0\"><dict><key>plugin</key>"
        "<string>urn:x</string><key>n</key><integer>7</integer></dict></plist>\n";
    const PlistValue expected = PlistDictionary{{"plugin", "urn:x"}, {"n", 7}};
    std::vector<uint8_t> withMark{0xEF, 0xBB, 0xBF};
    withMark.insert(withMark.end(), xml.begin(), xml.end());
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"UTF-8 with a byte-order mark", withMark},
        {"UTF-16 big endian with a mark", utf16(xml, true, true)},
        {"UTF-16 little endian with a mark", utf16(xml, false, true)},
        {"UTF-16 big endian without a mark", utf16(xml, true, false)},
        {"UTF-16 little endian without a mark", utf16(xml, false, false)},
    };
    for (const auto& c : cases) EXPECT_EQ(decodePropertyList(c.bytes), expected) << c.name;

    // Characters beyond ASCII and beyond the basic plane survive the conversion.
    std::vector<uint8_t> wide = utf16("<plist><string>", false, true);
    // U+1D11E less 0x10000 is 0xD11E; its top ten bits give 0xD834 and its low ten 0xDD1E. Units
    // are written low byte first to match the little-endian opening.
    for (uint16_t u : {0x00FC, 0xD834, 0xDD1E}) {  // ü, U+1D11E (a G clef) as a surrogate pair
        wide.push_back(static_cast<uint8_t>(u & 0xFF));
        wide.push_back(static_cast<uint8_t>(u >> 8));
    }
    const std::vector<uint8_t> tail = utf16("</string></plist>", false, false);
    wide.insert(wide.end(), tail.begin(), tail.end());
    EXPECT_EQ(decodePropertyList(wide), PlistValue("\u00FC\U0001D11E"));
}

TEST(PlistCodec, ReadsTheOldStyleTextForm) {
    // The double slash inside quotes and the single one opening path are not comments, and the
    // array's trailing comma adds no element.
    const std::string text = R"(// saved by hand
{
    plugin = "http://drobilla.net/plugins/mda/Piano";   /* the instrument */
    ports = { stereo_width = 0.5; "odd key" = "a \"quoted\" \101\n\U00fc"; };
    blob = <0001 02ff>;
    empty = <>;
    list = ( one, "two", (), {}, );
    path = /usr/lib/lv2:x.y-z_$+;
})";
    // This form has no number type, so 0.5 comes back as text. Octal \101 is 65, the letter A, and
    // \U00fc is ü; spaces inside data are skipped.
    const PlistValue expected = PlistDictionary{
        {"plugin", "http://drobilla.net/plugins/mda/Piano"},
        {"ports", PlistDictionary{{"stereo_width", "0.5"}, {"odd key", "a \"quoted\" A\n\u00FC"}}},
        {"blob", PlistData{0, 1, 2, 0xFF}},
        {"empty", PlistData{}},
        {"list", PlistArray{"one", "two", PlistArray{}, PlistDictionary{}}},
        {"path", "/usr/lib/lv2:x.y-z_$+"},
    };
    EXPECT_EQ(decodePropertyList(bytesOf(text)), expected);
    EXPECT_EQ(decodePropertyList(bytesOf("  'single'  ")), PlistValue("single"));
    EXPECT_EQ(decodePropertyList(utf16("{ a = b; }", false, true)), PlistValue(PlistDictionary{{"a", "b"}}));
}

TEST(PlistCodec, MalformedOldStyleTextNamesItsLine) {
    // Reasons are matched as substrings; where a line number is given, the newline in the third
    // text moves the count from 1 to 2.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"{ a = b }", "line 1: expected ';' after a dictionary value"},
        {"{ a b; }", "line 1: expected '=' after a dictionary key"},
        {"{\n a = ; }", "line 2: unexpected character ';'"},
        {"{ (x) = y; }", "a dictionary key must be a string"},
        {"( a b )", "expected ',' or ')' in an array"},
        {"( a,", "a value is missing"},
        {"\"open", "unterminated string"},
        {"<0g>", "'g' in data"},
        {"<012>", "odd number of hex digits"},
        {"<01", "unterminated data"},
        {"{ a = b; } extra", "text after the end"},
        {"/* never closed", "unterminated comment"},
        {"// only a comment", "no value"},
        {"\"\\U\"", "\\U without hex digits"},
        {"\"\\Ud800\"", "surrogate"},
    };
    for (const auto& c : cases) {
        try {
            decodePropertyList(bytesOf(c.text));
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const PlistDecodeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.text << " -> " << error.what();
        }
    }
    // UTF-16 that cannot be converted.
    std::vector<uint8_t> odd = utf16("{a=b;}", false, true);
    // Mark and six units make 14 bytes, and the extra x makes 15, leaving half a unit.
    odd.push_back('x');
    expectDecodeError(odd, "odd length");
    std::vector<uint8_t> lone = utf16("(", false, true);
    // 0xD800 opens a surrogate pair, but the unit after it is a closing parenthesis, not a low
    // surrogate.
    lone.insert(lone.end(), {0x00, 0xD8, ')', 0});
    expectDecodeError(lone, "unpaired surrogate");
}

TEST(PlistCodec, TextsMustBeUtf8BothWays) {
    // A binary ASCII string object holding bytes that are no UTF-8: libplist would rewrite them
    // on the next save, so the file is refused instead.
    BinaryPlistBuilder latin1(1);
    latin1.add(BinaryPlistBuilder::ascii("caf\xE9"));
    expectDecodeError(latin1.build(), "Latin-1 text in a binary property list");
    expectDecodeError(bytesOf("<plist><string>caf\xE9</string></plist>"), "Latin-1 text in XML");
    expectDecodeError(bytesOf("{ k = \"caf\xE9\"; }"), "Latin-1 text in old-style text");
    // An octal escape names a Latin-1 character, which becomes UTF-8.
    EXPECT_EQ(decodePropertyList(bytesOf("\"caf\\351\"")), PlistValue("caf\u00E9"));

    // A bare Latin-1 byte, the surrogate U+D800 encoded as three bytes, and an overlong two-byte
    // slash: each is invalid UTF-8 and is refused as value and as key.
    for (const std::string& bad : {std::string("caf\xE9"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF")}) {
        EXPECT_THROW(encodeBinaryPropertyList(PlistValue(bad)), PlistEncodeError);
        EXPECT_THROW(encodeBinaryPropertyList(PlistDictionary{{bad, 1}}), PlistEncodeError);
    }
    EXPECT_NO_THROW(encodeBinaryPropertyList(PlistValue("\u00E9\U0001D11E")));
}

TEST(PlistCodec, OldStyleNestingUpToTheLimitIsAcceptedBeyondItRefused) {
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '(') + std::string(static_cast<size_t>(depth), ')');
    };
    EXPECT_NO_THROW(decodePropertyList(bytesOf(nested(plistMaximumNestingDepth))));
    expectDecodeError(bytesOf(nested(plistMaximumNestingDepth + 1)), "too deep");
    // Large enough that a parser descending by recursion before checking the limit could run out
    // of stack.
    expectDecodeError(bytesOf(nested(1'000'000)), "a million deep");
}

TEST(PlistCodec, MalformedBytesRaiseDecodeError) {
    const std::vector<uint8_t> good = encodeBinaryPropertyList(PlistDictionary{{"a", PlistArray{1, "two", 3.0}}});
    // Within these 32 bytes, +6 is the offset size, +7 the reference size, +8 to +15 the object
    // count, +16 to +23 the top object and +24 to +31 the table offset.
    const size_t trailer = good.size() - 32;
    // Works on a copy, so each case carries one fault in an otherwise good file. Numbers are
    // big-endian: 0x7F at +8 makes the count enormous, while at +23 it makes the top object 127.
    auto patched = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[at] = value;
        return bytes;
    };

    BinaryPlistBuilder cycle;  // an array that holds itself
    cycle.add(cycle.container(0xA, 1, {0}));
    BinaryPlistBuilder badReference;
    badReference.add(badReference.container(0xA, 1, {9}));
    BinaryPlistBuilder nulKey(1);
    nulKey.add(nulKey.container(0xD, 1, {1, 2}));
    nulKey.add(BinaryPlistBuilder::ascii(std::string("a\0b", 3)));
    nulKey.add({0x09});  // true
    BinaryPlistBuilder numberKey(1);
    numberKey.add(numberKey.container(0xD, 1, {1, 2}));
    numberKey.add({0x10, 0x07});
    numberKey.add({0x09});

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } binaryCases[] = {
        {"empty", {}},
        {"magic only", {'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
        {"offset table past the end", patched(trailer + 31, 0xF0)},
        {"top object out of range", patched(trailer + 23, 0x7F)},
        {"offset size zero", patched(trailer + 6, 0)},
        {"reference size nine", patched(trailer + 7, 9)},
        {"object count huge", patched(trailer + 8, 0x7F)},
        {"self-containing array", cycle.build()},
        {"reference out of range", badReference.build()},
        {"NUL in dictionary key", nulKey.build()},
        {"number as dictionary key", numberKey.build()},
    };
    for (const auto& c : binaryCases) expectDecodeError(c.bytes, c.name);

    // Every truncation of a good binary property list.
    // The first five bytes ("b" to "bplis") are old-style text strings; a state file refuses them
    // as no dictionary. From "bplist" on, the bytes are a damaged binary property list.
    for (size_t length = 1; length < 6; ++length) {
        EXPECT_EQ(decodePropertyList(std::span(good.data(), length)),
                  PlistValue(std::string(reinterpret_cast<const char*>(good.data()), length)));
    }
    for (size_t length = 0; length < good.size(); ++length) {
        if (length >= 1 && length < 6) continue;
        expectDecodeError(std::span(good.data(), length), "truncated to " + std::to_string(length));
    }

    const char* textCases[] = {
        "garbage that is no property list",
        "<plist><dict><key>a</key><integer>1</integer>",
        "<plist><array><integer>1</integer></dict></plist>",
        "<plist><integer>12</plist>",
        "<plist><unknown/></plist>",
        "<?xml version=\"1.0\"?><plist>",
        "<plist><string>unterminated",
        "<plist><!-- unterminated comment",
    };
    for (const char* text : textCases) expectDecodeError(bytesOf(text), text);
}

TEST(PlistCodec, HostileStructureIsRefusedBeforeItExhaustsMemoryOrStack) {
    // 40 arrays, each holding the next one twice: 2^40 values once expanded.
    BinaryPlistBuilder shared;
    // Object i names object i + 1 twice, down to the integer at 40. At 5 bytes an array the chain
    // takes 200 bytes, yet a decoder copying each reference in full would build 2^40 values.
    for (uint64_t i = 0; i < 40; ++i) shared.add(shared.container(0xA, 2, {i + 1, i + 1}));
    shared.add({0x10, 0x07});
    expectDecodeError(shared.build(), "shared references");

    // Nesting deep enough to overflow libplist's recursive parsers.
    BinaryPlistBuilder deep(4);
    for (uint64_t i = 0; i < 100000; ++i) deep.add(deep.container(0xA, 1, {i + 1}));
    deep.add({0x10, 0x07});
    expectDecodeError(deep.build(), "deep binary nesting");

    std::string xml = "<plist>";
    for (int i = 0; i < 300000; ++i) xml += "<array>";
    expectDecodeError(bytesOf(xml), "deep XML nesting");
}

TEST(PlistCodec, RandomlyDamagedPropertyListsNeverCrash) {
    const PlistValue sample = PlistDictionary{{"name", "Grand"},
                                              {"values", PlistArray{1, -2, 3.5, true, PlistDate{100}}},
                                              {"blob", PlistData{1, 2, 3}},
                                              {"sub", PlistDictionary{{"x", PlistArray{}}, {"y", "z"}}}};
    const std::vector<uint8_t> binary = encodeBinaryPropertyList(sample);
    const std::string xmlText =
        "<plist><dict><key>name</key><string>Grand</string><key>values</key><array><integer>-2</integer>"
        "<real>3.5</real><true/><date>2001-01-01T00:01:40Z</date></array><key>blob</key><data>AQID</data>"
        "</dict></plist>";
    const std::vector<uint8_t> xml(xmlText.begin(), xmlText.end());

    // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (const std::vector<uint8_t>* seed : {&binary, &xml}) {
        std::uniform_int_distribution<size_t> position(0, seed->size() - 1);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int round = 0; round < 3000; ++round) {
            std::vector<uint8_t> bytes = *seed;
            // Cycles through 1, 2, 3 and 4 overwritten bytes. Positions can repeat and a new byte
            // can equal the old, so some copies may stay undamaged.
            const int flips = 1 + round % 4;
            for (int i = 0; i < flips; ++i) bytes[position(random)] = static_cast<uint8_t>(byte(random));
            try {
                // The result is ignored because damaged bytes can still decode, for instance when
                // only a character of a text changed.
                decodePropertyList(bytes);
            } catch (const PlistDecodeError&) {
                // Refusing is fine; crashing or raising anything else is not.
            }
        }
    }
}

}  // namespace
}  // namespace quillora
