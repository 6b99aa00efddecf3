// User interfaces of plug-ins from Debian's archive in the editor windows: an X11 interface that is
// embedded (avldrums) and a GTK interface that shows itself through the show interface (the LV2
// example sampler). Each opens, closing runs the save step, and showing again reuses the editor.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/lv2_world.hpp"
#include "platform/x11/editor_host.hpp"
#include "xvfb_server.hpp"

namespace quillora {
namespace {

using testing::XClient;
using testing::XvfbServer;

class ThirdPartyUiTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // GLib's and GTK's own threads are not instrumented: every report would be about them.
        GTEST_SKIP() << "foreign toolkits under ThreadSanitizer";
#endif
        host_ = std::make_unique<X11EditorHost>();
    }
    static void SetUpTestSuite() {
        xvfb_ = new XvfbServer();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    /// The installed plug-in with this URI, with render resources; skips the test when the
    /// package is not installed.
    std::unique_ptr<Lv2Instrument> instrumentByUri(const std::string& uri) {
        world_ = std::make_shared<Lv2World>(Lv2SearchPath{{}, Lv2SearchPath::defaultSystemDirectories(), {}});
        LilvNode* node = lilv_new_uri(world_->get(), uri.c_str());
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_->get()), node);
        lilv_node_free(node);
        if (plugin == nullptr) return nullptr;
        auto instrument = std::make_unique<Lv2Instrument>(world_, plugin);
        instrument->allocateRenderResources(48000, 512);
        return instrument;
    }

    std::unique_ptr<EditorWindow> open(Lv2Instrument& instrument, const std::string& name) {
        std::unique_ptr<EditorView> view;
        instrument.requestEditorView([&](std::unique_ptr<EditorView> answer) { view = std::move(answer); });
        auto editor = host_->createEditor(view.get(), name, [this] { ++closes_; });
        view_ = std::move(view);
        return editor;
    }

    bool waitFor(const std::function<bool()>& done) {
        return testing::waitUntil(done, [this] { host_->pump(20); });
    }

    static inline XvfbServer* xvfb_ = nullptr;
    std::shared_ptr<Lv2World> world_;
    std::unique_ptr<X11EditorHost> host_;
    std::unique_ptr<EditorView> view_;
    int closes_ = 0;
};

TEST_F(ThirdPartyUiTest, AnEmbeddedX11InterfaceOpensSavesOnCloseAndIsShownAgain) {
    auto drums = instrumentByUri("http://gareus.org/oss/lv2/avldrums#BlackPearl");
    ASSERT_NE(drums, nullptr) << "avldrums.lv2 is not installed";
    // Its OpenGL interface makes Mesa load its software renderer and unload it when the context
    // goes; what the renderer keeps in its globals then looks leaked to LeakSanitizer, whose report
    // cannot name an unloaded module to suppress. Kept loaded, nothing is lost.
    ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    XClient client;
    auto editor = open(*drums, "Pianoteq");
    EXPECT_EQ(editor->kind(), EditorWindow::Kind::embedded);
    editor->show();
    const std::string title = "Pianoteq \u2014 Quillora";
    ASSERT_TRUE(waitFor([&] { return !client.viewableWindowsTitled(title).empty(); }));
    const auto window = editor->windowId();
    EXPECT_FALSE(client.facts(window).children.empty()) << "the plug-in's window is embedded";

    client.requestClose(window);
    ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
    EXPECT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title).empty(); }));
    EXPECT_TRUE(client.facts(window).exists);
    editor->show();
    ASSERT_TRUE(waitFor([&] { return client.viewableWindowsTitled(title) == std::vector<unsigned long>{window}; }));
    editor.reset();
}

TEST_F(ThirdPartyUiTest, AnInterfaceThatShowsItselfOpensSavesOnCloseAndIsShownAgain) {
    auto sampler = instrumentByUri("http://lv2plug.in/plugins/eg-sampler");
    ASSERT_NE(sampler, nullptr) << "lv2-examples is not installed";
    XClient client;
    auto editor = open(*sampler, "Pianoteq");
    EXPECT_EQ(editor->kind(), EditorWindow::Kind::showInterface);
    EXPECT_EQ(editor->windowId(), 0u);

    // The sampler's own GTK window appears at the top level; find it as a new viewable window.
    auto viewableTopLevels = [&] {
        std::vector<unsigned long> shown;
        for (unsigned long w : client.facts(DefaultRootWindow(client.get())).children) {
            if (client.facts(w).viewable) shown.push_back(w);
        }
        return shown;
    };
    const auto before = viewableTopLevels();
    editor->show();
    ASSERT_TRUE(waitFor([&] { return viewableTopLevels().size() > before.size(); }));
    std::vector<unsigned long> own;
    for (unsigned long w : viewableTopLevels()) {
        if (std::find(before.begin(), before.end(), w) == before.end()) own.push_back(w);
    }
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(waitFor([&] { return client.facts(own[0]).netWmName == "Pianoteq \u2014 Quillora"; }))
        << "the host titles the UI's own window";

    // Closed as a window manager closes it: GTK's delete-event, then the UI's idle says so.
    client.requestClose(own[0]);
    ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
    EXPECT_FALSE(editor->isShown());
    EXPECT_TRUE(waitFor([&] { return viewableTopLevels().size() == before.size(); }));

    editor->show();
    EXPECT_TRUE(waitFor([&] { return viewableTopLevels().size() > before.size(); }));
    EXPECT_TRUE(editor->isShown());
}

}  // namespace
}  // namespace quillora
