/*
 * Feeds JSON command lines to decode and checks the typed command or the error that comes out. A
 * line can fail in two ways: CommandJsonError when the JSON itself, a value's type or a required
 * key is wrong, and HostCommandError when the JSON step passed but a value is refused or the
 * command word is unknown. peekId recovers the id from a line that decode refuses, as long as the
 * whole line parses. validatedBytes is tested by itself as the check of a MIDI message's length
 * and byte range.
 */
#include "core/host_command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace quillora {
namespace {

// The expected side is written as one of the command structs, which converts to HostCommand, so a
// comparison covers the kind of command as well as its fields.
struct DecodeCase {
    const char* line;
    HostCommand expected;
};

TEST(DecodeHostCommand, DecodesEveryCommand) {
    // Some rows show values changed on the way in: a percent of 150 becomes 100 and -5 becomes 0,
    // and a missing or null delayFrames becomes 0. For output, an empty name stays an empty string
    // and is not the same as a missing or null one. The flag at the end of loadPreset and
    // deletePreset is true when the text came from "uri" and false when it came from "name".
    const std::vector<DecodeCase> cases = {
        {R"({"command":"midi","bytes":[144,60,100]})", command::Midi{std::nullopt, {0x90, 0x3C, 0x64}, 0}},
        {R"({"id":7,"command":"midi","bytes":[144,60,100],"delayFrames":512})",
         command::Midi{7, {0x90, 0x3C, 0x64}, 512}},
        {R"({"command":"midi","bytes":[60]})", command::Midi{std::nullopt, {60}, 0}},  // lone data byte passes
        {R"({"command":"midi","bytes":[0,255],"delayFrames":4294967295})",
         command::Midi{std::nullopt, {0, 255}, 4294967295u}},
        {R"({"command":"midi","bytes":[176,123],"delayFrames":null,"id":null})",
         command::Midi{std::nullopt, {0xB0, 0x7B}, 0}},
        {R"({"id":-3,"command":"volume","percent":42.5})", command::Volume{-3, 42.5}},
        {R"({"command":"volume","percent":150})", command::Volume{std::nullopt, 100}},
        {R"({"command":"volume","percent":-5})", command::Volume{std::nullopt, 0}},
        {R"({"command":"volume","percent":100})", command::Volume{std::nullopt, 100}},
        {R"({"command":"output"})", command::Output{std::nullopt, std::nullopt}},
        {R"({"command":"output","name":null})", command::Output{std::nullopt, std::nullopt}},
        {R"({"command":"output","name":""})", command::Output{std::nullopt, std::string()}},
        {R"({"id":2,"command":"output","name":"Büro \"USB\""})", command::Output{2, "Büro \"USB\""}},
        {R"({"command":"showEditor","id":9223372036854775807})", command::ShowEditor{INT64_MAX}},
        {R"({"command":"saveState","id":-9223372036854775808})", command::SaveState{INT64_MIN}},
        // Keys beyond the six are ignored, whatever they hold; so are known keys a command does not use.
        {R"({"command":"shutdown","id":1,"extra":{"deep":[1,2,{"x":null}]},"Command":"midi","percent":5,"bytes":[1,2,3,4,5]})",
         command::Shutdown{1}},
        // Whole numbers written with a fraction or an exponent count as integers.
        {R"({"id":3.0,"command":"midi","bytes":[1.44e2,6e1],"delayFrames":5E2})", command::Midi{3, {144, 60}, 500}},
        {R"({"id":-9007199254740991.0,"command":"shutdown"})", command::Shutdown{-9007199254740991}},
        {R"(  {"command":"saveState"}  )", command::SaveState{std::nullopt}},
        {R"({"id":4,"command":"presets"})", command::Presets{4}},
        {R"({"command":"loadPreset","name":"Concert Piano","uri":null})",
         command::LoadPreset{std::nullopt, "Concert Piano", false}},
        {R"({"id":5,"command":"loadPreset","uri":"urn:x#p"})", command::LoadPreset{5, "urn:x#p", true}},
        {R"({"id":6,"command":"savePreset","name":"My Concert","uri":1})", command::SavePreset{6, "My Concert"}},
        {R"({"command":"deletePreset","uri":"file:///h/.lv2/x.preset.lv2/preset.ttl"})",
         command::DeletePreset{std::nullopt, "file:///h/.lv2/x.preset.lv2/preset.ttl", true}},
        {R"({"command":"deletePreset","name":"x"})", command::DeletePreset{std::nullopt, "x", false}},
        {R"({"id":7,"command":"parameters"})", command::Parameters{7}},
        {R"({"id":8,"command":"set","parameter":"env_decay","value":0.7})", command::Set{8, "env_decay", 0.7, 0}},
        {R"({"command":"set","parameter":"urn:p#tone","value":1,"delayFrames":480})",
         command::Set{std::nullopt, "urn:p#tone", 1.0, 480}},
        {R"({"command":"watchParameters","on":true})", command::WatchParameters{std::nullopt, true}},
        {R"({"command":"watchParameters","on":false,"value":"x"})", command::WatchParameters{std::nullopt, false}},
        // "uri" is read by loadPreset and deletePreset alone: another command ignores it, whatever it holds.
        {R"({"command":"saveState","uri":7})", command::SaveState{std::nullopt}},
        {R"({"id":4,"command":"midiInput","source":"Midi Through:Midi Through Port-0"})",
         command::MidiInput{4, "Midi Through:Midi Through Port-0"}},
        {R"({"command":"midiInput","source":"all"})", command::MidiInput{std::nullopt, "all"}},
        {R"({"command":"midiInput"})", command::MidiInput{std::nullopt, std::nullopt}},
        {R"({"command":"midiInput","source":null,"name":"x"})", command::MidiInput{std::nullopt, std::nullopt}},
        {R"({"id":5,"command":"watchMidiInput","on":true})", command::WatchMidiInput{5, true}},
        {R"({"command":"watchMidiInput","on":false})", command::WatchMidiInput{std::nullopt, false}},
        // Keys of the MIDI input commands mean nothing to the others.
        {R"({"command":"shutdown","source":5,"on":"x"})", command::Shutdown{std::nullopt}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(decode(c.line), c.expected);
        // The free function id must find the id whichever command the variant holds, including
        // when there is none.
        EXPECT_EQ(id(decode(c.line)), id(c.expected));
    }
}

TEST(DecodeHostCommand, RefusesBadBytesPercentAndUnknownWords) {
    // These values are of the right JSON type, or are missing or null. The largest signed 64-bit
    // number is a valid integer, so it gets past the JSON step and is refused as a byte; one
    // beyond that range fails earlier, in the next test. Command words are matched exactly and
    // carried unchanged, so " midi" keeps its space. A missing "on" is an invalid value for
    // watchMidiInput, whereas for watchParameters it counts as a JSON error.
    const std::vector<std::pair<const char*, HostCommandError>> cases = {
        {R"({"command":"midi"})", HostCommandError::invalid("bytes")},
        {R"({"command":"midi","bytes":null})", HostCommandError::invalid("bytes")},
        {R"({"command":"midi","bytes":[]})", HostCommandError::invalid("bytes")},
        {R"({"command":"midi","bytes":[144,60,100,0]})", HostCommandError::invalid("bytes")},
        {R"({"command":"midi","bytes":[144,-1,100]})", HostCommandError::invalid("bytes")},
        {R"({"command":"midi","bytes":[256]})", HostCommandError::invalid("bytes")},
        {R"({"command":"midi","bytes":[9223372036854775807]})", HostCommandError::invalid("bytes")},
        {R"({"command":"volume"})", HostCommandError::invalid("percent")},
        {R"({"command":"volume","percent":null})", HostCommandError::invalid("percent")},
        {R"({"command":"Shutdown"})", HostCommandError::unknown("Shutdown")},
        {R"({"command":" midi","bytes":[1]})", HostCommandError::unknown(" midi")},
        {R"({"command":""})", HostCommandError::unknown("")},
        {R"({"command":"watchMidiInput"})", HostCommandError::invalid("on")},
        {R"({"command":"watchMidiInput","on":null})", HostCommandError::invalid("on")},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        try {
            decode(line);
            // Reaching this line means that decode accepted the line. An exception of another type
            // is not caught here: it ends the loop and fails the test.
            ADD_FAILURE() << "decoded";
        } catch (const HostCommandError& error) {
            // Equality takes in both the kind and the text, and the two checks after it cover the
            // accessors separately.
            EXPECT_EQ(error, expected);
            EXPECT_EQ(error.kind(), expected.kind());
            EXPECT_EQ(error.text(), expected.text());
        }
    }
}

TEST(DecodeHostCommand, RejectsMalformedObjectsInTheJsonStep) {
    // The lines are std::string and not C strings so that one can hold a zero byte: the object
    // takes 22 bytes and the zero is the 23rd, which has to be seen as trailing input. The keys
    // id, bytes, delayFrames, percent and name are checked for type even when the command does not
    // use them, so a shutdown with a numeric name fails. Integers written as fractions are
    // accepted only below 2^53 in size: -9007199254740991.0 decodes in the first test, and
    // 9007199254740992.0 is refused here.
    const std::vector<std::string> lines = {
        "",
        "not json",
        R"({"command":"midi","bytes":[1,2,3])",  // truncated
        R"([{"command":"shutdown"}])",
        R"("shutdown")",
        "null",
        R"({"id":1})",
        R"({"command":null})",
        R"({"command":7})",
        R"({"command":"shutdown","id":"12"})",
        R"({"command":"shutdown","id":1.5})",
        R"({"command":"shutdown","id":9223372036854775808})",
        R"({"command":"shutdown","id":-9223372036854775809})",
        R"({"command":"shutdown","id":18446744073709551615})",
        R"({"command":"shutdown","id":9.3e18})",
        R"({"command":"shutdown","id":9007199254740992.0})",  // 2^53: a double may have rounded it
        R"({"command":"volume","percent":1e400})",            // beyond any double
        R"({"command":"midiInput","source":7})",
        R"({"command":"watchMidiInput","on":1})",
        R"({"command":"shutdown","id":true})",
        R"({"command":"midi","bytes":[144],"delayFrames":-1})",
        R"({"command":"midi","bytes":[144],"delayFrames":4294967296})",
        R"({"command":"midi","bytes":[144],"delayFrames":0.5})",
        R"({"command":"midi","bytes":"144"})",
        R"({"command":"midi","bytes":[144,"60"]})",
        R"({"command":"midi","bytes":[144,60.5]})",
        R"({"command":"midi","bytes":[18446744073709551615]})",
        R"({"command":"shutdown","bytes":"x"})",  // checked although shutdown has no bytes
        R"({"command":"loadPreset"})",
        R"({"command":"loadPreset","name":"a","uri":"b"})",
        R"({"command":"loadPreset","uri":3})",
        R"({"command":"loadPreset","name":["a"]})",
        R"({"command":"savePreset"})",
        R"({"command":"set","value":1})",
        R"({"command":"set","parameter":"x"})",
        R"({"command":"set","parameter":"x","value":"1"})",
        R"({"command":"set","parameter":"x","value":1e400})",
        R"({"command":"set","parameter":"x","value":1,"delayFrames":-1})",
        R"({"command":"watchParameters"})",
        R"({"command":"watchParameters","on":1})",
        R"({"command":"deletePreset","name":"a","uri":"b"})",
        R"({"command":"shutdown","delayFrames":-1})",
        R"({"command":"shutdown","percent":"5"})",
        R"({"command":"shutdown","name":5})",
        R"({"command":"output","name":["a"]})",
        "{\"command\":\"shutdown\",\"name\":\"\xC3\x28\"}",  // invalid UTF-8 inside a string
        "{\"command\":\"shutdown\"}\xFF",
        std::string("{\"command\":\"shutdown\"}\0", 23),
        R"({"command":"shutdown"} {"command":"shutdown"})",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        try {
            decode(line);
            ADD_FAILURE() << "decoded";
        } catch (const CommandJsonError& error) {
            const std::string message = error.what();
            EXPECT_FALSE(message.empty());
            // The message must fit on one line, even where the input or the JSON library's own
            // text would bring in a line break.
            EXPECT_EQ(message.find('\n'), std::string::npos);
            // The JSON library starts its messages with a tag of this form, which has to be
            // removed before the text is passed on.
            EXPECT_EQ(message.find("[json.exception"), std::string::npos);
        }
    }
}

TEST(DecodeHostCommand, JsonErrorsSayWhatIsWrong) {
    // Returns a plain word when the line decodes, so that a wrongly accepted line shows up as a
    // text mismatch and not as an empty message.
    const auto messageOf = [](std::string_view line) {
        try {
            decode(line);
        } catch (const CommandJsonError& error) {
            return std::string(error.what());
        }
        return std::string("decoded");
    };
    EXPECT_EQ(messageOf(R"({"command":"midi","bytes":[1],"delayFrames":-1})"),
              "The \"delayFrames\" value must be an integer from 0 to 4294967295, but it is -1.");
    // A string is named by its type and its content is not repeated, whereas a number or a boolean
    // is shown as its value.
    EXPECT_EQ(messageOf(R"({"command":"shutdown","id":"12"})"),
              "The \"id\" value must be an integer within the signed 64-bit range, but it is a string.");
    // Elements are counted from 0, so element 1 is the second. The range named is that of 64-bit
    // integers, not of bytes, because the byte range is checked only after the JSON step.
    EXPECT_EQ(messageOf(R"({"command":"midi","bytes":[1,true]})"),
              "Element 1 of \"bytes\" must be an integer within the signed 64-bit range, but it is true.");
    EXPECT_EQ(messageOf(R"({"id":1})"), "The command object has no \"command\" key.");
    EXPECT_EQ(messageOf("[1]"), "The command line must be a JSON object, but it is an array.");
    const std::string parseMessage = messageOf("{\"command\":");
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(parseMessage.rfind("The command line is not valid JSON: ", 0), 0u) << parseMessage;
    // The details after the prefix come from the parser, so just the presence of a position is
    // checked and not its wording.
    EXPECT_NE(parseMessage.find("column"), std::string::npos) << parseMessage;
}

TEST(DecodeHostCommand, JsonErrorsQuoteOnlyTheStartOfALongToken) {
    const auto messageOf = [](std::string_view line) {
        try {
            decode(line);
        } catch (const CommandJsonError& error) {
            return std::string(error.what());
        }
        return std::string("decoded");
    };
    // Far longer than a message may be, so a token quoted whole would break the 300-byte limit
    // below at once.
    const std::string long_(500'000, 'a');
    // A control character at the end of a long string, a long number that overflows, a long
    // string where a value was due, and a short token, which stays whole.
    struct Case {
        std::string line;
        // The text with which the quoted token must begin. It includes the opening quote mark,
        // which shows that the cut keeps the front of the token and drops its end.
        std::string quotedStart;
    };
    const std::vector<Case> cases = {
        {"{\"command\":\"output\",\"name\":\"" + long_ + "\x01\"}", "last read: '\"aaaa"},
        {"{\"command\":\"volume\",\"percent\":1" + std::string(400'000, '0') + "e999999}", "'1000"},
        {"{\"command\":\"midi\",\"bytes\":[" + long_ + "]}", "last read: '"},
        {"{\"command\":\"midi\",\"bytes\":[1,\u00e9]}", "last read: '"},
    };
    for (const Case& c : cases) {
        const std::string message = messageOf(c.line);
        SCOPED_TRACE(message.substr(0, 300));
        EXPECT_EQ(message.rfind("The command line is not valid JSON: ", 0), 0u);
        EXPECT_NE(message.find(c.quotedStart), std::string::npos);
        // The limit covers the whole message, prefix and position included, although the lines
        // with long tokens run to hundreds of thousands of bytes.
        EXPECT_LT(message.size(), 300u);
    }
    // The size in the message is that of the whole token as the parser reports it, not of the part
    // shown: 1 + 500,000 + 8 = 500,009 bytes.
    const std::string cut = messageOf("{\"command\":\"output\",\"name\":\"" + long_ + "\x01\"}");
    // The quote, 500,000 letters and the escaped control character "<U+0001>".
    EXPECT_NE(cut.find("...' (500009 bytes)"), std::string::npos) << cut.substr(0, 300);
    // A prefix never ends inside a multi-byte character.
    const std::string accents = messageOf("{\"command\":\"output\",\"name\":\"" + std::string(20, 'x') + [] {
        std::string text;
        for (int i = 0; i < 100; ++i) text += "\xC3\xA9";
        return text;
    }() + "\x01\"}");
    // Half a character left at the cut would make the message invalid UTF-8, so validating the
    // whole text is enough to detect it.
    EXPECT_TRUE(isValidUtf8(accents)) << accents;
}

TEST(HostCommandErrorDescription, IsTheGenericSentenceWithDomainAndCaseNumber) {
    // The number at the end depends on the kind alone: 0 for invalid and 1 for unknown. Giving the
    // kinds another order or number would change these texts.
    EXPECT_STREQ(HostCommandError::invalid("bytes").what(),
                 "The operation couldn't be completed. (PianoHostCore.HostCommandError error 0.)");
    EXPECT_STREQ(HostCommandError::unknown("Shutdown").what(),
                 "The operation couldn't be completed. (PianoHostCore.HostCommandError error 1.)");
    // The carried text only distinguishes errors; it never shows in the description.
    EXPECT_EQ(HostCommandError::invalid("percent").errorDescription(), HostCommandError::invalid("bytes").what());
    // Since the description leaves the text out, code that must know which key was refused has to
    // compare the errors or read text().
    EXPECT_NE(HostCommandError::invalid("percent"), HostCommandError::invalid("bytes"));
    EXPECT_NE(HostCommandError::invalid("x"), HostCommandError::unknown("x"));
}

TEST(PeekId, ReadsTheIdOfLinesThatFailToDecode) {
    // The id follows the same rules as in decode, so 4.0 gives 4, while 1.5, a string or a number
    // past the 64-bit range gives none. Faults in other keys do not matter as long as the line
    // parses: a delayFrames of -1 still yields -4. A percent of 1e400 or an invalid UTF-8 byte
    // spoils the parse itself, and the id is lost with it.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {R"({"id":12,"command":"dance"})", 12},
        {R"({"id":12})", 12},
        {R"({"id":12,"command":"midi","bytes":[999]})", 12},
        {R"({"id":-4,"command":"midi","delayFrames":-1})", -4},
        {R"({"id":4.0})", 4},
        {R"({"id":"12","command":"shutdown"})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"command":"shutdown"})", std::nullopt},
        {R"({"id":1.5})", std::nullopt},
        {R"({"id":9223372036854775808})", std::nullopt},
        {R"([{"id":1}])", std::nullopt},
        {"not json", std::nullopt},
        {R"({"id":5,"percent":1e400})", std::nullopt},
        {"{\"id\":3,\"name\":\"\xFF\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        // peekId reports a hopeless line as nullopt instead of throwing, so it can be called while
        // another error is being handled.
        EXPECT_EQ(peekId(line), expected) << line;
    }
}

TEST(ValidatedBytes, AcceptsOneToThreeByteValues) {
    // Length and range are all that count here: the first value need not be a status byte, and 0
    // and 255 are both within range.
    EXPECT_EQ(validatedBytes(std::vector<int64_t>{0, 127, 255}), (std::vector<uint8_t>{0, 127, 255}));
    EXPECT_EQ(validatedBytes(std::vector<int64_t>{0xF8}), (std::vector<uint8_t>{0xF8}));
    // An absent list is refused just like an empty one. The range has to be checked before
    // narrowing to a byte: 256 and INT64_MIN would both turn into 0 and pass for valid data.
    for (const auto& bad : std::vector<std::optional<std::vector<int64_t>>>{
             std::nullopt, std::vector<int64_t>{}, std::vector<int64_t>{1, 2, 3, 4}, std::vector<int64_t>{-1},
             std::vector<int64_t>{1, 256}, std::vector<int64_t>{INT64_MIN, 1}}) {
        // EXPECT_THROW checks the type of the exception but not its content, so the inner handler
        // compares the error first.
        EXPECT_THROW(
            {
                try {
                    validatedBytes(bad);
                } catch (const HostCommandError& error) {
                    EXPECT_EQ(error, HostCommandError::invalid("bytes"));
                    // Without this rethrow the outer check would see no exception and fail.
                    throw;
                }
            },
            HostCommandError);
    }
}

}  // namespace
}  // namespace quillora
