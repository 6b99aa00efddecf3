// The editor windows of hosted LV2 instruments over X11: one display connection on the main thread,
// plug-in user interfaces embedded through suil in top-level windows of the host (or shown in
// windows of their own), and the ~30 Hz idle tick that drives them.
//
// A display that goes away never ends the process: every connection opened in it (this host's and
// those of plug-in interfaces that use Xlib) gets an I/O-error exit handler that returns, after
// which Xlib calls on that connection do nothing. The owner sees `connectionLost()` and drops the
// host with its editors. A GTK or Qt interface cannot be made again once a display of the process
// went away: its toolkit stays bound to that display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/instrument.hpp"
#include "platform/x11/ui_toolkit.hpp"

struct _XDisplay;
union _XEvent;

namespace quillora {

class EditorWindow;

/// Whether $DISPLAY names an X server that answers now: a connection is opened and closed at once.
/// Before plug-ins load.
bool displayAnswers();

/// Owns the X11 connection the editors use. Everything here runs on the main thread.
///
/// The owner's event loop polls `connectionFd()` and `idleTimerFd()` and calls
/// `processEvents()` and `idleTick()` when they are readable; `pump` does both for owners
/// without a loop of their own.
class X11EditorHost {
public:
    /// The rate at which UIs get their idle call and the plug-in's output (also offered to UIs as
    /// ui:updateRate).
    static constexpr double updateRateHz = 30.0;

    /// Connects to the display named by $DISPLAY. Raises `PianoHostError::io` saying that no
    /// display is available when it is unset or the X server does not answer.
    X11EditorHost();
    /// Closes the connection. Every editor made here must be gone by then.
    ~X11EditorHost();
    X11EditorHost(const X11EditorHost&) = delete;
    X11EditorHost& operator=(const X11EditorHost&) = delete;

    int connectionFd() const;
    int idleTimerFd() const { return timerFd_; }
    /// Handles every X event queued on the connection.
    void processEvents();
    /// Reads the idle timer, then gives every editor its idle call and the plug-in's output.
    void idleTick();
    /// Waits up to `timeoutMs` for either file descriptor and handles what is ready.
    void pump(int timeoutMs);
    /// Idle ticks run so far.
    uint64_t idleTicks() const { return idleTicks_; }
    /// True once the X server went away (or the connection broke): nothing shown here can be seen
    /// again, and the host should be dropped. Stays true.
    bool connectionLost() const { return lost_; }
    /// The display's name, as in $DISPLAY.
    const std::string& displayName() const { return displayName_; }

    /// Builds the editor for the view the instrument answered a view request with (an
    /// `Lv2EditorView`, or nullptr for none): the first of its UIs that this host can show,
    /// instantiated and ready to show (not yet mapped), in the order: an X11 UI embedded in a
    /// window of the host, a UI with the show interface, an external UI. `onClose` runs when the
    /// user closes the editor, before it is hidden. Raises `PianoHostError::io` with `pluginName`
    /// + " returned no editor" when there is no view or no UI that can be shown, or another `io`
    /// error when the UI fails to instantiate.
    std::unique_ptr<EditorWindow> createEditor(const EditorView* view, const std::string& pluginName,
                                               std::function<void()> onClose);

    _XDisplay* display() const { return display_; }

private:
    friend class EditorWindow;
    void attach(EditorWindow* editor);
    void detach(EditorWindow* editor);
    /// A window was mapped on the root (a client window, or a window manager's frame around one),
    /// or a client window was reparented into a frame: a UI that shows itself may have opened it.
    void adoptIfOwnWindow(unsigned long window);
    /// `window` or, in a frame, the client window inside it that belongs to this process or to a
    /// process it started; 0 when none does.
    unsigned long ownClientWindow(unsigned long window, int depth);
    bool ownedByThisProcess(unsigned long window);

    _XDisplay* display_ = nullptr;
    std::string displayName_;
    bool lost_ = false;
    int timerFd_ = -1;
    uint64_t idleTicks_ = 0;
    std::map<unsigned long, EditorWindow*> byWindow_;  // top-level window id -> editor
    std::map<EditorWindow*, bool> editors_;
};

/// One instrument's editor: a top-level window with the plug-in's UI embedded, or a UI that
/// shows itself. Lives on the main thread; must not outlive its host or its instrument.
class EditorWindow {
public:
    enum class Kind { embedded, showInterface, external };

    ~EditorWindow();
    EditorWindow(const EditorWindow&) = delete;
    EditorWindow& operator=(const EditorWindow&) = delete;

    /// Shows the editor: the first time centred on the screen, later mapped again (de-iconified)
    /// where it was; raised and focused. Whether a window came up is for `onScreen` to say.
    void show();
    bool isShown() const { return shown_; }
    /// Whether `show` was called before.
    bool everShown() const { return everShown_; }
    /// Whether the editor's window is mapped and viewable now (for a UI that shows itself: the
    /// window it opened, once found). Asks the X server.
    bool onScreen();
    /// True when a UI that shows itself said its window closed while it was being shown, before any
    /// window of it came up: such a UI cannot be shown again and must be created anew.
    bool failedToShow() const { return failedToShow_; }
    /// True when the UI shows itself in a window of its own (or of a process it started).
    bool showsItself() const { return kind_ != Kind::embedded; }
    Kind kind() const { return kind_; }
    /// The top-level window (0 for a UI that shows itself).
    unsigned long windowId() const { return window_; }
    const std::string& uiUri() const { return uiUri_; }
    /// Closes the editor as the user would, running the close step. Main thread.
    void closeByUser();

private:
    friend class X11EditorHost;
    struct Ui;

    EditorWindow(X11EditorHost& host, std::function<void()> onClose);
    void handleEvent(const ::_XEvent& event);
    void idle();
    void resizeFromUi(int width, int height);

    X11EditorHost& host_;
    Kind kind_ = Kind::embedded;
    UiToolkit toolkit_ = UiToolkit::xlib;
    std::function<void()> onClose_;
    std::unique_ptr<Ui> ui_;
    std::string uiUri_;
    unsigned long window_ = 0;
    unsigned long child_ = 0;
    /// The window a UI that shows itself opened, once seen; watched so that closing it counts as
    /// the user closing the editor, and given the editor's title.
    unsigned long ownWindow_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool shown_ = false;
    bool everShown_ = false;
    bool focusPending_ = false;
    /// Shown, and (for a UI that shows itself) no window of it found yet.
    bool awaitingScreen_ = false;
    bool failedToShow_ = false;
};

}  // namespace quillora
