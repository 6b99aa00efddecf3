/*
 * Checks how presets are ordered and looked up, which names a preset may carry, and how a name
 * becomes the folder name of its bundle. Messages are compared in full, so a change of wording
 * shows up here. The last two belong together: slashes and dots pass as part of a name because
 * presetBundleName turns it into something that fits in one folder name.
 */
#include "core/presets.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/errors.hpp"

namespace quillora {
namespace {

TEST(Presets, SortByBankThenNameAndFindByUriBeforeName) {
    std::vector<PresetDescription> presets = {
        {"Warm", "urn:b#warm", "Strings", false},
        {"Dark", "urn:a#dark", std::nullopt, false},
        {"Bright", "urn:b#bright", "Strings", false},
        {"Dark", "urn:user#dark", std::nullopt, true},
        {"Alpha", "urn:b#alpha", "Keys", false},
        {"urn:a#dark", "urn:odd", std::nullopt, true},  // a name that is another preset's URI
    };
    sortPresets(presets);
    std::vector<std::string> uris;
    for (const auto& preset : presets) uris.push_back(preset.uri);
    // Presets without a bank come first, then Keys before Strings, and names order each group:
    // Bright before Warm. The two named Dark come out in the order they went in.
    EXPECT_EQ(uris, (std::vector<std::string>{"urn:a#dark", "urn:user#dark", "urn:odd", "urn:b#alpha", "urn:b#bright",
                                              "urn:b#warm"}));

    EXPECT_EQ(findPreset(presets, "Warm").uri, "urn:b#warm");
    EXPECT_EQ(findPreset(presets, "urn:user#dark").name, "Dark");
    EXPECT_EQ(findPreset(presets, "urn:a#dark").uri, "urn:a#dark");  // the URI wins over the name
    // An ambiguous name is an error that lists the URIs to choose from, and an invalid byte in the
    // text is shown as U+FFFD, so the message stays valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"Dark", "2 presets are named \"Dark\"; name one by its URI: urn:a#dark, urn:user#dark"},
        {"dark", "No preset is named \"dark\" or has that URI"},
        {"", "No preset is named \"\" or has that URI"},
        {"\xff", "No preset is named \"\xEF\xBF\xBD\" or has that URI"},
    };
    for (const auto& [text, message] : failures) {
        SCOPED_TRACE(text);
        try {
            findPreset(presets, text);
            // Reached when no exception came; it records the failure and lets the remaining cases
            // run.
            ADD_FAILURE() << "found";
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.errorDescription(), message);
        }
    }
}

TEST(Presets, NamesAreNonEmptyUtf8WithoutControlCharactersUpTo200Bytes) {
    // The limit and the reported positions count bytes, not characters. The NUL case passes its
    // length, since a plain literal would end at the NUL.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"My Concert", std::nullopt},
        {"Flügel / Nacht ..", std::nullopt},
        {std::string(200, 'a'), std::nullopt},
        {"", "A preset name must not be empty"},
        {std::string(201, 'a'), "The preset name is 201 bytes long; at most 200 are allowed"},
        {"bad\xC3", "The preset name is not valid UTF-8"},
        {"tab\there", "The preset name holds a control character (U+0009) at byte 3"},
        {"del\x7F", "The preset name holds a control character (U+007F) at byte 3"},
        {"c1\xC2\x85", "The preset name holds a control character (U+0085) at byte 2"},
        {std::string("nul\0", 4), "The preset name holds a control character (U+0000) at byte 3"},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(presetNameError(name), error);
    }
}

TEST(Presets, BundleNamesStayInTheirFolderAndNeverCollide) {
    // An escape is an underscore and the byte in hex: a space is 0x20. The underscore, 0x5F, is
    // escaped too; otherwise "a b" and "a_20b" would share a folder.
    EXPECT_EQ(presetBundleName("My Concert"), "My_20Concert.preset.lv2");
    EXPECT_EQ(presetBundleName("a_b"), "a_5Fb.preset.lv2");
    const std::vector<std::string> names = {"..",    ".",      "../../etc", "/abs", "a/b", "a_2Fb",       "a b",
                                            "a_20b", "Flügel", "%2e%2e",    "~",    "-",   "x.preset.lv2"};
    std::set<std::string> folders;
    for (const std::string& name : names) {
        const std::string folder = presetBundleName(name);
        SCOPED_TRACE(name + " -> " + folder);
        EXPECT_EQ(folder.find('/'), std::string::npos);
        EXPECT_NE(folder.find_first_not_of('.'), std::string::npos);
        EXPECT_TRUE(folder.ends_with(".preset.lv2"));
        EXPECT_EQ(folder.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
                  std::string::npos);
        folders.insert(folder);
    }
    // A set drops duplicates, so a smaller size means two names met in one folder.
    EXPECT_EQ(folders.size(), names.size());
}

}  // namespace
}  // namespace quillora
