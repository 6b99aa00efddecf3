/*
 * Decodes the bytes of a text property list to UTF-8, tells the XML form from the old-style one,
 * and parses the old-style form by recursive descent into a value tree. Decoding comes first,
 * because both the form test and the parser expect UTF-8. The parser is a reader with one cursor
 * that its methods share: each starts on the first character of its construct and leaves the
 * cursor just behind the last. Failures are thrown as `PlistTextError`, so a partly built tree
 * never reaches the caller.
 */
#include "core/plist_text.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace quillora {
namespace {

std::string fromUtf16(std::span<const uint8_t> bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) throw PlistTextError("The UTF-16 property list has an odd number of bytes");
    auto unit = [&](size_t i) -> uint32_t {
        return bigEndian ? (uint32_t{bytes[2 * i]} << 8 | bytes[2 * i + 1])
                         : (uint32_t{bytes[2 * i + 1]} << 8 | bytes[2 * i]);
    };
    std::string out;
    // Only a starting size: a two-byte unit can need three bytes in UTF-8, and the string then
    // grows.
    out.reserve(bytes.size());
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t code = unit(i);
        if (code >= 0xD800 && code <= 0xDBFF) {
            // The bound is tested first, so a high surrogate in the last unit is refused without
            // reading past the end.
            if (i + 1 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) {
                throw PlistTextError("The UTF-16 property list has an unpaired surrogate");
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            throw PlistTextError("The UTF-16 property list has an unpaired surrogate");
        }
        appendUtf8(out, code);
    }
    return out;
}

/// Makes the XML declaration (if any) say UTF-8, so no reader converts the text a second time.
void declareUtf8(std::string& text) {
    if (!text.starts_with("<?xml")) return;
    const size_t end = text.find("?>");
    if (end == std::string::npos) return;
    const size_t key = text.find("encoding", 0);
    // A match behind "?>" belongs to the document's content and must stay as it is.
    if (key == std::string::npos || key > end) return;
    size_t open = text.find_first_of("\"'", key);
    if (open == std::string::npos || open > end) return;
    // The closing quote must be of the same kind as the opening one, since XML allows either.
    const size_t close = text.find(text[open], open + 1);
    if (close == std::string::npos || close > end) return;
    text.replace(open + 1, close - open - 1, "UTF-8");
}

// Holds only a view, so the text must outlive the reader. `quoted`, `data`, `array` and
// `dictionary` step over their opening character unchecked; `value` and `string` choose them by
// that character and must stay the way in.
class OldStyleReader {
public:
    OldStyleReader(std::string_view text, int maximumDepth) : text_(text), maximumDepth_(maximumDepth) {}

    PlistValue document() {
        skipSpace();
        if (at_ >= text_.size()) fail("no value");
        PlistValue root = value(0);
        skipSpace();
        if (at_ < text_.size()) fail("text after the end of the property list");
        return root;
    }

private:
    // Counts the line ends before the cursor only when something fails, so normal parsing keeps no
    // line number.
    [[noreturn]] void fail(const std::string& what) const {
        size_t line = 1;
        for (size_t i = 0; i < at_ && i < text_.size(); ++i) line += text_[i] == '\n' ? 1 : 0;
        throw PlistTextError("The text property list is malformed at line " + std::to_string(line) + ": " + what);
    }

    // Loops because white space and comments can follow each other in any mix. A // comment may
    // end with the text, but an unclosed block comment is an error.
    void skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (text_.substr(at_).starts_with("//")) {
                const size_t end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(at_).starts_with("/*")) {
                const size_t end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) fail("unterminated comment");
                at_ = end + 2;
            } else {
                return;
            }
        }
    }

    static bool isUnquoted(char c) {
        // The slash counts as a string character, so a//b is one string; "//" opens a comment only
        // where `skipSpace` meets it. The cast is needed because `isalnum` is undefined for
        // negative values.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '+' || c == '/' ||
               c == ':' || c == '.' || c == '-';
    }

    // `depth` is the number of containers around this value. With a maximum of 2, ((a)) is read
    // and (((a))) is refused at the third bracket. The limit also bounds the recursion, and with
    // it the stack; scalars are not counted.
    PlistValue value(int depth) {
        if (at_ >= text_.size()) fail("a value is missing");
        const char c = text_[at_];
        if (c == '{' || c == '(') {
            if (depth >= maximumDepth_) fail("nested too deeply");
            if (c == '{') return dictionary(depth);
            return array(depth);
        }
        if (c == '<') return data();
        return string();
    }

    // The caller must have checked that a character is left. An unquoted 42 comes back as the
    // string "42".
    std::string string() {
        const char c = text_[at_];
        if (c == '"' || c == '\'') return quoted(c);
        const size_t start = at_;
        while (at_ < text_.size() && isUnquoted(text_[at_])) ++at_;
        // An empty run means a character that can't begin a value, such as ')' or '='. An empty
        // string therefore has to be written with quotes.
        if (at_ == start) fail(std::string("unexpected character '") + c + "'");
        return std::string(text_.substr(start, at_ - start));
    }

    // Only the same kind of quote ends the string; the other kind and line ends are kept as text.
    std::string quoted(char quote) {
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) fail("unterminated string");
            const char c = text_[at_++];
            if (c == quote) return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) fail("unterminated string");
            const char e = text_[at_++];
            switch (e) {
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case 'U': {
                    uint32_t code = 0;
                    int digits = 0;
                    // Takes one to four digits and leaves the rest as text: \U00e91 is é followed
                    // by 1.
                    while (digits < 4 && at_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[at_]))) {
                        code = code * 16 + hexValue(text_[at_++]);
                        ++digits;
                    }
                    if (digits == 0) fail("\\U without hex digits");
                    // UTF-8 has no form for a lone surrogate, and two escapes are not joined into
                    // a pair.
                    if (code >= 0xD800 && code <= 0xDFFF) fail("\\U names a surrogate");
                    appendUtf8(out, code);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        // The first digit is already consumed, so at most two more follow: \101
                        // gives 1, then 8, then 65, which is "A".
                        uint32_t code = static_cast<uint32_t>(e - '0');
                        for (int digits = 1; digits < 3 && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '7';
                             ++digits) {
                            code = code * 8 + static_cast<uint32_t>(text_[at_++] - '0');
                        }
                        appendUtf8(out, code & 0xFF);  // a Latin-1 character
                    } else {
                        out += e;  // \\, \", \' and any other character stand for themselves
                    }
            }
        }
    }

    // Valid only for a character that passed `isxdigit`: 'C' becomes 'c' - 'a' + 10 = 12.
    static uint8_t hexValue(char c) {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        return static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }

    PlistData data() {
        ++at_;
        PlistData out;
        // The high half of a byte still waiting for its low half, or -1 between bytes. For <a3> it
        // is 10 after the first digit, and the second makes 0xA3.
        int pending = -1;
        for (;;) {
            // White space and comments may stand between any two digits, even inside one byte.
            skipSpace();
            if (at_ >= text_.size()) fail("unterminated data");
            const char c = text_[at_++];
            if (c == '>') break;
            if (!std::isxdigit(static_cast<unsigned char>(c))) fail(std::string("'") + c + "' in data");
            if (pending < 0) {
                pending = hexValue(c);
            } else {
                out.push_back(static_cast<uint8_t>(pending << 4 | hexValue(c)));
                pending = -1;
            }
        }
        if (pending >= 0) fail("data with an odd number of hex digits");
        return out;
    }

    PlistArray array(int depth) {
        ++at_;
        PlistArray out;
        for (;;) {
            skipSpace();
            // Testing for the end before each value admits both () and (a,). In (a,,b) the second
            // comma reaches `string` and fails there.
            if (at_ < text_.size() && text_[at_] == ')') {
                ++at_;
                return out;
            }
            out.push_back(value(depth + 1));
            skipSpace();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
            } else if (at_ >= text_.size() || text_[at_] != ')') {
                fail("expected ',' or ')' in an array");
            }
        }
    }

    PlistDictionary dictionary(int depth) {
        ++at_;
        PlistDictionary out;
        for (;;) {
            skipSpace();
            if (at_ >= text_.size()) fail("unterminated dictionary");
            if (text_[at_] == '}') {
                ++at_;
                return out;
            }
            if (text_[at_] == '{' || text_[at_] == '(' || text_[at_] == '<') fail("a dictionary key must be a string");
            std::string key = string();
            skipSpace();
            if (at_ >= text_.size() || text_[at_] != '=') fail("expected '=' after a dictionary key");
            ++at_;
            skipSpace();
            PlistValue item = value(depth + 1);
            skipSpace();
            // The semicolon is required after the last entry too: {a = 1;} is read, {a = 1} is
            // refused.
            if (at_ >= text_.size() || text_[at_] != ';') fail("expected ';' after a dictionary value");
            ++at_;
            // With {a = 1; a = 2;} the key ends up holding "2"; a plain insert would keep "1".
            out.insert_or_assign(std::move(key), std::move(item));
        }
    }

    std::string_view text_;
    int maximumDepth_;
    // Index of the next unread byte; it equals the text's size at the end.
    size_t at_ = 0;
};

}  // namespace

std::string propertyListTextAsUtf8(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return std::string(reinterpret_cast<const char*>(bytes.data()) + 3, bytes.size() - 3);
    }
    std::string text;
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        text = fromUtf16(bytes.subspan(2), true);
    } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text = fromUtf16(bytes.subspan(2), false);
    } else if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] != 0 && bytes[1] < 0x80) {
        // No byte-order mark: an ASCII character has a zero high byte, so '<' arrives as 00 3C in
        // big endian and 3C 00 in little endian.
        text = fromUtf16(bytes, true);
    } else if (bytes.size() >= 2 && bytes[0] != 0 && bytes[0] < 0x80 && bytes[1] == 0) {
        text = fromUtf16(bytes, false);
    } else {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Reached only after a conversion from UTF-16; the other paths have returned, leaving their
    // declaration alone.
    declareUtf8(text);
    return text;
}

bool isXmlPropertyListText(std::string_view text) noexcept {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    const std::string_view rest = text.substr(at);
    // A bare '<' is not enough, because old-style data such as <0fa3> opens with it too.
    return rest.starts_with("<?") || rest.starts_with("<!") || rest.starts_with("<plist");
}

PlistValue parseOldStylePropertyList(std::string_view text, int maximumDepth) {
    // Checked once up front, so the reader can work byte by byte: in valid UTF-8 an ASCII
    // delimiter never occurs inside a longer character.
    if (!isValidUtf8(text)) throw PlistTextError("The text property list is not UTF-8 text");
    return OldStyleReader(text, maximumDepth).document();
}

}  // namespace quillora
