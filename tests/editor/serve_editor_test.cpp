// The editor through `serve`, the real executable on a private X server and audio server, without a
// window manager and under a reparenting one (openbox): the window with its title and identity,
// quick requests answered in order, closing as a window manager does (state file and stateSaved
// event, hidden and reused), a control moved with the pointer surviving a save and a reload, an
// instrument without an editor, no display, the display going away while serve plays, and real
// third-party interfaces of every kind opened, closed, reopened and freed at exit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "instruments/reference_piano_ui/ui_layout.hpp"
#include "platform/plist/plugin_state.hpp"
#include "pulse_server.hpp"
#include "serve_process.hpp"
#include "xvfb_server.hpp"

// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ServeProcess;
using testing::WindowFacts;
using testing::WindowManager;
using testing::XClient;
namespace ui = refpiano::ui;

const std::string title = "Vienna Synchron Pianos \u2014 Quillora";

std::string managerName(WindowManager manager) {
    return manager == WindowManager::none ? "NoWindowManager" : "Openbox";
}

/// The processes whose parent is `parent`.
std::set<pid_t> childrenOf(pid_t parent) {
    std::set<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        char state = 0;
        long ppid = -1;
        if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z') {
            children.insert(pid);
        }
    }
    ::closedir(proc);
    return children;
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

long cardinalProperty(Display* display, unsigned long window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (count == 1) value = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return value;
}

/// The serve tests' shared servers: one audio server, one X server per window manager (each test
/// program has its own, so they run in parallel).
class ServeEditorBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!audio_) {
            audio_ = std::make_unique<testing::PrivatePulseServer>(
                std::vector<testing::PulseSinkSpec>{{"speakers", "Speakers (Built-in)"}});
        }
    }
    static testing::XvfbServer& xvfb(WindowManager manager) {
        auto& server = servers_[manager];
        if (!server) server = std::make_unique<testing::XvfbServer>(manager);
        ::setenv("DISPLAY", server->display().c_str(), 1);  // for the test's own X clients
        return *server;
    }
    void SetUp() override { fs::create_directories(directory_); }
    void TearDown() override { fs::remove_all(directory_); }

    /// `serve --plugin <plugin> --state <statePath()>` on `display` ("" for none); `environment`
    /// adds to the audio server's.
    std::unique_ptr<ServeProcess> serveOn(const std::string& display, const std::string& plugin,
                                          std::map<std::string, std::string> environment = {}) {
        auto merged = audio_->clientEnvironment();
        for (auto& [key, value] : environment) merged[key] = value;
        merged["DISPLAY"] = display;
        auto process = std::make_unique<ServeProcess>(
            std::vector<std::string>{QUILLORA_HOST_EXECUTABLE, "serve", "--plugin", plugin, "--state", statePath()},
            merged);
        auto ready = process->nextEvent(60s);
        EXPECT_TRUE(ready && (*ready)["event"] == "ready") << (ready ? ready->dump() : process->standardError());
        return process;
    }
    std::string statePath() const { return (directory_ / "state.plist").string(); }
    /// A private HOME whose ~/.lv2 registers the installed plug-in `uri` as the `pianoteq` instrument.
    fs::path homeRegistering(const std::string& uri) const {
        const fs::path home = directory_ / "home";
        fs::create_directories(home / ".lv2" / "registration.lv2");
        std::ofstream(home / ".lv2" / "registration.lv2" / "manifest.ttl")
            << "@prefix qph: <urn:quillora-piano-host:component#> .\n<" << uri
            << "> qph:type \"aumu\" ; qph:subtype \"Pt9q\" ; qph:manufacturer \"Mdrt\" .\n";
        return home;
    }

    double savedTone() const {
        std::ifstream file(statePath(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const PlistDictionary state = decodePluginState(bytes, statePath());
        const auto& entry = state.at("properties").as<PlistDictionary>().at("urn:quillora:reference-piano#tone");
        return entry.as<PlistDictionary>().at("value").as<double>();
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        return testing::waitUntil(
            done, [] { std::this_thread::sleep_for(20ms); }, timeout);
    }

    // Stopped when the test program ends, like the X servers.
    static inline std::unique_ptr<testing::PrivatePulseServer> audio_;
    static inline std::map<WindowManager, std::unique_ptr<testing::XvfbServer>> servers_;
    fs::path directory_ = fs::temp_directory_path() /
                          ("quillora-serve-editor-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
};

/// The reference piano's editor, without a window manager and under openbox.
class ServeEditorTest : public ServeEditorBase, public ::testing::WithParamInterface<WindowManager> {
protected:
    std::unique_ptr<ServeProcess> serve(const std::string& plugin) {
        return serveOn(xvfb(GetParam()).display(), plugin);
    }
};

INSTANTIATE_TEST_SUITE_P(WindowManagers, ServeEditorTest,
                         ::testing::Values(WindowManager::none, WindowManager::openbox),
                         [](const auto& info) { return managerName(info.param); });

TEST_P(ServeEditorTest, TwoQuickShowEditorCallsAreAnsweredInOrderAndMapOneTitledWindow) {
    auto host = serve("vsl");
    XClient client;
    const auto asked = std::chrono::steady_clock::now();
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n{\"id\":2,\"command\":\"showEditor\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 1}, {"ok", true}}));
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 2}, {"ok", true}}));
    ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).size() == 1; }));
    std::printf("showEditor to mapped window: %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    // What a desktop ties the window to the process with; under openbox, the window is in a frame.
    const unsigned long window = client.viewableWindowsTitled(title).front();
    EXPECT_EQ(cardinalProperty(client.get(), window, "_NET_WM_PID"), host->pid());
    XTextProperty machine{};
    ASSERT_NE(XGetWMClientMachine(client.get(), window, &machine), 0);
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(machine.value), machine.nitems), hostName);
    XFree(machine.value);
    XClassHint classHint{};
    ASSERT_NE(XGetClassHint(client.get(), window, &classHint), 0);
    EXPECT_STREQ(classHint.res_name, "quillora-piano-host");
    XFree(classHint.res_name);
    XFree(classHint.res_class);
    EXPECT_EQ(client.topLevelOf(window) != window, GetParam() == WindowManager::openbox);
    waitFor([] { return false; }, 2000ms);  // the UI draws, zones load
    EXPECT_EQ(client.viewableWindowsTitled(title).size(), 1u) << "one view request, one window";
    client.screenshot(QUILLORA_SERVE_SCREENSHOT_PATH);
    host->write("{\"id\":3,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->wait(), 0);
}

TEST_P(ServeEditorTest, ClosingSavesTheStateHidesTheWindowAndShowingAgainReusesIt) {
    auto host = serve("vsl");
    XClient client;
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
    ASSERT_EQ(host->nextEvent(20s), (json{{"id", 1}, {"ok", true}}));
    ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).size() == 1; }));
    const unsigned long window = client.viewableWindowsTitled(title).front();

    for (int close = 1; close <= 2; ++close) {
        fs::remove(statePath());
        client.requestClose(window);
        EXPECT_EQ(host->nextEvent(20s), (json{{"event", "stateSaved"}, {"path", statePath()}})) << close;
        EXPECT_TRUE(fs::exists(statePath()));
        EXPECT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).empty(); }));
        EXPECT_TRUE(client.facts(window).exists) << "hidden, not destroyed";

        host->write("{\"id\":" + std::to_string(10 + close) + ",\"command\":\"showEditor\"}\n");
        EXPECT_EQ(host->nextEvent(20s), (json{{"id", 10 + close}, {"ok", true}}));
        EXPECT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title) == std::vector<unsigned long>{window}; }));
    }
    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
}

TEST_P(ServeEditorTest, AControlMovedWithThePointerSurvivesASaveAndAReload) {
    double expected = 0;
    {
        auto host = serve("vsl");
        XClient client;
        host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
        ASSERT_EQ(host->nextEvent(20s), (json{{"id", 1}, {"ok", true}}));
        ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).size() == 1; }));
        const WindowFacts top = client.facts(client.viewableWindowsTitled(title).front());
        ASSERT_EQ(top.children.size(), 1u);
        const unsigned long inner = top.children[0];
        ASSERT_TRUE(waitFor([&] { return client.facts(inner).viewable; }));

        const ui::Rect track = ui::controlTrack(ui::Control::tone, top.width, top.height);
        const int x = static_cast<int>(track.x + 0.25 * track.width);
        const int y = static_cast<int>(track.y + track.height / 2);
        expected = ui::valueAtPointer(ui::Control::tone, x, top.width, top.height);
        const std::string click = "xdotool mousemove --window " + std::to_string(inner) + " " + std::to_string(x) +
                                  " " + std::to_string(y) + " click 1";
        ASSERT_EQ(std::system(click.c_str()), 0);

        int id = 100;
        ASSERT_TRUE(waitFor([&] {
            host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"saveState\"}\n");
            auto saved = host->nextEvent(20s);
            host->nextEvent(20s);  // the reply to saveState
            return saved && (*saved)["event"] == "stateSaved" && std::fabs(savedTone() - expected) < 1e-4;
        })) << "tone "
            << savedTone() << ", expected " << expected;
        host->closeInput();
        EXPECT_EQ(host->wait(), 0);
    }
    // A new host loads the file; what it saves still has the tone set through the editor.
    auto host = serve("vsl");
    host->write("{\"id\":1,\"command\":\"saveState\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"event", "stateSaved"}, {"path", statePath()}}));
    EXPECT_NEAR(savedTone(), expected, 1e-4);
    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(ServeEditorBase, AnInstrumentWithoutEditorAndAHostWithoutDisplayAnswerWithErrorsAndGoOn) {
    {
        auto host = serveOn(xvfb(WindowManager::none).display(), "pianoteq");
        host->write("{\"id\":1,\"command\":\"showEditor\"}\n{\"id\":2,\"command\":\"volume\",\"percent\":50}\n");
        std::vector<json> events = {*host->nextEvent(20s), *host->nextEvent(20s)};
        EXPECT_EQ(std::count(events.begin(), events.end(),
                             json{{"id", 1}, {"ok", false}, {"message", "Pianoteq returned no editor"}}),
                  1)
            << json(events).dump();
        EXPECT_EQ(std::count(events.begin(), events.end(), json{{"id", 2}, {"ok", true}}), 1);
        host->closeInput();
        EXPECT_EQ(host->wait(), 0);
    }
    auto host = serveOn("", "vsl");
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
    const auto answer = host->nextEvent(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 1);
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["message"], "No display is available for the editor window: DISPLAY is not set");
    host->write("{\"id\":2,\"command\":\"volume\",\"percent\":50}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 2}, {"ok", true}}));
    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
}

// The X server goes away while serve plays: serve keeps answering and playing, says so once, answers
// the next showEditor with the no-display error, opens the editor again once a display is back
// under the same name, and saves at shutdown. Without an editor ever
// opened, no display was opened and nothing is said at all.
class ServeDisplayLossTest : public ServeEditorBase, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(EditorOpen, ServeDisplayLossTest, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "WithTheEditorOpen" : "WithoutAnEditor");
});

TEST_P(ServeDisplayLossTest, ServeKeepsPlayingAndAnsweringConnectsAgainAndSavesAtShutdown) {
    const bool editorOpen = GetParam();
    testing::XvfbServer doomed;
    auto host = serveOn(doomed.display(), "vsl");
    int id = 0;
    if (editorOpen) {
        host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"showEditor\"}\n");
        ASSERT_EQ(host->nextEvent(20s), (json{{"id", id}, {"ok", true}}));
    }
    testing::MonitorRecording monitor(*audio_, "speakers");
    ASSERT_TRUE(monitor.waitForFrames(2400, 10));
    // Strikes a note and says whether the monitor carried it (the piano streams its zones in after
    // start, so the first notes may be silent).
    auto strikeSounds = [&] {
        const size_t from = monitor.frames();
        host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"midi\",\"bytes\":[144,48,110]}\n");
        EXPECT_EQ(host->nextEvent(10s), (json{{"id", id}, {"ok", true}}));
        monitor.waitForFrames(from + 24000, 10);
        return monitor.peak(from, monitor.frames()) > 0.01f;
    };
    ASSERT_TRUE(waitFor(strikeSounds, 30s)) << "the piano never sounded";

    doomed.kill();
    if (editorOpen) {
        const auto error = host->nextEvent(20s);
        ASSERT_TRUE(error) << host->standardError();
        EXPECT_EQ((*error)["event"], "error");
        EXPECT_EQ((*error)["message"], "The display of the editor window went away: " + doomed.display());
    }
    host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"volume\",\"percent\":60}\n");
    EXPECT_EQ(host->nextEvent(10s), (json{{"id", id}, {"ok", true}}));
    EXPECT_TRUE(strikeSounds()) << "no sound after the display went away\n" << host->standardError();

    host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"showEditor\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", id},
                                          {"ok", false},
                                          {"message",
                                           "No display is available for the editor window: cannot open "
                                           "display " +
                                               doomed.display()}}));
    // A display back under the same name: the next showEditor connects to it again.
    doomed.restart();
    host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"showEditor\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", id}, {"ok", true}})) << host->standardError();
    {
        XClient client;
        EXPECT_EQ(client.viewableWindowsTitled(title).size(), 1u);
    }

    fs::remove(statePath());
    host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", id}, {"ok", true}}));
    EXPECT_EQ(host->wait(), 0) << host->standardError();
    EXPECT_TRUE(fs::exists(statePath())) << "shutdown saved the state";
    EXPECT_TRUE(host->remainingEvents().empty()) << "one error event, no more";
    EXPECT_EQ(host->standardError().find("X connection"), std::string::npos) << host->standardError();
}

// Interfaces of plug-ins from Debian's archive, registered as the `pianoteq` instrument through a
// bundle in a private ~/.lv2, under both window managers: each opens in a viewable window with the
// editor's title, closing it saves once, it opens again (an interface that cannot show itself again
// is created anew), closing it again saves again, and when serve ends no process it started for the
// interface is left.
struct ThirdPartyCase {
    const char* name;
    const char* uri;
    /// What the case is about.
    const char* shows;
    bool shutdownCommand;  // else the end of input
    /// An embedded interface whose window the host's must match exactly (no strip), at each showing.
    bool fitsItsWindow = false;
};

void PrintTo(const ThirdPartyCase& c, std::ostream* out) {
    *out << c.name;
}

const ThirdPartyCase thirdPartyCases[] = {
    {"ExampleSampler", "http://lv2plug.in/plugins/eg-sampler", "a GTK interface that shows itself", false},
    {"CalfOrgan", "http://calf.sourceforge.net/plugins/Organ", "a GTK interface that cannot show itself again", true},
    {"Samplv1", "http://samplv1.sourceforge.net/lv2", "an embedded Qt interface that settles on its own size", false,
     true},
    {"Synthv1", "http://synthv1.sourceforge.net/lv2", "an embedded Qt interface that settles on its own size", true,
     true},
    {"Padthv1", "http://padthv1.sourceforge.net/lv2", "an embedded Qt interface that settles on its own size", false,
     true},
    {"Drumkv1", "http://drumkv1.sourceforge.net/lv2", "an embedded Qt interface that settles on its own size", true,
     true},
    {"ZynAddSubFX", "http://zynaddsubfx.sourceforge.net", "an interface running as a process of its own", true},
    {"ZynAddSubFXAtEndOfInput", "http://zynaddsubfx.sourceforge.net", "a helper process at the end of input", false},
};

class ServeThirdPartyEditorTest : public ServeEditorBase,
                                  public ::testing::WithParamInterface<std::tuple<WindowManager, ThirdPartyCase>> {};

INSTANTIATE_TEST_SUITE_P(Interfaces, ServeThirdPartyEditorTest,
                         ::testing::Combine(::testing::Values(WindowManager::none, WindowManager::openbox),
                                            ::testing::ValuesIn(thirdPartyCases)),
                         [](const auto& info) {
                             return managerName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(ServeThirdPartyEditorTest, OpensSavesOnCloseReopensAndLeavesNothingBehind) {
    const auto [manager, c] = GetParam();
    SCOPED_TRACE(c.shows);
    auto host = serveOn(xvfb(manager).display(), "pianoteq", {{"HOME", homeRegistering(c.uri).string()}});
    XClient client;
    const std::string pianoteqTitle = "Pianoteq \u2014 Quillora";
    std::vector<unsigned long> shown;
    auto onScreen = [&] { return !(shown = client.viewableWindowsTitled(pianoteqTitle)).empty(); };
    // Every event, in order, apart from the ones a step waits for.
    auto expectNext = [&](const json& expected) {
        const auto event = host->nextEvent(30s);
        ASSERT_TRUE(event) << "waiting for " << expected.dump() << "\n" << host->standardError();
        EXPECT_EQ(*event, expected) << host->standardError();
    };

    std::pair<int, int> firstPlace;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        host->write("{\"id\":" + std::to_string(round) + ",\"command\":\"showEditor\"}\n");
        expectNext(json{{"id", round}, {"ok", true}});
        // The reply means a window is on screen: it is there at once (give the test's own
        // connection a moment to see the title the host set).
        ASSERT_TRUE(waitFor(onScreen, 3s)) << "answered ok with no window titled as the editor";
        EXPECT_EQ(shown.size(), 1u);
        {
            // Placed where the first showing was (a window manager may still be moving it in).
            const auto place = [&] {
                const WindowFacts top = client.facts(client.topLevelOf(shown.front()));
                return std::pair(top.x, top.y);
            };
            if (round == 1) {
                waitFor([] { return false; }, 300ms);
                firstPlace = place();
            } else {
                EXPECT_TRUE(waitFor([&] { return place() == firstPlace; }, 3s))
                    << "first at " << firstPlace.first << "," << firstPlace.second << ", now at " << place().first
                    << "," << place().second;
            }
        }
        if (c.fitsItsWindow) {
            // No strips: the host's window is exactly the interface's size, the interface at its corner.
            const WindowFacts top = client.facts(shown.front());
            ASSERT_EQ(top.children.size(), 1u);
            EXPECT_TRUE(waitFor(
                [&] {
                    const WindowFacts inner = client.facts(client.facts(shown.front()).children.front());
                    const WindowFacts outer = client.facts(shown.front());
                    return inner.width == outer.width && inner.height == outer.height && inner.x == outer.x &&
                           inner.y == outer.y;
                },
                5s))
                << [&] {
                       const WindowFacts inner = client.facts(client.facts(shown.front()).children.front());
                       const WindowFacts outer = client.facts(shown.front());
                       return "the interface " + std::to_string(inner.width) + "x" + std::to_string(inner.height) +
                              " at " + std::to_string(inner.x) + "," + std::to_string(inner.y) + " in a window " +
                              std::to_string(outer.width) + "x" + std::to_string(outer.height);
                   }();
        }
        client.requestClose(shown.front());
        expectNext(json{{"event", "stateSaved"}, {"path", statePath()}});
        EXPECT_TRUE(waitFor([&] { return client.viewableWindowsTitled(pianoteqTitle).empty(); }, 10s));
        EXPECT_FALSE(host->nextEvent(500ms)) << "nothing more after one close";
    }

    const std::set<pid_t> helpers = childrenOf(host->pid());
    if (c.shutdownCommand) {
        host->write("{\"id\":9,\"command\":\"shutdown\"}\n");
        expectNext(json{{"id", 9}, {"ok", true}});
    } else {
        host->closeInput();
    }
    EXPECT_EQ(host->wait(), 0) << host->standardError();
    for (pid_t pid : helpers) {
        EXPECT_TRUE(waitFor([&] { return !running(pid); }, 5s)) << "process " << pid << " outlived serve";
    }
}

// The display goes away and comes back under the same number, with interfaces of each kind: one on
// Xlib alone opens again; one whose toolkit (GTK, Qt) stays bound to the display that went away is
// refused with a failure reply, also when only the plug-in's toolkit had connected (a Qt instrument
// connects when it loads). serve goes on answering, ends cleanly, and says little on standard error.
struct DisplayLossCase {
    const char* name;
    /// The installed plug-in registered as `pianoteq`; nullptr for the reference piano.
    const char* uri;
    bool editorOpenAtTheLoss;
    bool reopens;
};

void PrintTo(const DisplayLossCase& c, std::ostream* out) {
    *out << c.name;
}

const DisplayLossCase displayLossCases[] = {
    {"ReferencePiano", nullptr, true, true},
    {"CalfMonosynth", "http://calf.sourceforge.net/plugins/Monosynth", true, false},
    {"Synthv1", "http://synthv1.sourceforge.net/lv2", true, false},
    {"Synthv1WithoutAnEditor", "http://synthv1.sourceforge.net/lv2", false, false},
};

class ServeDisplayLossByToolkitTest : public ServeEditorBase,
                                      public ::testing::WithParamInterface<std::tuple<WindowManager, DisplayLossCase>> {
};

INSTANTIATE_TEST_SUITE_P(Interfaces, ServeDisplayLossByToolkitTest,
                         ::testing::Combine(::testing::Values(WindowManager::none, WindowManager::openbox),
                                            ::testing::ValuesIn(displayLossCases)),
                         [](const auto& info) {
                             return managerName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(ServeDisplayLossByToolkitTest, AnInterfaceOnXlibReopensAToolkitsIsRefusedAndServeGoesOn) {
    const auto [manager, c] = GetParam();
    testing::XvfbServer doomed(manager);
    const bool reference = c.uri == nullptr;
    const std::string name = reference ? "Vienna Synchron Pianos" : "Pianoteq";
    const std::string editorTitle = name + " \u2014 Quillora";
    auto host = reference ? serveOn(doomed.display(), "vsl")
                          : serveOn(doomed.display(), "pianoteq", {{"HOME", homeRegistering(c.uri).string()}});
    int id = 0;
    auto ask = [&](const std::string& command) {
        host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"" + command + "\"}\n");
        const auto answer = host->nextEvent(30s);
        EXPECT_TRUE(answer) << command << " unanswered\n" << host->standardError();
        return answer ? *answer : json();
    };
    if (c.editorOpenAtTheLoss) {
        const json shown = ask("showEditor");
        ASSERT_EQ(shown, (json{{"id", id}, {"ok", true}})) << host->standardError();
        XClient client;
        ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(editorTitle).size() == 1; }, 10s));
        // The interface settles (draws, takes the window manager's events) before the server goes:
        // what is tested here is what comes after the loss (the moment of the loss with a busy Qt
        // interface has a test of its own).
        waitFor([] { return false; }, 1s);
    }

    doomed.kill();
    if (c.editorOpenAtTheLoss) {
        const auto error = host->nextEvent(20s);
        ASSERT_TRUE(error) << host->standardError();
        EXPECT_EQ(*error, (json{{"event", "error"},
                                {"message", "The display of the editor window went away: " + doomed.display()}}));
    }
    EXPECT_EQ(ask("saveState"), (json{{"event", "stateSaved"}, {"path", statePath()}})) << host->standardError();
    EXPECT_EQ(host->nextEvent(10s), (json{{"id", id}, {"ok", true}})) << "serve answers";
    doomed.restart();

    const json refused{{"id", 0},
                       {"ok", false},
                       {"message", name + "'s editor cannot be shown again after its display went away; restart the "
                                          "host to show it"}};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("showEditor after the loss, attempt " + std::to_string(attempt));
        const json answer = ask("showEditor");
        if (c.reopens) {
            EXPECT_EQ(answer, (json{{"id", id}, {"ok", true}})) << host->standardError();
            XClient client;
            EXPECT_TRUE(waitFor([&] { return client.viewableWindowsTitled(editorTitle).size() == 1; }, 10s));
        } else {
            json expected = refused;
            expected["id"] = id;
            EXPECT_EQ(answer, expected) << host->standardError();
        }
    }
    EXPECT_EQ(ask("saveState"), (json{{"event", "stateSaved"}, {"path", statePath()}})) << host->standardError();
    EXPECT_EQ(host->nextEvent(10s), (json{{"id", id}, {"ok", true}})) << "serve answers";
    const json ended = ask("shutdown");
    EXPECT_EQ(ended, (json{{"id", id}, {"ok", true}}));
    EXPECT_EQ(host->wait(), 0) << host->standardError();
    EXPECT_TRUE(host->remainingEvents().empty());
    EXPECT_LT(host->standardError().size(), 16u * 1024) << host->standardError();
}

// A screen set to 192 dots per inch in the X resources (as xrdb loads "Xft.dpi: 192"): the
// reference piano's window comes up twice its designed size.
TEST_P(ServeEditorTest, TheReferencePianosWindowScalesWithTheScreensDpi) {
    testing::XvfbServer screen(GetParam());
    {
        XClient client;
        const std::string resources = "Xft.dpi:\t192\n";
        XChangeProperty(client.get(), DefaultRootWindow(client.get()), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                        static_cast<int>(resources.size()));
        XSync(client.get(), False);
    }
    auto host = serveOn(screen.display(), "vsl");
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
    ASSERT_EQ(host->nextEvent(20s), (json{{"id", 1}, {"ok", true}})) << host->standardError();
    XClient client;
    std::vector<unsigned long> shown;
    ASSERT_TRUE(waitFor([&] { return (shown = client.viewableWindowsTitled(title)).size() == 1; }, 10s));
    EXPECT_TRUE(waitFor(
        [&] {
            const WindowFacts facts = client.facts(shown.front());
            return facts.width == 2 * ui::defaultWidth && facts.height == 2 * ui::defaultHeight;
        },
        5s))
        << client.facts(shown.front()).width << "x" << client.facts(shown.front()).height;
    host->write("{\"id\":2,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 2}, {"ok", true}}));
    EXPECT_EQ(host->wait(), 0) << host->standardError();
}

// The X server dies while a Qt interface is open and busy (its first drawing, the window manager's
// events), at moments from at once to a while after the window came up: serve loses the editor
// and nothing else. Qt's event processing, meeting its broken connection first, would end the
// process there ("The X11 connection broke", status 1).
TEST_P(ServeEditorTest, AQtEditorOpenWhenTheServerDiesLeavesServePlayingAnsweringAndEndingBySignal) {
    const std::string editorTitle = "Pianoteq \u2014 Quillora";
    testing::MonitorRecording monitor(*audio_, "speakers");
    ASSERT_TRUE(monitor.waitForFrames(2400, 10));
    // Every 8 ms over the first 200 ms, when the interface draws most.
    for (auto delay = 0ms; delay < 200ms; delay += 8ms) {
        SCOPED_TRACE("killed " + std::to_string(delay.count()) + " ms after the window came up");
        testing::XvfbServer doomed(GetParam());
        auto host = serveOn(doomed.display(), "pianoteq",
                            {{"HOME", homeRegistering("http://synthv1.sourceforge.net/lv2").string()}});
        host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
        ASSERT_EQ(host->nextEvent(30s), (json{{"id", 1}, {"ok", true}})) << host->standardError();
        {
            XClient client;
            ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(editorTitle).size() == 1; }, 10s));
        }
        std::this_thread::sleep_for(delay);
        doomed.kill();
        EXPECT_EQ(
            host->nextEvent(20s),
            (json{{"event", "error"}, {"message", "The display of the editor window went away: " + doomed.display()}}))
            << host->standardError();
        ASSERT_TRUE(running(host->pid())) << host->standardError();
        // Still playing: a note struck now sounds on the monitor.
        int id = 1;
        auto strikeSounds = [&] {
            const size_t from = monitor.frames();
            host->write("{\"id\":" + std::to_string(++id) + ",\"command\":\"midi\",\"bytes\":[144,60,110]}\n");
            EXPECT_EQ(host->nextEvent(10s), (json{{"id", id}, {"ok", true}})) << host->standardError();
            monitor.waitForFrames(from + 12000, 10);
            return monitor.peak(from, monitor.frames()) > 0.01f;
        };
        EXPECT_TRUE(waitFor(strikeSounds, 10s)) << "no sound after the display went away\n" << host->standardError();
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait(), 128 + SIGTERM) << host->standardError();
    }
}

// DISPLAY names an X server that is not there when serve starts: a Qt instrument loads on Qt's
// offscreen platform instead of aborting, the ready event comes, showEditor answers that no display
// is available, and serve ends cleanly.
TEST_F(ServeEditorBase, AQtInstrumentStartsWithADisplayThatDoesNotAnswer) {
    testing::XvfbServer dead;
    dead.kill();
    auto host =
        serveOn(dead.display(), "pianoteq", {{"HOME", homeRegistering("http://synthv1.sourceforge.net/lv2").string()}});
    ASSERT_TRUE(running(host->pid())) << host->standardError();
    host->write("{\"id\":1,\"command\":\"showEditor\"}\n");
    EXPECT_EQ(
        host->nextEvent(20s),
        (json{{"id", 1},
              {"ok", false},
              {"message", "No display is available for the editor window: cannot open display " + dead.display()}}))
        << host->standardError();
    host->write("{\"id\":2,\"command\":\"shutdown\"}\n");
    EXPECT_EQ(host->nextEvent(20s), (json{{"id", 2}, {"ok", true}}));
    EXPECT_EQ(host->wait(), 0) << host->standardError();
}

}  // namespace
}  // namespace quillora
