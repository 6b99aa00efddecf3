/*
 * Pins the exact texts of the host's errors, the packing of four-character codes and the list of
 * supported plug-ins. An error made by a factory of PianoHostError must give one and the same text
 * through errorDescription, what and describeError. The codes that fourCC packs are the form in
 * which a catalogue entry holds its component, and componentDescription passes them on unchanged.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"

namespace quillora {
namespace {

TEST(PianoHostErrorDescription, MatchesTheFixedTextOfEachCase) {
    struct Case {
        PianoHostError error;
        PianoHostError::Kind kind;
        std::string description;
    };
    // The texts are compared whole, so an empty name leaves the leading space in place. The case
    // without an output unit has no kind of its own: it is an io error with a fixed sentence.
    const std::vector<Case> cases = {
        {PianoHostError::pluginNotFound("Vienna Synchron Pianos"), PianoHostError::Kind::pluginNotFound,
         "Vienna Synchron Pianos Audio Unit is not installed"},
        {PianoHostError::pluginNotFound(""), PianoHostError::Kind::pluginNotFound, " Audio Unit is not installed"},
        {PianoHostError::instantiate("returned no Audio Unit"), PianoHostError::Kind::instantiate,
         "Audio Unit instantiation failed: returned no Audio Unit"},
        {PianoHostError::audio("Reading audio devices", -50), PianoHostError::Kind::audio,
         "Reading audio devices failed (CoreAudio -50)"},
        // A status whose bytes spell letters ('!obj') is still printed as a decimal number.
        {PianoHostError::audio("Selecting audio output", 560947818), PianoHostError::Kind::audio,
         "Selecting audio output failed (CoreAudio 560947818)"},
        {PianoHostError::audio("Reading the default audio output", 0), PianoHostError::Kind::audio,
         "Reading the default audio output failed (CoreAudio 0)"},
        {PianoHostError::invalidState("/tmp/s.plist"), PianoHostError::Kind::invalidState,
         "Plug-in state is not a property-list dictionary: /tmp/s.plist"},
        {PianoHostError::io("Could not write /x: denied"), PianoHostError::Kind::io, "Could not write /x: denied"},
        {PianoHostError::io(""), PianoHostError::Kind::io, ""},
        {PianoHostError::noOutputUnit(), PianoHostError::Kind::io, "AVAudioEngine has no output Audio Unit"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.description;
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // Code that catches the error as a plain std::exception sees the same text as code that
        // knows the type.
        EXPECT_EQ(std::string(c.error.what()), c.description);
        EXPECT_EQ(describeError(c.error), c.description);
    }
    // The status also stays readable as a number, so callers need not parse it out of the text.
    EXPECT_EQ(PianoHostError::audio("x", -50).status(), -50);
}

TEST(PianoHostErrorDescription, DescribeErrorUsesTheMessageOfOtherErrors) {
    EXPECT_EQ(describeError(std::runtime_error("disk full")), "disk full");
}

TEST(FourCC, PacksUpToFourBytesFirstByteMostSignificant) {
    EXPECT_EQ(fourCC("VSP0"), 0x56535030u);
    EXPECT_EQ(fourCC("aumu"), 0x61756D75u);
    EXPECT_EQ(fourCC(""), 0u);
    // Short text is not padded on the right: 'a' is 0x61 and 'b' is 0x62, so the result is 0x6162
    // and not 0x61620000.
    EXPECT_EQ(fourCC("ab"), 0x6162u);
    EXPECT_EQ(fourCC("abcdef"), fourCC("abcd"));
    // Bytes, not characters: the two-byte "é" (0xC3 0xA9) is cut after its first byte.
    EXPECT_EQ(fourCC("abc\xC3\xA9"), 0x616263C3u);
}

TEST(SupportedPluginCatalog, HoldsVslThenPianoteqWithTheirCodes) {
    const auto& all = SupportedPlugin::all();
    // The size is asserted, not just expected, because the lines after it index the list and would
    // read past a shorter one.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (SupportedPlugin{"vsl", "Vienna Synchron Pianos", 0x61756D75, 0x56535030, 0x56534C53, true}));
    EXPECT_EQ(all[1], (SupportedPlugin{"pianoteq", "Pianoteq", 0x61756D75, 0x50743971, 0x4D647274, false}));
    EXPECT_EQ(&SupportedPlugin::all(), &all);  // built once and shared

    EXPECT_EQ(all[1].componentDescription(), (ComponentDescription{0x61756D75, 0x50743971, 0x4D647274, 0, 0}));
}

TEST(SupportedPluginCatalog, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(SupportedPlugin::fromId("vsl"), SupportedPlugin::all()[0]);
    EXPECT_EQ(SupportedPlugin::fromId("pianoteq"), SupportedPlugin::all()[1]);
    for (const char* id : {"VSL", "Pianoteq", " vsl", "vsl ", "", "vsl\n"}) {
        // The quotes in the message make a stray space or line break in the failing id visible.
        EXPECT_FALSE(SupportedPlugin::fromId(id).has_value()) << '"' << id << '"';
    }
}

}  // namespace
}  // namespace quillora
