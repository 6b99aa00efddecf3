// The editor window over X11 with the reference piano's own UI, on a private Xvfb display:
// title, placement and size, closing as a window manager asks (save step, hidden, reused), a
// control moved with the pointer reaching the plug-in and its saved state, and the failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "instruments/reference_piano_ui/ui_layout.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/plist/plugin_state.hpp"
#include "platform/x11/editor_host.hpp"
#include "xvfb_server.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::WindowFacts;
using testing::XClient;
using testing::XvfbServer;
namespace ui = refpiano::ui;

Lv2SearchPath shippedOnly() {
    Lv2SearchPath path;
    path.bundledDirectories = {QUILLORA_BUNDLE_DIR};
    return path;
}

const SupportedPlugin& vsl() {
    static const SupportedPlugin plugin = *SupportedPlugin::fromId("vsl");
    return plugin;
}

// Digs a property's number out of a saved state: properties, then the full URI, then value. For
// tone the key is urn:quillora:reference-piano#tone.
double pianoProperty(const PlistDictionary& state, const std::string& name) {
    const auto& properties = state.at("properties").as<PlistDictionary>();
    const auto& value = properties.at("urn:quillora:reference-piano#" + name).as<PlistDictionary>().at("value");
    // A whole number may be stored as an integer, so both types are accepted.
    return value.is<int64_t>() ? static_cast<double>(value.as<int64_t>()) : value.as<double>();
}

/// Plays the role of the audio thread: renders 512-frame blocks at about real time. `paused`
/// holds the render lock, so the control thread may read or write state between blocks.
class RenderThread {
public:
    explicit RenderThread(Instrument& instrument) : instrument_(instrument), thread_([this] { run(); }) {}
    // The flag is seen after the current block and sleep, then join returns. Let go of a lock from
    // paused() before this runs, or the thread waits for the mutex and join waits for the thread.
    ~RenderThread() {
        stop_ = true;
        thread_.join();
    }
    std::unique_lock<std::mutex> paused() { return std::unique_lock(lock_); }

private:
    void run() {
        std::vector<float> left(512), right(512);
        float* channels[] = {left.data(), right.data()};
        while (!stop_) {
            {
                // Held for one block and released before the sleep, which gives paused() its
                // chance to get in.
                std::lock_guard guard(lock_);
                instrument_.render(512, channels);
            }
            // A block lasts 512 / 48000 s, about 10.7 ms, so a 10 ms sleep plus the rendering
            // comes close to that pace.
            std::this_thread::sleep_for(10ms);
        }
    }
    Instrument& instrument_;
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    // Declared last because members are built in this order: the thread starts in the constructor
    // and uses the mutex and the flag at once.
    std::thread thread_;
};

// Shares one X server among its tests and gives each its own piano, host and observing client.
// Tests call openEditor, act through client_ as an outside program would, and wait with waitFor,
// which keeps the host's events moving. closes_ counts the runs of the save step.
class EditorWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = new XvfbServer(); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        piano_ = instantiate(vsl(), shippedOnly());
        piano_->allocateRenderResources(48000, 512);
        host_ = std::make_unique<X11EditorHost>();
        client_ = std::make_unique<XClient>();
    }
    // The window goes before the host that made it. The members left are destroyed in reverse
    // order of declaration, so view_ goes before piano_, which supplied it.
    void TearDown() override {
        editor_.reset();
        host_.reset();
    }

    void openEditor() {
        std::unique_ptr<EditorView> view;
        // The answer has to arrive during this call, as view is checked straight after it.
        piano_->requestEditorView([&](std::unique_ptr<EditorView> answer) { view = std::move(answer); });
        ASSERT_NE(view, nullptr);
        // createEditor gets a plain pointer and ownership stays here; moving the unique_ptr into
        // view_ below leaves the object where it is, so the pointer stays good.
        editor_ = host_->createEditor(view.get(), vsl().name, [this] {
            // Counted before the save, so the count alone does not show that a file was written;
            // the closing test checks the file as well.
            ++closes_;
            savePluginState(*piano_, statePath());
        });
        view_ = std::move(view);
    }

    // Without the pump nothing would handle the window's events while a test waits, and the
    // condition might not come true.
    bool waitFor(const std::function<bool()>& done) {
        return testing::waitUntil(done, [this] { host_->pump(20); });
    }
    bool viewable() { return client_->facts(editor_->windowId()).viewable; }

    // Process id and test name keep runs side by side from sharing a file. Call it during a test:
    // current_test_info() is null outside one.
    std::string statePath() const {
        return (std::filesystem::temp_directory_path() /
                ("quillora-editor-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".plist"))
            .string();
    }

    static inline XvfbServer* xvfb_ = nullptr;
    std::unique_ptr<Instrument> piano_;
    std::unique_ptr<X11EditorHost> host_;
    std::unique_ptr<XClient> client_;
    std::unique_ptr<EditorView> view_;
    std::unique_ptr<EditorWindow> editor_;
    int closes_ = 0;
};

// createEditor is given the plug-in's name alone, so the dash and the suffix must come from the
// host.
const std::string title = "Vienna Synchron Pianos \u2014 Quillora";

TEST_F(EditorWindowTest, EmbedsThePianoUiInACentredTitledWindowThatFollowsResizes) {
    openEditor();
    ASSERT_EQ(editor_->kind(), EditorWindow::Kind::embedded);
    EXPECT_EQ(editor_->uiUri(), "urn:quillora:reference-piano#ui");
    const auto asked = std::chrono::steady_clock::now();
    editor_->show();
    ASSERT_TRUE(waitFor([&] { return !client_->viewableWindowsTitled(title).empty(); }));
    const double showMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    std::printf("editor window mapped %.1f ms after show\n", showMs);
    EXPECT_EQ(client_->viewableWindowsTitled(title), std::vector<unsigned long>{editor_->windowId()});

    // Sized from the UI and centred on the 1280x800 screen; the UI's window is inside.
    const WindowFacts top = client_->facts(editor_->windowId());
    EXPECT_EQ(top.width, ui::defaultWidth);
    EXPECT_EQ(top.height, ui::defaultHeight);
    EXPECT_EQ(top.x, (1280 - ui::defaultWidth) / 2);
    EXPECT_EQ(top.y, (800 - ui::defaultHeight) / 2);
    ASSERT_EQ(top.children.size(), 1u);
    EXPECT_TRUE(waitFor([&] { return client_->facts(top.children[0]).viewable; }));

    // The user makes the window bigger: the UI follows.
    XResizeWindow(client_->get(), editor_->windowId(), 700, 500);
    // Xlib queues requests in the client; the flush sends the resize before the wait begins.
    XFlush(client_->get());
    EXPECT_TRUE(waitFor([&] {
        const WindowFacts inner = client_->facts(top.children[0]);
        return inner.width == 700 && inner.height == 500;
    }));

    // Let the UI draw the zone progress for a while, then keep a picture of it.
    RenderThread audio(*piano_);
    const uint64_t ticks = host_->idleTicks();
    const auto started = std::chrono::steady_clock::now();
    // The result is ignored: the condition turns true after one second, and the call serves to
    // pump the host for that long.
    waitFor([&] { return std::chrono::steady_clock::now() - started > 1s; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("idle ticks: %.1f per second\n", static_cast<double>(host_->idleTicks() - ticks) / seconds);
    EXPECT_GT(host_->idleTicks(), ticks);
    client_->screenshot(QUILLORA_SCREENSHOT_PATH);
    EXPECT_TRUE(std::filesystem::file_size(QUILLORA_SCREENSHOT_PATH) > 1000);
}

// The piano's editor asks the plug-in for its settings and draws the sliders once they are told,
// so the defaults never flash by; the volume reads in decibels.
TEST_F(EditorWindowTest, DrawsTheSlidersOnlyOnceThePluginHasToldItsSettings) {
    openEditor();
    editor_->show();
    ASSERT_TRUE(waitFor([&] { return viewable(); }));
    const WindowFacts top = client_->facts(editor_->windowId());
    ASSERT_EQ(top.children.size(), 1u);
    const unsigned long inner = top.children[0];
    ASSERT_TRUE(waitFor([&] { return client_->facts(inner).viewable; }));
    // Whether a slider handle (its light face) is drawn anywhere in the tone row.
    auto handleDrawn = [&] {
        const ui::Rect track = ui::controlTrack(ui::Control::tone, top.width, top.height);
        // Eight pixels more on each side take in a handle that sticks out at an end of the track.
        XImage* image =
            XGetImage(client_->get(), inner, static_cast<int>(track.x) - 8, static_cast<int>(track.y),
                      static_cast<unsigned>(track.width) + 16, static_cast<unsigned>(track.height), AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        bool found = false;
        for (int y = 0; y < image->height && !found; ++y) {
            for (int x = 0; x < image->width && !found; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                const int r = static_cast<int>((pixel >> 16) & 0xFF), g = static_cast<int>((pixel >> 8) & 0xFF),
                          b = static_cast<int>(pixel & 0xFF);
                found = std::abs(r - 237) <= 3 && std::abs(g - 229) <= 3 && std::abs(b - 214) <= 3;
            }
        }
        // The loops leave by a flag instead of returning, so the image is freed here whether or
        // not a handle turned up.
        XDestroyImage(image);
        return found;
    };
    // Nothing renders yet, so the plug-in has not answered: a few idle ticks draw no sliders.
    for (int i = 0; i < 10; ++i) host_->pump(20);
    // This has to come before the render thread starts, because rendering is what lets the plug-in
    // answer.
    EXPECT_FALSE(handleDrawn()) << "the defaults were drawn before the plug-in told its settings";
    RenderThread audio(*piano_);
    EXPECT_TRUE(waitFor(handleDrawn));

    // Decibels are 20 log10 of the gain: 0.5 gives -6.02 and 4 gives 12.04, shown to one decimal.
    // Zero has no logarithm and reads as minus infinity. The expected minus is U+2212, not a
    // hyphen.
    const std::pair<double, std::string> volumes[] = {
        {0.0, "\u2212\u221E dB"}, {1.0, "0.0 dB"}, {0.5, "\u22126.0 dB"}, {4.0, "+12.0 dB"}};
    for (const auto& [gain, text] : volumes) EXPECT_EQ(ui::valueText(ui::Control::volume, gain), text) << gain;
    EXPECT_EQ(ui::valueText(ui::Control::tone, 0.25), "25 %");
}

TEST_F(EditorWindowTest, ClosingRunsTheSaveStepHidesTheWindowAndShowingReusesIt) {
    openEditor();
    editor_->show();
    ASSERT_TRUE(waitFor([&] { return viewable(); }));
    const unsigned long window = editor_->windowId();

    client_->requestClose(window);
    ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
    EXPECT_TRUE(std::filesystem::exists(statePath()));
    EXPECT_TRUE(waitFor([&] { return !viewable(); }));
    EXPECT_TRUE(client_->facts(window).exists) << "closing must hide the window, not destroy it";
    EXPECT_FALSE(editor_->isShown());

    editor_->show();
    ASSERT_TRUE(waitFor([&] { return viewable(); }));
    EXPECT_EQ(client_->viewableWindowsTitled(title), std::vector<unsigned long>{window});

    // Removes the first save, so that the file found after the second close must come from that
    // close.
    std::filesystem::remove(statePath());
    client_->requestClose(window);
    ASSERT_TRUE(waitFor([&] { return closes_ == 2; }));
    EXPECT_TRUE(std::filesystem::exists(statePath())) << "closing again saves again";
    std::filesystem::remove(statePath());
}

TEST_F(EditorWindowTest, AControlMovedWithThePointerReachesThePluginAndSurvivesSaveAndReload) {
    openEditor();
    editor_->show();
    ASSERT_TRUE(waitFor([&] { return viewable(); }));
    const WindowFacts top = client_->facts(editor_->windowId());
    ASSERT_EQ(top.children.size(), 1u);
    const unsigned long inner = top.children[0];
    ASSERT_TRUE(waitFor([&] { return client_->facts(inner).viewable; }));

    RenderThread audio(*piano_);
    // A click at 80 % of the tone slider, as a user's pointer would make it.
    const ui::Rect track = ui::controlTrack(ui::Control::tone, top.width, top.height);
    const int x = static_cast<int>(track.x + 0.8 * track.width);
    const int y = static_cast<int>(track.y + track.height / 2);
    // The cast cuts x to a whole pixel, so the expected value is taken from that pixel and not
    // assumed to be 0.8.
    const double expected = ui::valueAtPointer(ui::Control::tone, x, top.width, top.height);
    // Coordinates are relative to the UI's inner window, and button 1 is the left one.
    const std::string click = "xdotool mousemove --window " + std::to_string(inner) + " " + std::to_string(x) + " " +
                              std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);

    // Keeps the render lock until it returns, so the state is not read in the middle of a block.
    auto tone = [&] {
        auto hold = audio.paused();
        return pianoProperty(*piano_->fullState(), "tone");
    };
    ASSERT_TRUE(waitFor([&] { return std::fabs(tone() - expected) < 1e-4; })) << "tone is " << tone();
    {
        auto hold = audio.paused();
        savePluginState(*piano_, statePath());
    }

    auto reloaded = instantiate(vsl(), shippedOnly());
    // Loaded before the render resources exist; the check below thus also shows that allocating
    // them keeps the state.
    loadPluginState(statePath(), *reloaded);
    reloaded->allocateRenderResources(48000, 512);
    EXPECT_NEAR(pianoProperty(*reloaded->fullState(), "tone"), expected, 1e-4);
    std::filesystem::remove(statePath());
}

TEST_F(EditorWindowTest, AnInstrumentWithoutUserInterfaceReturnsNoEditor) {
    const SupportedPlugin pianoteq = *SupportedPlugin::fromId("pianoteq");
    // The MDA Piano from the system's bundles, registered as `pianoteq` by a bundle shipped with the host.
    auto mda =
        instantiate(pianoteq, Lv2SearchPath{{}, Lv2SearchPath::defaultSystemDirectories(), {QUILLORA_BUNDLE_DIR}});
    std::unique_ptr<EditorView> view;
    // Tells an answer of null from no answer at all, since view is null to begin with.
    bool answered = false;
    mda->requestEditorView([&](std::unique_ptr<EditorView> answer) {
        answered = true;
        view = std::move(answer);
    });
    ASSERT_TRUE(answered);
    EXPECT_EQ(view, nullptr);
    try {
        host_->createEditor(view.get(), pianoteq.name, [] {});
        FAIL() << "expected an error";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
        EXPECT_EQ(error.errorDescription(), "Pianoteq returned no editor");
    }
}

// The piano editor's scale from the X resources: the Xft.dpi line, in quarter steps of 96 dpi.
TEST(PianoEditorScale, FollowsTheXftDpiResourceInQuarterSteps) {
    struct Case {
        const char* resources;
        std::optional<double> dpi;
        double scale;
    };
    // Dividing by 96 and rounding to quarters: 144 gives 1.5, and 100 gives 1.04 and so 1. 72
    // would give 0.75 and is raised to 1; 1000 would give 10.4 and is held at 4. The key must
    // match whole at the start of a line, which rules out Xft.dpis and XTerm*Xft.dpi.
    const Case cases[] = {
        {"", std::nullopt, 1},
        {"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 192, 2},
        {"Xft.dpi: 144", 144, 1.5},
        {"Xft.dpi:\t100\n", 100, 1},  // near 96: as designed
        {"Xft.dpi:\t72\n", 72, 1},    // never smaller
        {"Xft.dpi:\t1000\n", 1000, 4},
        {"Xft.dpi:\tlarge\n", std::nullopt, 1},
        {"Xft.dpi:\t-96\n", std::nullopt, 1},
        {"Xft.dpis:\t192\n", std::nullopt, 1},
        {"XTerm*Xft.dpi:\t192\n", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        EXPECT_EQ(ui::xftDpi(c.resources), c.dpi);
        EXPECT_EQ(ui::scaleForDpi(ui::xftDpi(c.resources)), c.scale);
    }
}

TEST(EditorHostWithoutDisplay, SaysThatNoDisplayIsAvailable) {
    const char* saved = std::getenv("DISPLAY");
    // Copied because setenv and unsetenv may invalidate the pointer from getenv; saved is used
    // afterwards for its null test alone.
    const std::string previous = saved != nullptr ? saved : "";
    // A null entry means DISPLAY is unset; :9999 names a display that no server is expected to
    // serve.
    for (const char* display : {static_cast<const char*>(nullptr), ":9999"}) {
        if (display == nullptr) {
            ::unsetenv("DISPLAY");
        } else {
            ::setenv("DISPLAY", display, 1);
        }
        try {
            X11EditorHost host;
            FAIL() << "expected an error for DISPLAY=" << (display ? display : "(unset)");
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
            EXPECT_EQ(error.errorDescription().rfind("No display is available", 0), 0u) << error.errorDescription();
        }
    }
    if (saved != nullptr) ::setenv("DISPLAY", previous.c_str(), 1);
}

}  // namespace
}  // namespace quillora
