// Presets in `serve` and `render` through the real executable and the MDA Piano's own presets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/state_file_rules.hpp"
#include "demo_render.hpp"
#include "platform/plist/plugin_state.hpp"
#include "pulse_server.hpp"
#include "serve_process.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::bytesOf;
using testing::ServeProcess;

// Checks presets from both sides: through commands to a running serve session or render, and
// through the files those leave on disk. A ScratchHome supplies a private user LV2 folder, which
// tests fill with bundles before starting the host. Loaded values are seen indirectly: after
// loadPreset a test sends saveState and decodes the state file into port values. The save and
// delete test also compares exact folder contents and asks lv2info for its own view of the
// presets. Commands and answers are paired by id in ask, and sessions end by closing the input and
// waiting for status 0.
const std::string hostPath = QUILLORA_HOST_EXECUTABLE;
const std::string mdaPiano = "http://drobilla.net/plugins/mda/Piano";
const std::string concertUri = "http://drobilla.net/plugins/mda/presets#Piano-concert-piano";

// Made on first use and then shared by the tests of this process; environment() passes its client
// settings to each host.
const testing::PrivatePulseServer& audioServer() {
    static const testing::PrivatePulseServer server({testing::PulseSinkSpec{"speakers", "Speakers (Built-in)"}});
    return server;
}

struct ScratchHome {
    // Needs a running test, as its name goes into the folder name. Paths below this one become
    // part of preset URIs and expected messages.
    fs::path path = fs::temp_directory_path() / ("quillora-presets-test-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ScratchHome() {
        fs::remove_all(path);
        // The user's LV2 folder exists from the start, empty, so a test may write bundles into it
        // or replace it with something else.
        fs::create_directories(path / ".lv2");
    }
    ~ScratchHome() { fs::remove_all(path); }

    /// The host's environment: this home as the user's, LV2_PATH unset, the private audio server.
    std::map<std::string, std::string> environment() const {
        auto environment = audioServer().clientEnvironment();
        environment["HOME"] = path.string();
        environment["LV2_PATH"] = "";
        return environment;
    }

    /// A user preset bundle for the MDA Piano, as other hosts write them.
    void writePreset(const std::string& folder, const std::string& label, double envDecay,
                     const std::string& plugin = mdaPiano) const {
        const fs::path bundle = path / ".lv2" / folder;
        fs::create_directories(bundle);
        // The manifest only announces the preset and points to preset.ttl; the label is not in it.
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before a host can read it.
        std::ofstream(bundle / "manifest.ttl")
            << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
               "<preset.ttl> a pset:Preset ; lv2:appliesTo <"
            << plugin << "> ; rdfs:seeAlso <preset.ttl> .\n";
        // Sets a single port, env_decay. Label and plug-in URI are inserted as they are, so the
        // label must not contain quotes or backslashes.
        std::ofstream(bundle / "preset.ttl")
            << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
               "<> a pset:Preset ; lv2:appliesTo <"
            << plugin << "> ; rdfs:label \"" << label << "\" ;\n lv2:port [ lv2:symbol \"env_decay\" ; pset:value "
            << envDecay << " ] .\n";
    }
};

/// Writes `line` and returns the answer with `id` (skipping other frames).
json ask(ServeProcess& serve, const std::string& line, int64_t id) {
    serve.write(line + "\n");
    for (;;) {
        const auto event = serve.nextEvent();
        // An answer that never comes turns into an object naming the command, which fails the
        // caller's comparison instead of looping on.
        if (!event) return json{{"timeout", line}};
        if (event->value("id", int64_t{-1}) == id) return *event;
    }
}

// The folder holds three kinds of user preset: a readable one that shares its name with a shipped
// one, one with broken syntax, and one for another plug-in. Only the first may be offered.
TEST(ServePresets, ListsAppliesAndRefusesPresetsByNameAndUri) {
    ScratchHome home;
    home.writePreset("my-concert.preset.lv2", "Concert Piano", 0.25);
    home.writePreset("broken.preset.lv2", "Broken One", 0.5);
    // A preset of another plug-in (the MDA EPiano) is never offered.
    home.writePreset("epiano.preset.lv2", "Electric", 0.5, "http://drobilla.net/plugins/mda/EPiano");
    // Append mode keeps the valid text and adds a line that is not Turtle. The manifest stays
    // valid, so the preset is still announced and fails only when its own file is read.
    std::ofstream(home.path / ".lv2" / "broken.preset.lv2" / "preset.ttl", std::ios::app) << "this is ( not turtle\n";
    const fs::path statePath = home.path / "state.plist";
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq", "--state", statePath.string()}, home.environment());
    ASSERT_EQ(serve.nextEvent().value_or(json{}).value("event", ""), "ready") << serve.standardError();

    const json listed = ask(serve, R"({"id":1,"command":"presets"})", 1);
    ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
    const json& presets = listed["presets"];
    ASSERT_EQ(presets.size(), 9u) << presets.dump();  // the eight shipped and the user's readable one
    std::vector<std::string> names;
    for (const json& preset : presets) names.push_back(preset["name"]);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << presets.dump();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Electric"), 0);
    // The iterator points into listed, which is const and lives to the end of the test, so user
    // can be used after later commands.
    const auto user = std::find_if(presets.begin(), presets.end(), [](const json& p) { return p["user"] == true; });
    ASSERT_NE(user, presets.end());
    EXPECT_EQ((*user)["name"], "Concert Piano");
    // The URI names the preset file inside the bundle, not the bundle folder.
    EXPECT_EQ((*user)["uri"], "file://" + (home.path / ".lv2" / "my-concert.preset.lv2" / "preset.ttl").string());
    EXPECT_EQ(std::count_if(presets.begin(), presets.end(), [](const json& p) { return p["user"] == false; }), 8);

    // Listed again: the broken file is still left out, and named once on standard error.
    EXPECT_EQ(ask(serve, R"({"id":2,"command":"presets"})", 2)["presets"], presets);

    // The shipped preset and the user's share this name, so loading by name must be refused rather
    // than pick one. In the message the file URI precedes the http one, as "f" sorts before "h".
    const json ambiguous = ask(serve, R"({"id":3,"command":"loadPreset","name":"Concert Piano"})", 3);
    // Equal names sort by URI.
    EXPECT_EQ(ambiguous["message"], "2 presets are named \"Concert Piano\"; name one by its URI: " +
                                        (*user)["uri"].get<std::string>() + ", " + concertUri)
        << ambiguous.dump();
    // A preset that can't be read is treated as if it did not exist, so its name gets the ordinary
    // "unknown" answer.
    const json unknown = ask(serve, R"({"id":4,"command":"loadPreset","name":"Broken One"})", 4);
    EXPECT_EQ(unknown,
              (json{{"id", 4}, {"ok", false}, {"message", "No preset is named \"Broken One\" or has that URI"}}));

    EXPECT_EQ(ask(serve, R"({"id":5,"command":"loadPreset","uri":")" + concertUri + "\"}", 5),
              (json{{"id", 5}, {"ok", true}}));
    // The state file is the test's view of the ports: it is written again after each load and
    // decoded below.
    EXPECT_EQ(ask(serve, R"({"id":6,"command":"saveState"})", 6), (json{{"id", 6}, {"ok", true}}));
    {
        const std::string bytes = bytesOf(statePath);
        // The span only borrows the characters of bytes, so that string must stay alive while the
        // state is decoded.
        const auto ports = fullStatePortValues(decodePluginState(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), statePath.string()));
        const std::map<std::string, double> values(ports.begin(), ports.end());
        // 0.648 has no exact float form, so equality would fail. Neighbouring floats here lie
        // about 6e-8 apart, well within the tolerance of 1e-6. A missing port makes at() throw
        // instead of reading as zero.
        EXPECT_NEAR(values.at("env_decay"), 0.648, 1e-6);
        EXPECT_NEAR(values.at("muffling_filter"), 0.298, 1e-6);
        EXPECT_NEAR(values.at("stretch_tuning"), 0.66, 1e-6);
    }
    // The user's preset by its URI: its one port changes, the others keep the concert values.
    EXPECT_EQ(ask(serve, R"({"id":7,"command":"loadPreset","uri":")" + (*user)["uri"].get<std::string>() + "\"}", 7),
              (json{{"id", 7}, {"ok", true}}));
    EXPECT_EQ(ask(serve, R"({"id":8,"command":"saveState"})", 8), (json{{"id", 8}, {"ok", true}}));
    {
        const std::string bytes = bytesOf(statePath);
        const auto ports = fullStatePortValues(decodePluginState(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), statePath.string()));
        const std::map<std::string, double> values(ports.begin(), ports.end());
        EXPECT_NEAR(values.at("env_decay"), 0.25, 1e-6);
        EXPECT_NEAR(values.at("muffling_filter"), 0.298, 1e-6);
    }

    // Both lines go out in one write, and the answers are then taken in order without looking at
    // ids. No other event may come between them.
    serve.writeMalformed(
        "{\"id\":9,\"command\":\"loadPreset\"}\n{\"id\":10,\"command\":\"loadPreset\",\"name\":\"a\",\"uri\":\"b\"}\n");
    const auto neither = serve.nextEvent();
    const auto both = serve.nextEvent();
    ASSERT_TRUE(neither && both);
    EXPECT_EQ(neither->value("message", ""),
              "The loadPreset command needs either a \"name\" or a \"uri\" string, but it has neither.");
    EXPECT_EQ(both->value("message", ""),
              "The loadPreset command needs either a \"name\" or a \"uri\" string, not both.");
    serve.closeInput();
    EXPECT_EQ(serve.wait(), 0);
    // Read after the process has ended, so that nothing it still had to write is missed.
    const std::string errors = serve.standardError();
    const std::string brokenLine = "The preset file://" +
                                   (home.path / ".lv2" / "broken.preset.lv2" / "preset.ttl").string() +
                                   " cannot be read; it is left out\n";
    const size_t first = errors.find(brokenLine);
    EXPECT_NE(first, std::string::npos) << errors;
    // The search resumes one character after the first hit, so a second copy of the line would be
    // found. The presets were listed twice, yet the warning may appear only once.
    EXPECT_EQ(errors.find(brokenLine, first + 1), std::string::npos) << errors;
}

// A render with a preset sounds exactly as a render from the state saved after loading that preset live.
TEST(ServePresets, RenderWithAPresetEqualsRenderFromTheStateSavedAfterLoadingItLive) {
    ScratchHome home;
    const fs::path statePath = home.path / "state.plist";
    {
        ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq", "--state", statePath.string()},
                           home.environment());
        ASSERT_EQ(serve.nextEvent().value_or(json{}).value("event", ""), "ready") << serve.standardError();
        // The name is enough here because this home has no user presets, so only the shipped one
        // matches.
        EXPECT_EQ(ask(serve, R"({"id":1,"command":"loadPreset","name":"Concert Piano"})", 1),
                  (json{{"id", 1}, {"ok", true}}));
        EXPECT_EQ(ask(serve, R"({"id":2,"command":"saveState"})", 2), (json{{"id", 2}, {"ok", true}}));
        serve.closeInput();
        ASSERT_EQ(serve.wait(), 0);
    }
    auto render = [&](const std::vector<std::string>& extra, const fs::path& out) {
        return testing::renderDemoExcerpt(home.environment(), extra, out);
    };
    const auto [presetStatus, presetEvents] = render({"--preset", "Concert Piano"}, home.path / "preset.wav");
    const auto [stateStatus, stateEvents] = render({"--state", statePath.string()}, home.path / "state.wav");
    // A third render with no options is the control: without it, a preset that was ignored in both
    // other renders would pass unnoticed.
    const auto [plainStatus, plainEvents] = render({}, home.path / "plain.wav");
    ASSERT_EQ(presetStatus, 0) << json(presetEvents).dump();
    ASSERT_EQ(stateStatus, 0) << json(stateEvents).dump();
    ASSERT_EQ(plainStatus, 0);
    const std::string withPreset = bytesOf(home.path / "preset.wav");
    EXPECT_GT(withPreset.size(), 100000u);
    EXPECT_TRUE(withPreset == bytesOf(home.path / "state.wav"));
    EXPECT_FALSE(withPreset == bytesOf(home.path / "plain.wav"));  // the preset does change the sound

    // An unknown preset fails before anything is rendered: an error event, status 1, no file.
    const auto [unknownStatus, unknownEvents] = render({"--preset", "Glass Piano"}, home.path / "unknown.wav");
    EXPECT_EQ(unknownStatus, 1);
    // The count is asserted first because the next check indexes the second event.
    ASSERT_EQ(unknownEvents.size(), 2u);
    EXPECT_EQ(unknownEvents[1],
              (json{{"event", "error"}, {"message", "No preset is named \"Glass Piano\" or has that URI"}}));
    EXPECT_FALSE(fs::exists(home.path / "unknown.wav"));
}

// Reads a saved state file into a map from port symbol to value, for checks that need no more than
// the numbers. The file is read afresh at each call, so a result belongs to the latest saveState.
std::map<std::string, double> statePorts(const fs::path& path) {
    const std::string bytes = bytesOf(path);
    const auto ports = fullStatePortValues(
        decodePluginState(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), path.string()));
    return {ports.begin(), ports.end()};
}

/// The names of the entries of `folder`, hidden ones included.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    // Looks at one level only. Names starting with a dot are included, so a temporary folder left
    // by a save would break an exact comparison.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Returns the preset names that the lv2info tool prints for the piano, which shows whether other
// LV2 software can read what the host saved. The tool must be installed, or the command's status
// is not 0 and the test fails.
std::vector<std::string> lv2infoPresets(const fs::path& userFolder) {
    // For a user folder <temp>/<home>/.lv2 this gives <temp>/<home>-lv2info.txt, beside the home
    // and not in it, so the listing never shows up among the entries a test compares.
    const fs::path listing =
        userFolder.parent_path().parent_path() / (userFolder.parent_path().filename().string() + "-lv2info.txt");
    // The user folder alone would not do: the plug-in itself is looked up in the system folder
    // after the colon. The single quotes protect spaces, so the paths must not contain a single
    // quote.
    const std::string command =
        "LV2_PATH='" + userFolder.string() + ":/usr/lib/lv2' lv2info " + mdaPiano + " > '" + listing.string() + "'";
    // EXPECT and not ASSERT, because an ASSERT returns without a value and can't be used in a
    // function that returns a vector.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(listing);
    std::vector<std::string> names;
    bool inPresets = false;
    // Three states in one loop: lines before "Presets:" are skipped, those after it are taken as
    // names without their leading blanks, and the first blank line ends the section. Trailing
    // blanks are kept, so callers' exact comparisons rely on there being none.
    for (std::string line; std::getline(in, line);) {
        if (line.find("Presets:") != std::string::npos) {
            inPresets = true;
        } else if (inPresets && line.find_first_not_of(" \t") == std::string::npos) {
            break;
        } else if (inPresets) {
            names.push_back(line.substr(line.find_first_not_of(" \t")));
        }
    }
    // The file lies outside the home, so ScratchHome's destructor would not remove it.
    fs::remove(listing);
    return names;
}

// One long session whose steps build on each other: save, list, replace, reload, refuse, delete.
// The exact folder contents checked along the way depend on the commands before them.
TEST(ServePresets, SavedPresetsAreListedHereAndByLv2infoReplacedAndDeleted) {
    ScratchHome home;
    const fs::path statePath = home.path / "state.plist";
    const fs::path userFolder = home.path / ".lv2";
    // A bank another host wrote: one bundle, two presets.
    fs::create_directories(userFolder / "bank.lv2");
    {
        std::ofstream manifest(userFolder / "bank.lv2" / "manifest.ttl");
        manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
        // Both presets are announced by the same manifest, so removing the bundle for one would
        // take the other along. The refused deletion further down relies on this.
        for (const char* name : {"a", "b"}) {
            manifest << "<" << name << ".ttl> a pset:Preset ; lv2:appliesTo <" << mdaPiano << "> ; rdfs:label \"Bank "
                     << name << "\" ; rdfs:seeAlso <" << name << ".ttl> .\n";
            std::ofstream(userFolder / "bank.lv2" / (std::string(name) + ".ttl"))
                << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> "
                   ".\n"
                   "<> a pset:Preset ; lv2:port [ lv2:symbol \"env_decay\" ; pset:value 0.5 ] .\n";
        }
    }
    // What a save killed midway left: old enough to be removed by the next save; a young one may belong
    // to a save under way and stays.
    const fs::path stale = userFolder / ".Old.preset.lv2.new-abcdefghij";
    const fs::path young = userFolder / ".Young.preset.lv2.new-abcdefghij";
    for (const fs::path& left : {stale, young}) {
        fs::create_directories(left);
        std::ofstream(left / "preset.ttl") << "partial";
    }
    // The time is set after preset.ttl is written, because creating a file in a folder renews that
    // folder's modification time and would make it young again.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq", "--state", statePath.string()}, home.environment());
    ASSERT_EQ(serve.nextEvent().value_or(json{}).value("event", ""), "ready") << serve.standardError();

    // Dark Piano is loaded before the first save and Concert Piano before the second, so the two
    // versions of "My Concert" differ and a replacement that did nothing would be noticed.
    EXPECT_EQ(ask(serve, R"({"id":1,"command":"loadPreset","name":"Dark Piano"})", 1), (json{{"id", 1}, {"ok", true}}));
    const json saved = ask(serve, R"({"id":2,"command":"savePreset","name":"My Concert"})", 2);
    // A space becomes "_20", its hexadecimal code, in the folder name, while the listed name keeps
    // the space.
    const std::string uri = "file://" + (userFolder / "My_20Concert.preset.lv2" / "preset.ttl").string();
    EXPECT_EQ(saved,
              (json{{"id", 2}, {"ok", true}, {"preset", {{"name", "My Concert"}, {"uri", uri}, {"user", true}}}}));
    const json listed = ask(serve, R"({"id":3,"command":"presets"})", 3);
    // Counts entries equal in name, URI and user flag, so a duplicate fails as well as a missing
    // one.
    EXPECT_EQ(std::count(listed["presets"].begin(), listed["presets"].end(),
                         json{{"name", "My Concert"}, {"uri", uri}, {"user", true}}),
              1)
        << listed.dump();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(young));
    // The host must leave this folder alone, so the test removes it; otherwise the exact listing
    // after the second save would contain it.
    fs::remove_all(young);
    const auto othersSee = lv2infoPresets(userFolder);
    EXPECT_EQ(std::count(othersSee.begin(), othersSee.end(), "My Concert"), 1) << ::testing::PrintToString(othersSee);

    // The same name again replaces the bundle: the concert values, and nothing else left in the folder.
    EXPECT_EQ(ask(serve, R"({"id":4,"command":"loadPreset","name":"Concert Piano"})", 4),
              (json{{"id", 4}, {"ok", true}}));
    EXPECT_EQ(ask(serve, R"({"id":5,"command":"savePreset","name":"My Concert"})", 5)["ok"], true);
    // The exact set also shows that replacing left no temporary or backup folder, hidden or not.
    EXPECT_EQ(entriesOf(userFolder), (std::set<std::string>{"bank.lv2", "My_20Concert.preset.lv2"}));
    EXPECT_EQ(entriesOf(userFolder / "My_20Concert.preset.lv2"), (std::set<std::string>{"manifest.ttl", "preset.ttl"}));
    // Moves the ports away from the concert values. Without this step the values checked below
    // could simply be those still set from before the save.
    EXPECT_EQ(ask(serve, R"({"id":6,"command":"loadPreset","name":"Dark Piano"})", 6)["ok"], true);
    EXPECT_EQ(ask(serve, R"({"id":7,"command":"loadPreset","name":"My Concert"})", 7), (json{{"id", 7}, {"ok", true}}));
    EXPECT_EQ(ask(serve, R"({"id":8,"command":"saveState"})", 8)["ok"], true);
    // The same number that the shipped Concert Piano gives, so the second save is what the bundle
    // now holds.
    EXPECT_NEAR(statePorts(statePath).at("env_decay"), 0.648, 1e-6);
    EXPECT_NEAR(statePorts(statePath).at("stretch_tuning"), 0.66, 1e-6);

    // A name with path characters stays a bundle inside the folder.
    EXPECT_EQ(ask(serve, R"({"id":9,"command":"savePreset","name":"../../escape"})", 9)["ok"], true);
    // Each dot turns into "_2E" and each slash into "_2F", so "../../escape" becomes one plain
    // folder name with no path steps in it.
    EXPECT_TRUE(fs::is_directory(userFolder / "_2E_2E_2F_2E_2E_2Fescape.preset.lv2"));
    EXPECT_EQ(entriesOf(userFolder),
              (std::set<std::string>{"bank.lv2", "My_20Concert.preset.lv2", "_2E_2E_2F_2E_2E_2Fescape.preset.lv2"}));
    // Taken literally, the name would climb from .lv2 past the home and end up here, in the home's
    // parent folder.
    EXPECT_FALSE(fs::exists(home.path.parent_path() / "escape.preset.lv2"));

    // Each case must leave the session running and the folder unchanged. In the raw string "\t" is
    // a JSON escape, so the host receives a real tab after the three letters, at byte 3 counted
    // from 0. The name of 201 letters is one byte over the limit.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"id":10,"command":"savePreset","name":""})", "A preset name must not be empty"},
        {R"({"id":10,"command":"savePreset","name":"tab\there"})",
         "The preset name holds a control character (U+0009) at byte 3"},
        {R"({"id":10,"command":"savePreset","name":")" + std::string(201, 'x') + "\"}",
         "The preset name is 201 bytes long; at most 200 are allowed"},
        {R"({"id":10,"command":"deletePreset","name":"Dark Piano"})",
         "The preset \"Dark Piano\" (http://drobilla.net/plugins/mda/presets#Piano-dark-piano) is not in the user's "
         "LV2 folder; only the user's presets can be deleted"},
        {R"({"id":10,"command":"deletePreset","name":"Nobody's"})", "No preset is named \"Nobody's\" or has that URI"},
        {R"({"id":10,"command":"deletePreset","name":"Bank a"})", "The preset \"Bank a\" shares its bundle " +
                                                                      (userFolder / "bank.lv2").string() +
                                                                      " with 1 other presets; it was not deleted"},
    };
    for (const auto& [line, message] : refused) {
        // The cases share id 10 and one check, so the trace tells which command failed.
        SCOPED_TRACE(line);
        EXPECT_EQ(ask(serve, line, 10), (json{{"id", 10}, {"ok", false}, {"message", message}}));
    }

    EXPECT_EQ(ask(serve, R"({"id":11,"command":"deletePreset","name":"My Concert"})", 11),
              (json{{"id", 11}, {"ok", true}}));
    // The whole bundle folder is gone, not just its files, and the other bundles are still there.
    EXPECT_EQ(entriesOf(userFolder), (std::set<std::string>{"bank.lv2", "_2E_2E_2F_2E_2E_2Fescape.preset.lv2"}));
    // The refused deletion of "Bank a" must not have touched its files or its manifest.
    EXPECT_EQ(entriesOf(userFolder / "bank.lv2"), (std::set<std::string>{"a.ttl", "b.ttl", "manifest.ttl"}));
    const json after = ask(serve, R"({"id":12,"command":"presets"})", 12);
    for (const json& preset : after["presets"]) EXPECT_NE(preset["name"], "My Concert");
    // Loading has to forget the preset along with the listing, within the same session and without
    // a restart.
    EXPECT_EQ(ask(serve, R"({"id":13,"command":"loadPreset","name":"My Concert"})", 13)["message"],
              "No preset is named \"My Concert\" or has that URI");
    // Deleting by the old URI a second time is a failure, not a silent success.
    EXPECT_EQ(ask(serve, R"({"id":14,"command":"deletePreset","uri":")" + uri + "\"}", 14)["ok"], false);
    serve.closeInput();
    EXPECT_EQ(serve.wait(), 0);
}

// Two ways to make saving impossible, tried in one session: the first failure must leave the host
// able to answer the second request.
TEST(ServePresets, AFolderThatCannotBeWrittenGetsAFailureReplyAndNothingHalfWritten) {
    ScratchHome home;
    // Where the user's LV2 folder should be there is a file: nothing can be made in it.
    fs::remove_all(home.path / ".lv2");
    std::ofstream(home.path / ".lv2") << "in the way";
    ServeProcess serve({hostPath, "serve", "--plugin", "pianoteq"}, home.environment());
    ASSERT_EQ(serve.nextEvent().value_or(json{}).value("event", ""), "ready") << serve.standardError();
    const json failed = ask(serve, R"({"id":1,"command":"savePreset","name":"Kept"})", 1);
    EXPECT_EQ(failed["ok"], false);
    // Only the beginning is compared, since the rest of the message is the reason for the failure,
    // whose wording is not fixed here.
    EXPECT_TRUE(failed.value("message", "")
                    .starts_with("Could not save the preset \"Kept\": " + (home.path / ".lv2").string() + ": "))
        << failed.dump();
    // The preset must not land beside the blocked folder either, and the checks below show that
    // the file in the way was neither replaced nor changed.
    EXPECT_FALSE(entriesOf(home.path).contains("Kept.preset.lv2"));
    EXPECT_TRUE(fs::is_regular_file(home.path / ".lv2"));
    EXPECT_EQ(bytesOf(home.path / ".lv2"), "in the way");

    if (::geteuid() != 0) {
        // A folder without write permission (root writes whatever the mode says).
        fs::remove(home.path / ".lv2");
        fs::create_directories(home.path / ".lv2");
        // The owner can still list and enter the folder but can't create anything in it.
        fs::permissions(home.path / ".lv2", fs::perms::owner_read | fs::perms::owner_exec);
        const json refused = ask(serve, R"({"id":2,"command":"savePreset","name":"Kept"})", 2);
        // Write permission returns before the checks, so the folder is an ordinary one again for
        // the listing and the cleanup.
        fs::permissions(home.path / ".lv2", fs::perms::owner_all);
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        // Hidden names count too, so this also rules out a leftover temporary folder.
        EXPECT_TRUE(entriesOf(home.path / ".lv2").empty());
    }
    serve.closeInput();
    EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace quillora
