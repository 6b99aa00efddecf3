/*
 * Runs tables of inputs through the choices made for a plug-in's ports: which value a control port
 * gets from a saved one, and which audio outputs feed left and right. A saved number goes through
 * checkControlValue, and its verdict then goes with the same inputs to
 * describeControlValueVerdict, which turns it into a message. Output descriptions and the main
 * group's name go to chooseOutputLayout. Its kind decides which other layout fields carry meaning,
 * so the loops compare just those.
 */
#include "core/plugin_ports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillora {
namespace {

// NaN stands for a bound the port does not declare. Such a side must not clamp: -7 with no minimum
// and a maximum of 1 stays -7.
constexpr float noBound = std::numeric_limits<float>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(ControlValue, ClampsIntoTheDeclaredRangeAndSkipsWhatIsNoNumber) {
    using Kind = ControlValueVerdict::Kind;
    struct Case {
        double saved;
        float minimum, maximum;
        Kind kind;
        float value;
    };
    // Finite values outside a declared bound move to that bound, so 1e300 in -5 to 5 becomes 5.
    // Infinities and NaN are skipped even when the range could have clamped them.
    const Case cases[] = {
        {0.5, 0, 1, Kind::accept, 0.5f},
        {0, 0, 1, Kind::accept, 0},
        {1, 0, 1, Kind::accept, 1},
        {-1e6, 0, 1, Kind::clamp, 0},
        {1e6, 0, 1, Kind::clamp, 1},
        {1e300, -5, 5, Kind::clamp, 5},
        {std::nan(""), 0, 1, Kind::skip, 0},
        {inf, 0, 1, Kind::skip, 0},
        {-inf, 0, 1, Kind::skip, 0},
        {7, noBound, noBound, Kind::accept, 7},
        {-7, noBound, 1, Kind::accept, -7},
        {7, noBound, 1, Kind::clamp, 1},
        {1e300, noBound, noBound, Kind::skip, 0},  // beyond what a float port holds
    };
    for (const auto& c : cases) {
        const ControlValueVerdict verdict = checkControlValue(c.saved, c.minimum, c.maximum);
        EXPECT_EQ(verdict.kind, c.kind) << c.saved;
        // A skipped value leaves the port as it is, so the 0 in those rows is filler and is not
        // compared.
        if (verdict.kind != Kind::skip) {
            EXPECT_EQ(verdict.value, c.value) << c.saved;
        }
    }
}

// An accepted value yields an empty string, so a caller can append the result unconditionally. The
// other two texts carry their own line feed.
TEST(ControlValue, TheLineNamesThePortAndEndsTheLine) {
    EXPECT_EQ(describeControlValueVerdict(checkControlValue(0.5, 0, 1), "width", 0.5, 0, 1), "");
    EXPECT_EQ(describeControlValueVerdict(checkControlValue(1e6, 0, 1), "width", 1e6, 0, 1),
              "Plug-in state: port width: saved value 1000000 is outside the port's range 0 to 1; using 1\n");
    EXPECT_EQ(describeControlValueVerdict(checkControlValue(inf, 0, 1), "tune", inf, 0, 1),
              "Plug-in state: port tune: saved value inf is not a usable number; the port keeps its value\n");
}

using Side = AudioOutputDescription::Side;
using Kind = OutputLayout::Kind;

TEST(OutputLayoutChoice, PrefersTheMainGroupThenUngroupedSidesThenAMixByDesignation) {
    // The square root of one half: a mono output sent to both sides at this gain keeps its total
    // power, since the two squared gains add up to 1.
    const float c = 0.70710678f;
    struct Case {
        const char* name;
        std::vector<AudioOutputDescription> outputs;
        std::string mainGroup;
        Kind kind;
        size_t left = 0, right = 0;
        std::vector<OutputLayout::Gains> gains = {};
    };
    // Left and right are indexes into the whole output list, not into the group. In the row with
    // the aux pair, main's right comes first, so left is 3 and right is 2. A main group with one
    // side missing is passed over as a whole, not completed from ungrouped outputs.
    const Case cases[] = {
        {"nothing declared", {{}, {}, {}, {}}, "", Kind::everyOutput},
        {"no outputs", {}, "", Kind::everyOutput},
        {"main group after an aux pair",
         {{"aux", Side::left}, {"aux", Side::right}, {"main", Side::right}, {"main", Side::left}},
         "main",
         Kind::mainPair,
         3,
         2},
        {"ungrouped sides", {{}, {"", Side::left}, {"", Side::right}}, "", Kind::mainPair, 1, 2},
        {"main group named but incomplete: ungrouped sides",
         {{"main", Side::left}, {"", Side::left}, {"", Side::right}},
         "main",
         Kind::mainPair,
         1,
         2},
        {"mono outputs beside grouped pairs",
         {{}, {}, {"cym", Side::left}, {"cym", Side::right}},
         "",
         Kind::designatedMix,
         0,
         0,
         {{c, c}, {c, c}, {1, 0}, {0, 1}}},
        {"groups without sides", {{"a"}, {"b"}}, "", Kind::designatedMix, 0, 0, {{c, c}, {c, c}}},
    };
    for (const auto& test : cases) {
        const OutputLayout layout = chooseOutputLayout(test.outputs, test.mainGroup);
        EXPECT_EQ(layout.kind, test.kind) << test.name;
        if (test.kind == Kind::mainPair) {
            EXPECT_EQ(layout.left, test.left) << test.name;
            EXPECT_EQ(layout.right, test.right) << test.name;
        }
        if (test.kind == Kind::designatedMix) {
            // ASSERT leaves the test at a size mismatch, which keeps the loop below from indexing
            // past the end of the shorter list.
            ASSERT_EQ(layout.gains.size(), test.gains.size()) << test.name;
            for (size_t i = 0; i < test.gains.size(); ++i) {
                EXPECT_FLOAT_EQ(layout.gains[i].left, test.gains[i].left) << test.name << " " << i;
                EXPECT_FLOAT_EQ(layout.gains[i].right, test.gains[i].right) << test.name << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace quillora

#include "core/state_file_rules.hpp"

namespace quillora {
namespace {

// The accepted name is a dot, the target's name, ".tmp-" and ten ASCII letters or digits. The age
// limit is inclusive: a file exactly staleTemporaryFileSeconds old is stale, one aged 1 is not.
TEST(StateFileRules, TemporaryFilesOfASaveAreStaleAfterAFewSeconds) {
    EXPECT_TRUE(isStaleTemporaryFile(".s.plist.tmp-abcDEF0123", "s.plist", 60));
    EXPECT_TRUE(isStaleTemporaryFile(".s.plist.tmp-abcDEF0123", "s.plist", staleTemporaryFileSeconds));
    EXPECT_FALSE(isStaleTemporaryFile(".s.plist.tmp-abcDEF0123", "s.plist", 1));
    EXPECT_FALSE(isStaleTemporaryFile(".s.plist.tmp-abcDEF012", "s.plist", 60));
    // In UTF-8 the last letter takes two bytes, so the suffix is still ten bytes long and must be
    // refused for its characters, not its length.
    EXPECT_FALSE(isStaleTemporaryFile(".s.plist.tmp-abcDEF01é", "s.plist", 60));
    EXPECT_FALSE(isStaleTemporaryFile("..plist.tmp-abcDEF0123", "", 60));
    EXPECT_FALSE(isStaleTemporaryFile(".t.plist.tmp-abcDEF0123", "s.plist", 60));
}

TEST(StateFileRules, FullStatePluginAndPortValues) {
    const PlistDictionary state{
        {"plugin", "urn:p"},
        {"ports", PlistDictionary{{"a", 0.5}, {"b", 2}, {"c", "text"}, {"d", PlistArray{}}}},
    };
    EXPECT_EQ(fullStatePlugin(state), "urn:p");
    EXPECT_EQ(fullStatePlugin(PlistDictionary{{"plugin", 3}}), std::nullopt);
    EXPECT_EQ(fullStatePlugin(PlistDictionary{}), std::nullopt);
    // Numbers are kept, with the integer 2 widened to 2.0, while the text and the array are
    // dropped without failing the rest.
    const std::vector<std::pair<std::string, double>> expected{{"a", 0.5}, {"b", 2.0}};
    EXPECT_EQ(fullStatePortValues(state), expected);
    EXPECT_TRUE(fullStatePortValues(PlistDictionary{{"ports", 1}}).empty());
}

}  // namespace
}  // namespace quillora
