// What an interface's binary and classes say of its toolkit, read from real installed binaries:
// GTK (Calf), Qt (synthv1, whose interface is an X11 UI in a Qt library) and Xlib alone (the
// reference piano's own editor).
#include "platform/x11/ui_toolkit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;

constexpr const char* x11Ui = "http://lv2plug.in/ns/extensions/ui#X11UI";

bool needs(const std::vector<std::string>& needed, const std::string& prefix) {
    return std::any_of(needed.begin(), needed.end(),
                       [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
}

TEST(UiToolkit, IsReadFromTheBinarysNeededLibrariesAndTheUiClass) {
    struct Case {
        const char* binary;
        const char* uiType;
        const char* neededPrefix;  // a library the binary must be seen to need
        UiToolkit toolkit;
    };
    const std::string ownUi =
        std::string(QUILLORA_BUNDLE_DIR) + "/quillora-reference-piano.lv2/quillora_reference_piano_ui.so";
    const Case cases[] = {
        {"/usr/lib/lv2/calf.lv2/calflv2gui.so", "http://lv2plug.in/ns/extensions/ui#GtkUI", "libgtk-x11-2.0",
         UiToolkit::gtk},
        // Declared an X11 UI: only its libraries tell.
        {"/usr/lib/lv2/calf.lv2/calflv2gui.so", x11Ui, "libgtk-x11-2.0", UiToolkit::gtk},
        {"/usr/lib/lv2/synthv1.lv2/synthv1.so", x11Ui, "libQt", UiToolkit::qt},
        {ownUi.c_str(), x11Ui, "libX11", UiToolkit::xlib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binary);
        if (!fs::exists(c.binary)) GTEST_SKIP() << c.binary << " is not installed";
        const auto needed = neededLibraries(c.binary);
        EXPECT_TRUE(needs(needed, c.neededPrefix)) << needed.size() << " libraries";
        EXPECT_TRUE(needs(needed, "libc.so")) << "the last entries are read too";
        EXPECT_EQ(uiToolkit({c.uiType}, needed), c.toolkit);
    }
    // A Qt class says so without its binary; what is no ELF file needs nothing.
    EXPECT_EQ(uiToolkit({"http://lv2plug.in/ns/extensions/ui#Qt5UI"}, {}), UiToolkit::qt);
    EXPECT_EQ(uiToolkit({x11Ui}, {"libgdk_pixbuf-2.0.so.0", "libQt6Core.so.6", "libX11.so.6"}), UiToolkit::xlib);
    const fs::path text = fs::temp_directory_path() / ("quillora-not-elf-" + std::to_string(::getpid()));
    std::ofstream(text) << "\x7f"
                           "ELF but not really";
    EXPECT_TRUE(neededLibraries(text.string()).empty());
    fs::remove(text);
    EXPECT_TRUE(neededLibraries("/nonexistent/ui.so").empty());
}

}  // namespace
}  // namespace quillora
