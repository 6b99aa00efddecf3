/*
 * Runs one plug-in's editor window as a small state machine on the main-thread loop. A show
 * request is posted there, asks the instrument for a view, wraps the returned view in a window and
 * waits until that window is on screen. The display's two file descriptors then drive progress,
 * since X events and idle ticks both end in check(), which settles the wait or notices a lost
 * connection. Requests queue in waiters_ and are answered together by finishOpen(). The window
 * borrows the view and needs the display, so teardown goes window, view, display.
 */
#include "live/editor_session.hpp"

#include <poll.h>

#include <exception>
#include <future>

#include "core/errors.hpp"
#include "live/main_thread_loop.hpp"
#include "platform/x11/editor_host.hpp"

namespace quillora {

// self_ shares the owner's reference count but points at this session, so locking it keeps the
// whole owner alive for the length of a task. Being weak, it adds no ownership cycle. With an
// empty owner the lock would fail and posted work would do nothing.
EditorSession::EditorSession(const std::shared_ptr<void>& owner, std::string pluginName, Instrument& instrument,
                             EditorSessionSettings settings)
    : pluginName_(std::move(pluginName)),
      instrument_(instrument),
      settings_(std::move(settings)),
      self_(std::shared_ptr<EditorSession>(owner, this)),
      showWait_(settings_.times) {}

EditorSession::~EditorSession() {
    window_.reset();  // the interface first, while its display connection still exists
    view_.reset();
}

void EditorSession::show(std::function<void(EditorResult)> onShown, std::function<void(EditorResult)> onSaved) {
    if (settings_.mainThread == nullptr) {
        // This answer runs on the caller's own thread, before show() returns; the other outcomes
        // arrive on the main thread.
        onShown(EditorResult{pluginName_ + " has no editor window in this build", {}});
        return;
    }
    std::weak_ptr<EditorSession> weak = self_;
    settings_.mainThread->post([weak, onShown = std::move(onShown), onSaved = std::move(onSaved)] {
        auto session = weak.lock();
        if (!session) return;
        // The newest request's save callback replaces the earlier one, while onShown callbacks
        // accumulate. If A and B both ask before the view arrives, one view request goes out, A
        // and B are answered in that order, and only B hears of saves.
        session->onSaved_ = onSaved;
        session->waiters_.push_back(onShown);
        if (session->window_) {
            if (!session->showWait_.waiting()) session->present();  // else answered with the one shown
            return;
        }
        if (session->requestInFlight_) return;  // answered with the request already made
        session->requestInFlight_ = true;
        MainThreadLoop* mainThread = session->settings_.mainThread;
        // The loop pointer is captured by itself because the answer may come on another thread
        // after the session has gone.
        session->instrument_.requestEditorView([weak, mainThread](std::unique_ptr<EditorView> view) {
            // Any thread: the answer is handled on the main thread.
            auto carried = std::make_shared<std::unique_ptr<EditorView>>(std::move(view));
            // The shared holder makes this task copyable, which a captured unique_ptr would not
            // allow.
            mainThread->post([weak, carried] {
                auto session = weak.lock();
                if (!session) return;
                session->requestInFlight_ = false;
                session->openWindow(std::move(*carried));
            });
        });
    });
}

void EditorSession::connectDisplay() {
    if (display_) return;
    if (!settings_.openDisplay) throw PianoHostError::io(settings_.noEditorWindows);
    display_ = settings_.openDisplay();
    // The connection and the idle timer are served by the main-thread loop until the editor goes.
    std::weak_ptr<EditorSession> weak = self_;
    // check() comes last because it may destroy display_.
    settings_.mainThread->watchFileDescriptor(display_->connectionFd(), POLLIN, [weak](short) {
        auto session = weak.lock();
        if (!session || !session->display_) return;
        session->display_->processEvents();
        session->check();
    });
    settings_.mainThread->watchFileDescriptor(display_->idleTimerFd(), POLLIN, [weak](short) {
        auto session = weak.lock();
        if (!session || !session->display_) return;
        session->display_->idleTick();
        session->check();
    });
}

void EditorSession::openWindow(std::unique_ptr<EditorView> view) {
    // No view, or none this host can show: " returned no editor"; the next request asks again.
    if (view == nullptr) {
        finishOpen(EditorResult{PianoHostError::io(pluginName_ + " returned no editor").errorDescription(), {}});
        return;
    }
    try {
        // A failure here or in createWindow() leaves window_ null, so the next request asks for a
        // new view. A connection already made is kept for it.
        connectDisplay();
        view_ = std::move(view);
        createWindow();
    } catch (const std::exception& error) {
        view_.reset();
        finishOpen(EditorResult{describeError(error), {}});
        return;
    }
    present();
}

void EditorSession::createWindow() {
    std::weak_ptr<EditorSession> weak = self_;
    window_.reset();  // an interface being replaced goes before its successor comes
    // The window gets a bare pointer to the view, so view_ must outlive window_.
    window_ = display_->createEditor(view_.get(), pluginName_, [weak] {
        if (auto session = weak.lock()) session->saveOnClose();
    });
}

void EditorSession::present() {
    // Read before show(), which may change the answer.
    const bool shownBefore = window_->everShown();
    window_->show();
    showWait_.start(std::chrono::steady_clock::now(), shownBefore);
    check();
}

void EditorSession::check() {
    if (display_ && display_->connectionLost()) {
        const std::string message = "The display of the editor window went away: " + display_->displayName();
        // The message is built first because dropDisplay() destroys the object that knows the
        // name.
        dropDisplay();
        settings_.diagnosticLine("the editor's display went away; the editor is closed, playing goes on\n");
        finishOpen(EditorResult{message, {}});
        if (onSaved_) onSaved_(EditorResult{message, {}});
        return;
    }
    if (!showWait_.waiting() || !window_) return;
    const auto now = std::chrono::steady_clock::now();
    switch (showWait_.next(now, window_->onScreen(), window_->showsItself(), window_->failedToShow())) {
        case EditorShowStep::wait:
            return;
        case EditorShowStep::onScreen:
            // Stopping the wait makes later check() calls return early instead of answering again.
            showWait_.stop();
            finishOpen(EditorResult{});
            return;
        case EditorShowStep::recreate:
            // The interface could not show itself again: a new instance of it, shown afresh.
            try {
                createWindow();
                window_->show();
                // The waiters stay unanswered here; a later check() settles them.
                showWait_.recreated(now);
            } catch (const std::exception& error) {
                showWait_.stop();
                window_.reset();
                view_.reset();
                finishOpen(EditorResult{describeError(error), {}});
            }
            return;
        case EditorShowStep::giveUp:
            // No window came up: the editor is dropped, and the next request makes it anew.
            showWait_.stop();
            window_.reset();
            view_.reset();
            settings_.diagnosticLine("the editor of " + pluginName_ +
                                     " did not come up on the screen; the next showEditor creates it anew\n");
            finishOpen(EditorResult{pluginName_ + "'s editor window did not appear on the screen", {}});
            return;
    }
}

void EditorSession::dropDisplay() {
    showWait_.stop();
    window_.reset();  // the interface first, while its display connection still exists
    view_.reset();
    if (display_) {
        // Both descriptors are unwatched while display_ can still name them, and before its reset
        // ends the connection. A second call finds display_ null and skips this.
        settings_.mainThread->unwatchFileDescriptor(display_->connectionFd());
        settings_.mainThread->unwatchFileDescriptor(display_->idleTimerFd());
        display_.reset();
    }
}

void EditorSession::release(std::chrono::milliseconds bound) noexcept {
    if (settings_.mainThread == nullptr) return;
    try {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::weak_ptr<EditorSession> weak = self_;
        auto release = [weak, done] {
            if (auto session = weak.lock()) session->dropDisplay();
            done->set_value();
        };
        // On the loop thread the work runs directly, since waiting for a posted task would block
        // the thread that has to run it.
        if (settings_.mainThread->isLoopThread()) {
            release();
            return;
        }
        settings_.mainThread->post(std::move(release));
        // The wait may time out with the task still pending; the promise is shared so that the
        // task can complete it after this call has returned.
        finished.wait_for(bound);
    } catch (...) {
    }
}

void EditorSession::saveOnClose() {
    EditorResult result;
    try {
        result.path = settings_.saveState();
    } catch (const std::exception& error) {
        result.error = describeError(error);
    }
    if (onSaved_) onSaved_(result);
}

void EditorSession::finishOpen(const EditorResult& result) {
    // The list is emptied before the first callback runs, so a request is answered once.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) waiter(result);
}

}  // namespace quillora
