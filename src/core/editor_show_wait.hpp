// The wait for a shown editor window to be on the screen.
#pragma once

#include <chrono>

namespace quillora {

/// What to do about a shown editor that is being waited for.
enum class EditorShowStep {
    wait,      ///< not on screen yet, time is left
    onScreen,  ///< it came up: the request succeeds
    recreate,  ///< an interface that shows itself could not come up again: make it anew and show that
    giveUp,    ///< no window came up in time (or the interface said it could not show): the request fails
};

/// Decides, from what the window says and the time, how a show request ends. A first showing gets
/// `showTimeout`; an interface that shows itself and is shown again gets `recreateAfter` before a new
/// instance of it replaces it (at once when it says it failed to show), and the new one gets the
/// whole `showTimeout`; one re-creation per show. Time is passed in. One thread.
class EditorShowWait {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Times {
        std::chrono::milliseconds showTimeout{15000};
        std::chrono::milliseconds recreateAfter{3000};
    };

    explicit EditorShowWait(Times times) : times_(times) {}

    /// A show began at `now`; `shownBefore`: the window was shown before.
    void start(TimePoint now, bool shownBefore);
    /// The new instance that `recreate` asked for was shown at `now`.
    void recreated(TimePoint now);
    /// Ends the wait (the window came up, was dropped, or the request failed).
    void stop();
    bool waiting() const { return waiting_; }

    /// The step at `now` while waiting (`wait` when not waiting). `onScreen`: the window is mapped
    /// and viewable; `showsItself`: the interface shows itself; `failedToShow`: it said its window
    /// closed before any came up.
    EditorShowStep next(TimePoint now, bool onScreen, bool showsItself, bool failedToShow) const;

private:
    Times times_;
    bool waiting_ = false;
    bool recreated_ = false;
    TimePoint deadline_{};
    TimePoint recreateAt_{};
};

}  // namespace quillora
