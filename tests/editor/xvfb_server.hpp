// A private X server (Xvfb) for one test suite, on a display number the server picks itself, so
// that test executables can run in parallel; and a small Xlib client to look at its windows.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillora::testing {

/// A window manager to run on the test display.
enum class WindowManager {
    none,
    /// openbox: reparents every managed window into a frame of its own, as desktops do.
    openbox,
};

inline void PrintTo(WindowManager manager, std::ostream* out) {
    *out << (manager == WindowManager::none ? "no window manager" : "openbox");
}

class XvfbServer {
public:
    /// Starts Xvfb (1280x800, 24 bits) and sets DISPLAY for this process; with a window manager,
    /// starts it too and waits until it manages the screen. Raises std::runtime_error when either
    /// does not come up.
    explicit XvfbServer(WindowManager manager = WindowManager::none);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }
    /// Kills the X server at once (SIGKILL), as when a session ends; the window manager goes with
    /// it. DISPLAY keeps naming the dead display, and the display number stays reserved for this
    /// process (its lock file names this process) until `restart` or the destruction, so that no X
    /// server of a test running in parallel takes it over meanwhile.
    void kill();
    /// After `kill`: a new X server (without a window manager) on the same display number, once it
    /// answers. Raises std::runtime_error when it does not.
    void restart();

private:
    int pid_ = -1;
    int managerPid_ = -1;
    std::string display_;
    /// The display's lock file names this process (after `kill`).
    bool reserved_ = false;

    std::string lockPath() const;
    void releaseReservation();
};

/// What a window manager or a user's tool sees of a window.
struct WindowFacts {
    bool exists = false;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
    std::string netWmName;  // _NET_WM_NAME, UTF-8
    std::vector<unsigned long> children;
};

/// A second client connection to the test display.
class XClient {
public:
    XClient();
    ~XClient();
    Display* get() const { return display_; }

    WindowFacts facts(unsigned long window);
    /// The client windows whose _NET_WM_NAME is exactly `title` and that are viewable: children of
    /// the root, or windows inside a window manager's frames.
    std::vector<unsigned long> viewableWindowsTitled(const std::string& title);
    /// The viewable client windows (as above) of any title, with at least that size.
    std::vector<unsigned long> viewableClientWindows();
    /// The child of the root that holds `window` (its frame under a reparenting window manager,
    /// else the window itself); 0 when it has gone.
    unsigned long topLevelOf(unsigned long window);
    /// Sends WM_PROTOCOLS/WM_DELETE_WINDOW, as a window manager does when the user closes a window.
    void requestClose(unsigned long window);
    /// Writes the root window as a PNG file.
    void screenshot(const std::string& path);

private:
    Display* display_ = nullptr;
};

/// Calls `step` until `done` holds or `timeout` passes; true when it held.
bool waitUntil(const std::function<bool()>& done, const std::function<void()>& step,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace quillora::testing
