// `presets --plugin <id>` through the real executable: the MDA Piano's and ZynAddSubFX's presets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "core/errors.hpp"
#include "subprocess.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::runProcess;
using testing::ScratchDirectory;

const std::string hostPath = QUILLORA_HOST_EXECUTABLE;

// Runs the command with a scratch folder as HOME, because registrations in its `.lv2` folder
// change which instrument answers; the developer's own folder must not decide the outcome.
testing::ProcessResult presets(const std::string& plugin, const fs::path& home,
                               std::map<std::string, std::string> environment = {}) {
    // `emplace` leaves a key that is already there untouched, so a HOME or LV2_PATH passed by the
    // caller wins over these defaults. The test of the unavailable entry needs this for its own
    // LV2_PATH.
    environment.emplace("HOME", home.string());
    environment.emplace("LV2_PATH", "");
    return runProcess({hostPath, "presets", "--plugin", plugin}, environment);
}

TEST(PresetsCommand, ListsTheMdaPianosEightPresetsSortedByName) {
    ScratchDirectory home;
    const auto result = presets("pianoteq", home.path);
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    const auto frames = testing::framedEvents(result);
    // The list is a single event with no ready event before it, unlike `render`. The assertion
    // also ends the test before `frames[0]` could index an empty vector.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["plugin"], "pianoteq");
    std::vector<std::string> names;
    for (const json& preset : frames[0]["presets"]) {
        names.push_back(preset["name"]);
        EXPECT_EQ(preset["user"], false);
        // A preset outside any bank lacks the key altogether; an empty string or null under `bank`
        // would fail here.
        EXPECT_FALSE(preset.contains("bank"));
        EXPECT_TRUE(preset["uri"].get<std::string>().starts_with("http://drobilla.net/plugins/mda/presets#Piano-"));
    }
    // Comparing vectors checks the order as well as the names: "Dance Piano" comes before "Dark
    // Piano" because n sorts before r.
    EXPECT_EQ(names, (std::vector<std::string>{"Broken Piano", "Compressed Piano", "Concert Piano", "Dance Piano",
                                               "Dark Piano", "MDA Piano", "Plain Piano", "School Piano"}));
}

TEST(PresetsCommand, ListsZynAddSubFXsBankedPresetsInBankOrder) {
    // ZynAddSubFX serves `pianoteq` through a registration in the user's folder.
    ScratchDirectory home;
    // The folder has to exist first, since an ofstream creates no directories and would fail
    // without a sound.
    fs::create_directories(home.path / ".lv2" / "zyn.lv2");
    // The temporary stream is closed at the end of this statement, so the manifest is fully on
    // disk before the process starts.
    std::ofstream(home.path / ".lv2" / "zyn.lv2" / "manifest.ttl")
        << "@prefix qph: <urn:quillora-piano-host:component#> .\n"
           "<http://zynaddsubfx.sourceforge.net> qph:type \"aumu\" ; qph:subtype \"Pt9q\" ; qph:manufacturer \"Mdrt\" "
           ".\n";
    const auto result = presets("pianoteq", home.path);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const auto frames = testing::framedEvents(result);
    ASSERT_EQ(frames.size(), 1u);
    const json& list = frames[0]["presets"];
    // A lower bound, as the exact number depends on the ZynAddSubFX that is installed.
    EXPECT_GT(list.size(), 1000u);
    std::set<std::string> banks;
    // Stays empty until the first preset with a bank, which is how the loop knows whether the
    // banks have begun.
    std::string lastBank;
    for (const json& preset : list) {
        if (!preset.contains("bank")) {
            EXPECT_TRUE(lastBank.empty()) << "a preset without a bank after the banks: " << preset.dump();
            continue;
        }
        const std::string bank = preset["bank"];
        // Equal names pass because neighbours share a bank; a bank that sorts before the previous
        // one fails.
        EXPECT_LE(lastBank, bank);
        lastBank = bank;
        banks.insert(bank);
    }
    EXPECT_GE(banks.size(), 30u);
    EXPECT_TRUE(banks.contains("Arpeggios"));
    const auto arpeggio = std::find_if(list.begin(), list.end(), [](const json& p) {
        return p["uri"] == "http://zynaddsubfx.sourceforge.net#preset_Arpeggios_0001-Arpeggio1";
    });
    // Must stop the test here, as the next check dereferences the iterator.
    ASSERT_NE(arpeggio, list.end());
    // The whole object is compared, so an additional key fails too. The name carries the bank as a
    // prefix and keeps its file ending.
    EXPECT_EQ(*arpeggio, (json{{"name", "Arpeggios: 0001-Arpeggio1.xiz"},
                               {"uri", "http://zynaddsubfx.sourceforge.net#preset_Arpeggios_0001-Arpeggio1"},
                               {"bank", "Arpeggios"},
                               {"user", false}}));
}

TEST(PresetsCommand, AnUnknownOrUnavailableEntryFailsAsServeDoes) {
    ScratchDirectory home;
    const auto unknown = presets("steinway", home.path);
    EXPECT_EQ(unknown.exitStatus, 1);
    // The error is the only event: the id is refused without a ready event.
    EXPECT_EQ(testing::framedEvents(unknown),
              (std::vector<json>{{{"event", "error"}, {"message", "--plugin must be vsl or pianoteq"}}}));
    // Only an empty folder to look in: the shipped registration names a plug-in that is not there.
    const auto unavailable = presets("pianoteq", home.path, {{"LV2_PATH", home.path.string()}});
    EXPECT_EQ(unavailable.exitStatus, 1);
    // The expected text is taken from the error type itself, so a change of its wording needs no
    // change here.
    EXPECT_EQ(testing::framedEvents(unavailable),
              (std::vector<json>{
                  {{"event", "error"}, {"message", PianoHostError::pluginNotFound("Pianoteq").errorDescription()}}}));
}

TEST(ParametersCommand, ListsControlPortsAndPatchPropertiesWithTheirRanges) {
    ScratchDirectory home;
    const auto vsl = runProcess({hostPath, "parameters", "--plugin", "vsl"}, {{"HOME", home.path.string()}});
    ASSERT_EQ(vsl.exitStatus, 0) << vsl.standardError;
    const auto vslFrames = testing::framedEvents(vsl);
    ASSERT_EQ(vslFrames.size(), 1u);
    const json& patch = vslFrames[0]["parameters"];
    ASSERT_EQ(patch.size(), 4u) << patch.dump();
    const auto release = std::find_if(patch.begin(), patch.end(), [](const json& p) {
        // `value` yields an empty string for an entry without a `uri`, so such an entry is passed
        // over instead of breaking the search.
        return p.value("uri", "") == "urn:quillora:reference-piano#release";
    });
    ASSERT_NE(release, patch.end());
    // Numbers are compared exactly: 0.35 widened from single precision would arrive as
    // 0.3499999940395355 and fail. The current value equals the default because nothing has
    // changed it in this new process.
    EXPECT_EQ(*release, (json{{"uri", "urn:quillora:reference-piano#release"},
                              {"name", "Release"},
                              {"kind", "float"},
                              {"min", 0.02},
                              {"max", 10.0},
                              {"default", 0.35},
                              {"value", 0.35},
                              {"unit", "s"}}));

    const auto mda = runProcess({hostPath, "parameters", "--plugin", "pianoteq"}, {{"HOME", home.path.string()}});
    ASSERT_EQ(mda.exitStatus, 0) << mda.standardError;
    const auto mdaFrames = testing::framedEvents(mda);
    ASSERT_EQ(mdaFrames.size(), 1u);
    std::vector<std::string> symbols;
    for (const json& parameter : mdaFrames[0]["parameters"]) symbols.push_back(parameter["symbol"]);
    // These entries are identified by `symbol` rather than `uri`, and their order is not
    // alphabetical, so the comparison pins the order in which the command lists them.
    EXPECT_EQ(symbols,
              (std::vector<std::string>{"env_decay", "env_release", "hardness_offset", "vel_to_hardness",
                                        "muffling_filter", "vel_to_muffling", "vel_sensitivity", "stereo_width",
                                        "polyphony", "fine_tuning", "random_detuning", "stretch_tuning"}));
    const auto unknown = runProcess({hostPath, "parameters", "--plugin", "steinway"}, {{"HOME", home.path.string()}});
    EXPECT_EQ(unknown.exitStatus, 1);
}

}  // namespace
}  // namespace quillora
