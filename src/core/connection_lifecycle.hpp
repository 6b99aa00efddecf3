// The life cycle of a backend's one connection to its audio server, as pure decisions: the backend
// tells what happened (with the time on the steady clock) and gets back what to do now and when to
// try next. It never touches the server, a timer or the clock itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/audio_output.hpp"
#include "core/clock.hpp"

namespace quillora {

/// The first and the longest pause between two reconnection attempts; the pause doubles in between.
inline constexpr std::chrono::milliseconds connectionRetryFirstDelay{50};
inline constexpr std::chrono::milliseconds connectionRetryMaxDelay{2000};

/// idle: no connection and none being made. connecting: a control thread's attempt is under way and
/// it waits for it. ready: connected. reconnecting: attempts in the background (a connection was lost,
/// or a listener asked to be told once the server is there) until one succeeds.
enum class ConnectionPhase { idle, connecting, ready, reconnecting };

/// What a control thread that needs the connection now does.
enum class ConnectionRequest {
    useReady,        // connected: use it
    connectNow,      // nothing there: make an attempt now and wait for it
    waitForAttempt,  // another thread's attempt is under way: wait for it
    failAtOnce,      // a lost connection is being re-established in the background: fail
};

/// What the backend does after an event, in this order: make an attempt, say the loss (its
/// standard-error line and `serverLost` to the observers), say the return (the "restored" line; only
/// after a loss was said), tell the observers `serverBack`, arm the retry timer.
struct ConnectionVerdict {
    bool connectNow = false;
    bool announceLoss = false;
    bool announceRestored = false;
    bool tellBack = false;
    /// (Re)arm the retry timer to fire then; absent: leave it as it is.
    std::optional<TimePoint> retryAt;
};

/// Threads: none of its own; the backend calls it under the lock that guards its connection.
class ConnectionLifecycle {
public:
    ConnectionPhase phase() const noexcept { return phase_; }
    bool ready() const noexcept { return phase_ == ConnectionPhase::ready; }

    /// A control thread needs the connection now; from idle this starts the direct attempt (connecting).
    ConnectionRequest request() noexcept;
    /// The direct attempt could not be started or was not answered in time: back to idle.
    void directAttemptFailed() noexcept;
    /// Someone wants to hear when the server is there: from idle, attempts in the background begin
    /// (nothing was lost, so nothing is said but `serverBack` once connected). Otherwise nothing.
    ConnectionVerdict keepConnecting(TimePoint now) noexcept;
    /// The attempt under way connected.
    ConnectionVerdict connected() noexcept;
    /// The connection, or the attempt under way, failed or ended. A direct attempt goes back to idle
    /// (its waiting caller reports it); an established connection is lost (said once) and attempts
    /// begin; a failed background attempt waits for the next.
    ConnectionVerdict lost(TimePoint now) noexcept;
    /// The retry timer fired: an attempt now, unless none is due (an early timer is armed again).
    ConnectionVerdict retryDue(TimePoint now) noexcept;
    /// A background attempt could not even be started: the next one after the pause.
    ConnectionVerdict attemptNotStarted(TimePoint now) noexcept;

    /// When the next background attempt is due, if one is waiting.
    std::optional<TimePoint> retryAt() const noexcept { return retryAt_; }

private:
    ConnectionVerdict scheduleRetry(TimePoint now) noexcept;

    ConnectionPhase phase_ = ConnectionPhase::idle;
    bool attempting_ = false;
    bool lossAnnounced_ = false;
    std::chrono::milliseconds nextDelay_ = connectionRetryFirstDelay;
    std::optional<TimePoint> retryAt_;
};

/// Carries `verdict` out in its order through the backend's own means: `say(line)` queues a
/// standard-error line, `tell(change)` tells the observers, `arm(when)` arms the retry timer.
/// `lossReason()` (the server library's text of the last error) is asked for only when the loss is said.
template <class LossReason, class Say, class Tell, class Arm>
void carryOutVerdict(const ConnectionVerdict& verdict, LossReason lossReason, Say say, Tell tell, Arm arm) {
    if (verdict.announceLoss) {
        say(std::string("audio server connection lost (") + lossReason() + "); reconnecting\n");
        tell(AudioSystemChange::serverLost);
    }
    if (verdict.announceRestored) say(std::string("audio server connection restored\n"));
    if (verdict.tellBack) tell(AudioSystemChange::serverBack);
    if (verdict.retryAt) arm(*verdict.retryAt);
}

}  // namespace quillora
