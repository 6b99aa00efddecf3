/*
 * Drives the two guards that stop a render which is stuck or silent, using made-up times and peaks
 * instead of a real render. The progress guard measures how long a run of stalls lasts and also
 * knows a wall-clock deadline. The silence guard counts note-ons that no audible block has
 * answered. Both return a verdict that is either to keep going or to abort with a reason, and
 * their state carries over from call to call, so the order of calls within a test matters.
 */
#include "core/render_guards.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace quillora {
namespace {

using std::chrono::duration_cast;
using Seconds = std::chrono::duration<double>;

// The offset keeps at(0) distinct from a default-constructed TimePoint.
TimePoint at(double seconds) {
    return TimePoint{} + duration_cast<TimePoint::duration>(Seconds(1000 + seconds));
}

using Progress = RenderProgressGuard::Verdict;
using Silence = RenderSilenceGuard::Verdict;

TEST(RenderProgressGuard, AbortsOnceAStallRunLastsTheLimit) {
    // The deadline lies far beyond the times used, so the stall limit alone can abort here. The
    // limit is inclusive: 19.9 s goes on, 20 s aborts.
    RenderProgressGuard guard(20, at(1000));
    EXPECT_EQ(guard.recordStall(at(0)), Progress::keepGoing());
    EXPECT_EQ(guard.recordStall(at(19.9)), Progress::keepGoing());
    EXPECT_EQ(guard.recordStall(at(20)), Progress::abort("no render progress for 20 s"));
    EXPECT_EQ(guard.recordStall(at(21)), Progress::abort("no render progress for 20 s"));  // no self-reset
}

TEST(RenderProgressGuard, ProgressRestartsTheTimingFromTheNextStall) {
    RenderProgressGuard guard(20, at(1000));
    EXPECT_EQ(guard.recordStall(at(0)), Progress::keepGoing());
    EXPECT_EQ(guard.recordStall(at(15)), Progress::keepGoing());
    // Progress carries no time of its own. The next stall, at 19, opens the new run, which
    // therefore reaches 20 s at 39.
    guard.recordProgress();
    EXPECT_EQ(guard.recordStall(at(19)), Progress::keepGoing());
    EXPECT_EQ(guard.recordStall(at(38.9)), Progress::keepGoing());
    EXPECT_EQ(guard.recordStall(at(39)).reason, "no render progress for 20 s");
}

TEST(RenderProgressGuard, DeadlineAbortsAShortStallAndStallTextWinsWhenBothHold) {
    RenderProgressGuard guard(20, at(10));
    EXPECT_FALSE(guard.deadlineBreached(at(9.999)));
    EXPECT_TRUE(guard.deadlineBreached(at(10)));
    EXPECT_EQ(guard.recordStall(at(9)), Progress::keepGoing());
    // The run is just 1 s old, but the deadline of 10 has come. At 29 the run is 20 s old as well,
    // and the stall text takes precedence.
    EXPECT_EQ(guard.recordStall(at(10)), Progress::abort("wall-clock limit reached while stalled"));
    EXPECT_EQ(guard.recordStall(at(29)), Progress::abort("no render progress for 20 s"));
}

TEST(RenderProgressGuard, LimitHasAFloorAndTheTextTruncatesIt) {
    for (const double limit : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        RenderProgressGuard guard(limit, at(1000));
        EXPECT_EQ(guard.maxStallSeconds(), 0.001) << limit;
        EXPECT_EQ(guard.recordStall(at(0)), Progress::keepGoing());
        // The first stall opens a run of length zero, so even the floor of 0.001 s lets it pass.
        // The text cuts the limit to whole seconds, hence 0 here and 2 for a limit of 2.9.
        EXPECT_EQ(guard.recordStall(at(0.002)), Progress::abort("no render progress for 0 s"));
    }
    RenderProgressGuard fractional(2.9, at(1000));
    fractional.recordStall(at(0));
    EXPECT_EQ(fractional.recordStall(at(3)), Progress::abort("no render progress for 2 s"));
}

TEST(RenderGuardVerdicts, CompareByCaseAndReason) {
    EXPECT_NE(Progress::abort("a"), Progress::abort("b"));
    EXPECT_NE(Progress::abort(""), Progress::keepGoing());
    // A reason has no weight in a keepGoing verdict, so differing texts still compare equal.
    EXPECT_EQ((Silence{Silence::Kind::keepGoing, "ignored"}), Silence::keepGoing());
    EXPECT_TRUE(Silence::abort("x").isAbort());
}

TEST(RenderSilenceGuard, AbortsWhenUnansweredNoteOnsReachTheBudget) {
    RenderSilenceGuard guard(renderAudibleFloor, renderDeadNoteBudget);
    // Note-ons are judged one block after their delivery, to give them time to sound. After five
    // silent blocks 40 are unanswered and 10 pending; the sixth makes it 50 unanswered with 60
    // delivered.
    for (int block = 1; block <= 5; ++block) EXPECT_EQ(guard.observe(10, 0), Silence::keepGoing()) << block;
    EXPECT_EQ(guard.observe(10, 0),
              Silence::abort("50 consecutive note-ons produced no audible output (60 notes delivered)"));
    EXPECT_EQ(guard.notesDelivered(), 60);
}

TEST(RenderSilenceGuard, AudibleBlockForgivesEverythingAndTheFloorItselfIsSilent) {
    RenderSilenceGuard guard(0.001f, 10);
    EXPECT_EQ(guard.observe(6, 0.001f), Silence::keepGoing());   // pending 6
    EXPECT_EQ(guard.observe(3, 0.0011f), Silence::keepGoing());  // audible: clears both counts
    EXPECT_EQ(guard.observe(9, 0.0f), Silence::keepGoing());     // pending 9, none unanswered yet
    EXPECT_EQ(guard.observe(0, std::numeric_limits<float>::quiet_NaN()), Silence::keepGoing());  // 9 unanswered
    EXPECT_EQ(guard.observe(0, 0.0f), Silence::keepGoing()) << "silent blocks without note-ons must not move the guard";
    // One more note-on, judged a block late.
    EXPECT_EQ(guard.observe(1, 0.0f), Silence::keepGoing());
    // The late note-on brings the 9 unanswered to 10. The total of 19 is 6 + 3 + 9 + 1, because an
    // audible block clears the pending and unanswered counts but not the delivered one.
    EXPECT_EQ(guard.observe(0, 0.0f),
              Silence::abort("10 consecutive note-ons produced no audible output (19 notes delivered)"));
}

TEST(RenderSilenceGuard, NegativeCountsAddNothingAndBudgetZeroActsAsOne) {
    RenderSilenceGuard guard(renderAudibleFloor, 0);
    EXPECT_EQ(guard.noteBudget(), 1);
    EXPECT_EQ(guard.observe(-5, 0), Silence::keepGoing());
    // With nothing pending, a silent block must not abort even at the smallest budget.
    EXPECT_EQ(guard.observe(0, 0), Silence::keepGoing());
    EXPECT_EQ(guard.notesDelivered(), 0);
    EXPECT_EQ(guard.observe(1, 0), Silence::keepGoing());
    EXPECT_EQ(guard.observe(0, 0),
              Silence::abort("1 consecutive note-ons produced no audible output (1 notes delivered)"));
}

}  // namespace
}  // namespace quillora
