/*
 * Tests the state machine that decides when to connect to the audio server, when to retry and what
 * to announce, and the function that carries its verdicts out. Time is passed in as a value, so no
 * test sleeps or opens a connection. Most tests are tables of steps: each step feeds one event to
 * the lifecycle and checks the returned verdict and the phase after it. Steps in a table build on
 * each other, since they share one lifecycle. The last test feeds ready-made verdicts to
 * carryOutVerdict and records its callbacks in order.
 */
#include "core/connection_lifecycle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillora {
namespace {

using std::chrono::milliseconds;

// An hour past the clock's epoch, so that at(0) differs from a default-constructed TimePoint.
const TimePoint t0 = TimePoint{} + std::chrono::hours(1);

TimePoint at(int ms) {
    return t0 + milliseconds(ms);
}

enum class Event { keepConnecting, connected, lost, retryDue, attemptNotStarted };

// Indexed by the value of Event, so the names must stay in the order of the enumerators.
const char* const eventNames[] = {"keepConnecting", "connected", "lost", "retryDue", "attemptNotStarted"};

// The expected verdicts are filled by position: connectNow, announceLoss, announceRestored,
// tellBack, retryAt. A change to the order of those fields would silently change what these
// constants mean.
const ConnectionVerdict nothing{};
const ConnectionVerdict attempt{true, false, false, false, std::nullopt};
ConnectionVerdict retryAt(int ms) {
    return {false, false, false, false, at(ms)};
}
ConnectionVerdict lossThenRetryAt(int ms) {
    return {false, true, false, false, at(ms)};
}
// The return when no loss was announced before: observers are told, but no restored line is said.
// After an announced loss, restoredAndBack expects both.
const ConnectionVerdict back{false, false, false, true, std::nullopt};
const ConnectionVerdict restoredAndBack{false, false, true, true, std::nullopt};

/// One event, the verdict expected of it and the phase after it.
struct Step {
    Event event;
    int atMs;
    ConnectionPhase phase;
    ConnectionVerdict expected;
};

// Maps an event to the call it stands for. The time is not used for connected, which takes none,
// so atMs in such a step only serves the failure message.
ConnectionVerdict run(ConnectionLifecycle& lifecycle, Event event, TimePoint now) {
    switch (event) {
        case Event::keepConnecting:
            return lifecycle.keepConnecting(now);
        case Event::connected:
            return lifecycle.connected();
        case Event::lost:
            return lifecycle.lost(now);
        case Event::retryDue:
            return lifecycle.retryDue(now);
        case Event::attemptNotStarted:
            return lifecycle.attemptNotStarted(now);
    }
    return {};
}

/// Runs `steps` on `lifecycle` and checks each verdict and phase.
void expectSteps(ConnectionLifecycle& lifecycle, const std::vector<Step>& steps) {
    // The checks are EXPECTs, so a mismatch does not stop the table, and later steps may then fail
    // as a consequence: the first step reported is the one to look at. A message reads like "step
    // 1 (retryDue at 1050 ms)".
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const ConnectionVerdict verdict = run(lifecycle, step.event, at(step.atMs));
        const ConnectionVerdict& expected = step.expected;
        const std::string where = "step " + std::to_string(i) + " (" + eventNames[static_cast<int>(step.event)] +
                                  " at " + std::to_string(step.atMs) + " ms)";
        EXPECT_EQ(verdict.connectNow, expected.connectNow) << where;
        EXPECT_EQ(verdict.announceLoss, expected.announceLoss) << where;
        EXPECT_EQ(verdict.announceRestored, expected.announceRestored) << where;
        EXPECT_EQ(verdict.tellBack, expected.tellBack) << where;
        EXPECT_EQ(verdict.retryAt.has_value(), expected.retryAt.has_value()) << where;
        // Both must hold a time before they are dereferenced; a mismatch in presence was reported
        // just above. Comparing distances from t0 makes a failure print plain numbers.
        if (verdict.retryAt && expected.retryAt) {
            EXPECT_EQ((*verdict.retryAt - t0).count(), (*expected.retryAt - t0).count()) << where;
        }
        EXPECT_EQ(lifecycle.phase(), step.phase) << where;
    }
}

/// A lifecycle connected by a control thread's direct attempt.
ConnectionLifecycle connectedDirectly() {
    // The request has to come first: it moves the lifecycle from idle to connecting, the phase in
    // which a direct attempt can succeed.
    ConnectionLifecycle lifecycle;
    EXPECT_EQ(lifecycle.request(), ConnectionRequest::connectNow);
    lifecycle.connected();
    return lifecycle;
}

constexpr auto idle = ConnectionPhase::idle;
constexpr auto connecting = ConnectionPhase::connecting;
constexpr auto ready = ConnectionPhase::ready;
constexpr auto reconnecting = ConnectionPhase::reconnecting;

TEST(ConnectionLifecycle, AControlThreadConnectsFromIdleWaitsForAnAttemptUnderWayAndFailsAtOnceWhileReconnecting) {
    ConnectionLifecycle lifecycle;
    EXPECT_EQ(lifecycle.phase(), idle);
    EXPECT_EQ(lifecycle.request(), ConnectionRequest::connectNow);
    EXPECT_EQ(lifecycle.phase(), connecting);
    // Only one attempt runs at a time: the second caller is told to wait for the one under way
    // instead of starting its own.
    EXPECT_EQ(lifecycle.request(), ConnectionRequest::waitForAttempt);  // a second control thread
    // A direct attempt that fails is the waiting caller's failure: nothing said, no retry.
    expectSteps(lifecycle, {{Event::lost, 0, idle, nothing}});
    EXPECT_FALSE(lifecycle.retryAt());
    // One that times out goes back to idle as well, and the next request tries again.
    EXPECT_EQ(lifecycle.request(), ConnectionRequest::connectNow);
    lifecycle.directAttemptFailed();
    EXPECT_EQ(lifecycle.phase(), idle);
    EXPECT_EQ(lifecycle.request(), ConnectionRequest::connectNow);
    expectSteps(lifecycle, {{Event::connected, 10, ready, nothing}});  // a first connection is no return
    EXPECT_EQ(lifecycle.request(), ConnectionRequest::useReady);
    lifecycle.directAttemptFailed();  // only an attempt under way can fail
    EXPECT_EQ(lifecycle.phase(), ready);
    // Once ready, a loss is announced and the first retry falls 50 ms later: 20 + 50 = 70.
    expectSteps(lifecycle, {{Event::lost, 20, reconnecting, lossThenRetryAt(70)}});
    EXPECT_EQ(lifecycle.request(), ConnectionRequest::failAtOnce);
    EXPECT_EQ(lifecycle.phase(), reconnecting);
}

TEST(ConnectionLifecycle, ALossIsSaidOnceAndTheBackOffDoublesFrom50MsTo2s) {
    ConnectionLifecycle lifecycle = connectedDirectly();
    // Each pause counts from the moment of the failure, not from the start of the attempt: the
    // loss at 1060 gives 1060 + 100 = 1160, and the one at 1370 gives 1370 + 400 = 1770. After the
    // 1600 ms pause doubling would give 3200, but the limit holds it at 2000, so 4170 leads to
    // 6170 and 6170 to 8170. The loss is announced only in the first step, as the later failures
    // belong to the same outage.
    expectSteps(lifecycle, {
                               {Event::lost, 1000, reconnecting, lossThenRetryAt(1050)},
                               // Attempts that fail, by the server's answer or before one could start.
                               {Event::retryDue, 1050, reconnecting, attempt},
                               {Event::lost, 1060, reconnecting, retryAt(1160)},
                               {Event::retryDue, 1160, reconnecting, attempt},
                               {Event::attemptNotStarted, 1160, reconnecting, retryAt(1360)},
                               {Event::retryDue, 1361, reconnecting, attempt},
                               {Event::lost, 1370, reconnecting, retryAt(1770)},
                               {Event::retryDue, 1770, reconnecting, attempt},
                               {Event::lost, 1770, reconnecting, retryAt(2570)},
                               {Event::retryDue, 2570, reconnecting, attempt},
                               {Event::lost, 2570, reconnecting, retryAt(4170)},
                               {Event::retryDue, 4170, reconnecting, attempt},
                               {Event::lost, 4170, reconnecting, retryAt(6170)},
                               {Event::retryDue, 6170, reconnecting, attempt},
                               {Event::lost, 6170, reconnecting, retryAt(8170)},
                               {Event::retryDue, 8170, reconnecting, attempt},
                               // Back: said once, and the observers hear it.
                               {Event::connected, 8180, ready, restoredAndBack},
                               // The next loss starts the pauses afresh.
                               {Event::lost, 9000, reconnecting, lossThenRetryAt(9050)},
                               {Event::retryDue, 9050, reconnecting, attempt},
                               {Event::lost, 9055, reconnecting, retryAt(9155)},
                           });
}

TEST(ConnectionLifecycle, KeepConnectingFromIdleSaysNothingButTheReturnAndActsOnlyFromIdle) {
    struct Case {
        const char* what;
        bool afterFailedDirectAttempt;
        std::vector<Step> steps;
    };
    // With no connection before, there is no loss to announce, yet the pauses grow as usual: 0 +
    // 50 = 50, then 50 + 100 = 150. A call while reconnecting or ready returns an empty verdict
    // and leaves the phase alone. In the second case the timer fires 10 ms late, and the next
    // pause counts from the failure at 70, giving 170.
    const std::vector<Case> cases = {
        {"from idle: attempts from 50 ms, serverBack without a restored line",
         false,
         {{Event::keepConnecting, 0, reconnecting, retryAt(50)},
          {Event::keepConnecting, 10, reconnecting, nothing},  // already on it: the timer stays
          {Event::retryDue, 50, reconnecting, attempt},
          {Event::attemptNotStarted, 50, reconnecting, retryAt(150)},
          {Event::retryDue, 150, reconnecting, attempt},
          {Event::connected, 160, ready, back},
          {Event::keepConnecting, 170, ready, nothing}}},
        {"after a direct attempt failed",
         true,
         {{Event::keepConnecting, 0, reconnecting, retryAt(50)},
          {Event::retryDue, 60, reconnecting, attempt},
          {Event::lost, 70, reconnecting, retryAt(170)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionLifecycle lifecycle;
        // A failed direct attempt ends in idle again. It must leave no trace in the back-off, so
        // the steps still expect a first pause of 50 ms.
        if (c.afterFailedDirectAttempt) {
            lifecycle.request();
            lifecycle.lost(t0);
        }
        expectSteps(lifecycle, c.steps);
    }
}

TEST(ConnectionLifecycle, ARetryTimerThatFiresEarlyOrForNothingStartsNoAttempt) {
    ConnectionLifecycle lifecycle = connectedDirectly();
    // Firing at 49 repeats the time already set, 50, rather than adding a new pause, so an early
    // timer neither shortens nor lengthens the wait. A firing during an attempt or after the
    // return yields an empty verdict, which arms nothing.
    expectSteps(lifecycle, {
                               {Event::lost, 0, reconnecting, lossThenRetryAt(50)},
                               // Early: armed again for the same moment, no attempt.
                               {Event::retryDue, 49, reconnecting, retryAt(50)},
                               {Event::retryDue, 50, reconnecting, attempt},
                               // The attempt is under way: a second firing starts no second one.
                               {Event::retryDue, 60, reconnecting, nothing},
                               {Event::connected, 70, ready, restoredAndBack},
                               // A stale timer after the return does nothing.
                               {Event::retryDue, 80, ready, nothing},
                           });
    // The return also clears the stored retry time, so nothing is left to arm a timer from.
    EXPECT_FALSE(lifecycle.retryAt());
    // Nor does one while idle or while a control thread connects.
    ConnectionLifecycle fresh;
    expectSteps(fresh, {{Event::retryDue, 0, idle, nothing}, {Event::attemptNotStarted, 0, idle, nothing}});
    // Moves the lifecycle to connecting, where the attempt belongs to the control thread and a
    // timer must not start another beside it.
    fresh.request();
    expectSteps(fresh, {{Event::retryDue, 0, connecting, nothing}});
}

TEST(ConnectionLifecycle, AVerdictIsCarriedOutInItsOrderWithTheFixedLines) {
    struct Case {
        const char* what;
        ConnectionVerdict verdict;
        std::vector<std::string> done;
    };
    // The expected lists fix the order as well as the content: the line is said first, then
    // observers are told, then the timer is armed. An empty verdict must call none of the
    // callbacks.
    const std::vector<Case> cases = {
        {"a loss",
         {false, true, false, false, at(50)},
         {"say audio server connection lost (Connection refused); reconnecting\n", "tell serverLost", "arm 50"}},
        {"a return after a loss",
         {false, false, true, true, std::nullopt},
         {"say audio server connection restored\n", "tell serverBack"}},
        {"a first connection in the background", {false, false, false, true, std::nullopt}, {"tell serverBack"}},
        {"a retry", {false, false, false, false, at(2050)}, {"arm 2050"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        // All the callbacks append to this one list, which is what makes their relative order
        // visible to the comparison.
        std::vector<std::string> done;
        int reasonsAsked = 0;
        carryOutVerdict(
            c.verdict,
            [&] {
                // Counts the calls, because the reason is to be fetched just for a loss: once when
                // announceLoss is set and not at all otherwise.
                ++reasonsAsked;
                return "Connection refused";
            },
            [&](std::string line) { done.push_back("say " + line); },
            [&](AudioSystemChange change) {
                done.push_back(change == AudioSystemChange::serverLost   ? "tell serverLost"
                               : change == AudioSystemChange::serverBack ? "tell serverBack"
                                                                         : "tell other");
            },
            [&](TimePoint when) {
                // Turns the time back into milliseconds after t0, so a verdict for at(2050) is
                // recorded as "arm 2050".
                done.push_back("arm " + std::to_string(std::chrono::duration_cast<milliseconds>(when - t0).count()));
            });
        EXPECT_EQ(done, c.done) << c.what;
        EXPECT_EQ(reasonsAsked, c.verdict.announceLoss ? 1 : 0) << c.what;
    }
}

}  // namespace
}  // namespace quillora
