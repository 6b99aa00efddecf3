// The instrument's editor window in `serve`: the display connection, the window around the
// plug-in's interface, the wait for it to be on screen, the save when it closes, a lost display.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/editor_show_wait.hpp"
#include "core/instrument.hpp"

namespace quillora {

class MainThreadLoop;
class X11EditorHost;
class EditorWindow;

/// Result of an editor request or an editor save: empty on success (with the path for a save), else
/// the error's description.
struct EditorResult {
    std::optional<std::string> error;
    std::string path;
};

/// What the editor is built from (see `LiveHostServices` for each).
struct EditorSessionSettings {
    /// Where editor work and its callbacks run; absent: requests answer with an error at once.
    MainThreadLoop* mainThread = nullptr;
    std::function<std::unique_ptr<X11EditorHost>()> openDisplay;
    std::string noEditorWindows;
    EditorShowWait::Times times;
    std::function<void(std::string_view line)> diagnosticLine;
    /// Saves the instrument's state and returns the path; raises the failure. Main thread.
    std::function<std::string()> saveState;
};

/// One instrument's editor. Everything but `show` and `release` runs on the main thread; work it
/// posts there holds its owner weakly, so none of it outlives the owner.
class EditorSession {
public:
    /// `owner` holds this session (and `instrument`): work posted to the main thread keeps it alive
    /// while it runs.
    EditorSession(const std::shared_ptr<void>& owner, std::string pluginName, Instrument& instrument,
                  EditorSessionSettings settings);
    ~EditorSession();
    EditorSession(const EditorSession&) = delete;
    EditorSession& operator=(const EditorSession&) = delete;

    /// `LivePianoHost::showEditor`. Any thread; returns at once.
    void show(std::function<void(EditorResult)> onShown, std::function<void(EditorResult)> onSaved);
    /// `LivePianoHost::releaseEditor`. Any thread.
    void release(std::chrono::milliseconds bound) noexcept;

private:
    /// Answers every waiting editor request with `result`, in request order.
    void finishOpen(const EditorResult& result);
    /// The instrument's answer to the view request: builds and shows the window.
    void openWindow(std::unique_ptr<EditorView> view);
    /// The window's close step: saves the state and tells `onSaved_`.
    void saveOnClose();
    /// Connects to the display when not connected; raises the no-display error.
    void connectDisplay();
    /// Builds the window around `view_`.
    void createWindow();
    /// Shows the window and starts waiting for it to be on screen.
    void present();
    /// After X events and idle ticks: a lost display, and whether the shown window came up.
    void check();
    /// Drops the editor and the display connection.
    void dropDisplay();

    const std::string pluginName_;
    Instrument& instrument_;
    EditorSessionSettings settings_;
    /// This session, sharing its owner's life.
    std::weak_ptr<EditorSession> self_;

    // Main thread only: the display connection, the window's view once open, whether a view
    // request is out, the requests waiting for it, whom to tell when closing the window saves the
    // state, and the wait for a shown window to be on screen.
    std::unique_ptr<X11EditorHost> display_;
    std::unique_ptr<EditorView> view_;
    /// The window around the view; it runs the close step itself (it holds the session weakly).
    std::unique_ptr<EditorWindow> window_;
    bool requestInFlight_ = false;
    std::vector<std::function<void(EditorResult)>> waiters_;
    std::function<void(EditorResult)> onSaved_;
    EditorShowWait showWait_;
};

}  // namespace quillora
