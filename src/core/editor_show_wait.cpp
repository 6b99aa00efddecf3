#include "core/editor_show_wait.hpp"

namespace quillora {

void EditorShowWait::start(TimePoint now, bool shownBefore) {
    waiting_ = true;
    recreated_ = false;
    deadline_ = now + times_.showTimeout;
    // An interface shown again that does not come up is made anew; a first showing gets the
    // whole time-out.
    recreateAt_ = shownBefore ? now + times_.recreateAfter : deadline_;
}

void EditorShowWait::recreated(TimePoint now) {
    recreated_ = true;
    deadline_ = now + times_.showTimeout;
}

void EditorShowWait::stop() {
    waiting_ = false;
    recreated_ = false;
    deadline_ = {};
    recreateAt_ = {};
}

EditorShowStep EditorShowWait::next(TimePoint now, bool onScreen, bool showsItself, bool failedToShow) const {
    if (!waiting_) return EditorShowStep::wait;
    if (onScreen) return EditorShowStep::onScreen;
    if (showsItself && !recreated_ && (failedToShow || now >= recreateAt_)) return EditorShowStep::recreate;
    if (now < deadline_ && !failedToShow) return EditorShowStep::wait;
    return EditorShowStep::giveUp;
}

}  // namespace quillora
