// How a request to show an editor ends: on screen, an interface made anew, or a failure in time.
#include "core/editor_show_wait.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using Time = EditorShowWait::TimePoint;
using Step = EditorShowStep;

// The moments in both tests are counted from here. With the two times below, a wait begun at 50 s
// reaches its re-creation time at 53 s and its time-out at 65 s.
const Time start = Time(50s);
// Both limits include their own moment: the rows put 2999 ms and 14999 ms on the waiting side, and
// 3 s and 15 s on the deciding side.
const EditorShowWait::Times times{.showTimeout = 15000ms, .recreateAfter = 3000ms};

TEST(EditorShowWait, DecidesEachStepFromTheWindowAndTheTime) {
    struct Case {
        const char* name;
        bool shownBefore;
        bool showsItself;
        std::optional<std::chrono::milliseconds> recreatedAfter;  // a new instance shown this long after the start
        std::chrono::milliseconds elapsed;                        // since the start
        bool onScreen;
        // The editor's own report of failure ends the wait without regard to the time, but the
        // second row shows that being on screen outranks it.
        bool failedToShow;
        Step expected;
    };
    const Case cases[] = {
        {"on screen at once", false, false, {}, 0ms, true, false, Step::onScreen},
        {"on screen wins over a late time", true, true, {}, 20s, true, true, Step::onScreen},
        {"embedded, first showing, within the time-out", false, false, {}, 14999ms, false, false, Step::wait},
        {"embedded, first showing, at the time-out", false, false, {}, 15s, false, false, Step::giveUp},
        {"embedded, shown again, is never made anew", true, false, {}, 5s, false, false, Step::wait},
        {"embedded, shown again, at the time-out", true, false, {}, 15s, false, false, Step::giveUp},
        {"shows itself, first showing, waits the whole time-out", false, true, {}, 14999ms, false, false, Step::wait},
        {"shows itself, first showing, made anew at the time-out", false, true, {}, 15s, false, false, Step::recreate},
        {"shows itself, first showing, said it failed", false, true, {}, 1ms, false, true, Step::recreate},
        {"shows itself, shown again, before the re-creation time", true, true, {}, 2999ms, false, false, Step::wait},
        {"shows itself, shown again, at the re-creation time", true, true, {}, 3s, false, false, Step::recreate},
        {"made anew once: it gets the whole time-out again", true, true, 3s, 17999ms, false, false, Step::wait},
        {"made anew once: not again at its time-out", true, true, 3s, 18s, false, false, Step::giveUp},
        {"made anew once: a failure of the new one fails", true, true, 3s, 4s, false, true, Step::giveUp},
        {"embedded that said it failed gives up", false, false, {}, 1ms, false, true, Step::giveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditorShowWait wait(times);
        wait.start(start, c.shownBefore);
        EXPECT_TRUE(wait.waiting());
        // This has to come between start and next, because it moves the beginning of the time-out
        // and uses up the one re-creation. With 3 s here the new time-out ends at 3 + 15 = 18 s,
        // so 17999 ms still waits and 18 s gives up. A failure at 4 s then gives up too, where a
        // first instance would have been made anew.
        if (c.recreatedAfter) wait.recreated(start + *c.recreatedAfter);
        EXPECT_EQ(wait.next(start + c.elapsed, c.onScreen, c.showsItself, c.failedToShow), c.expected);
    }
}

TEST(EditorShowWait, AStoppedWaitDecidesNothingAndAFreshStartMayRecreateAgain) {
    EditorShowWait wait(times);
    EXPECT_FALSE(wait.waiting());
    // An hour is past both limits and a failure is reported, so the answer can come only from
    // there being no wait.
    EXPECT_EQ(wait.next(start + 1h, false, true, true), Step::wait) << "nothing is waited for";
    wait.start(start, true);
    EXPECT_EQ(wait.next(start + 3s, false, true, false), Step::recreate);
    // The caller reports that it acted on the recreate step; the next failure then finds the
    // re-creation used up.
    wait.recreated(start + 3s);
    EXPECT_EQ(wait.next(start + 4s, false, true, true), Step::giveUp);
    wait.stop();
    EXPECT_FALSE(wait.waiting());
    // The arguments are those that gave giveUp before stop, so the changed answer is due to stop
    // alone.
    EXPECT_EQ(wait.next(start + 4s, false, true, true), Step::wait);
    // The next show request begins a wait of its own, with its own re-creation.
    wait.start(start + 10s, true);
    // The times count from the second start at 10 s: 12 s is 2 s into it and 13 s is 3 s. Had the
    // used-up re-creation outlived stop and start, the step at 13 s could not be recreate.
    EXPECT_EQ(wait.next(start + 12s, false, true, false), Step::wait);
    EXPECT_EQ(wait.next(start + 13s, false, true, false), Step::recreate);
}

}  // namespace
}  // namespace quillora
