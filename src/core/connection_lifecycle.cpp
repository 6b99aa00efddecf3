/*
 * Turns each connection event into a phase change and a verdict for the caller to carry out. A
 * direct attempt goes from idle through connecting to ready, or back to idle when it fails.
 * Background attempts stay in reconnecting, where either retryAt_ holds the end of the pause or
 * attempting_ marks an attempt under way, until connected() ends the cycle.
 */
#include "core/connection_lifecycle.hpp"

#include <algorithm>

namespace quillora {

ConnectionRequest ConnectionLifecycle::request() noexcept {
    switch (phase_) {
        case ConnectionPhase::ready:
            return ConnectionRequest::useReady;
        case ConnectionPhase::reconnecting:
            return ConnectionRequest::failAtOnce;
        case ConnectionPhase::connecting:
            return ConnectionRequest::waitForAttempt;
        case ConnectionPhase::idle:
            break;
    }
    phase_ = ConnectionPhase::connecting;
    attempting_ = true;
    return ConnectionRequest::connectNow;
}

void ConnectionLifecycle::directAttemptFailed() noexcept {
    // A failure reported after the phase has already moved on, for example a time-out just after
    // connected(), must not undo it.
    if (phase_ != ConnectionPhase::connecting) return;
    phase_ = ConnectionPhase::idle;
    attempting_ = false;
}

ConnectionVerdict ConnectionLifecycle::keepConnecting(TimePoint now) noexcept {
    if (phase_ != ConnectionPhase::idle) return {};
    phase_ = ConnectionPhase::reconnecting;
    lossAnnounced_ = false;  // there was no connection to lose
    nextDelay_ = connectionRetryFirstDelay;
    return scheduleRetry(now);
}

ConnectionVerdict ConnectionLifecycle::connected() noexcept {
    const ConnectionPhase was = phase_;
    phase_ = ConnectionPhase::ready;
    attempting_ = false;
    nextDelay_ = connectionRetryFirstDelay;
    retryAt_.reset();
    ConnectionVerdict verdict;
    if (was == ConnectionPhase::reconnecting) {
        verdict.announceRestored = lossAnnounced_;
        verdict.tellBack = true;
        lossAnnounced_ = false;
    }
    return verdict;
}

ConnectionVerdict ConnectionLifecycle::lost(TimePoint now) noexcept {
    // Left set, this would make retryDue turn down the timer armed below.
    attempting_ = false;
    switch (phase_) {
        case ConnectionPhase::idle:
            return {};
        case ConnectionPhase::connecting:
            phase_ = ConnectionPhase::idle;
            return {};
        case ConnectionPhase::ready: {
            phase_ = ConnectionPhase::reconnecting;
            lossAnnounced_ = true;
            nextDelay_ = connectionRetryFirstDelay;
            ConnectionVerdict verdict = scheduleRetry(now);
            verdict.announceLoss = true;
            return verdict;
        }
        case ConnectionPhase::reconnecting:
            break;
    }
    return scheduleRetry(now);
}

ConnectionVerdict ConnectionLifecycle::retryDue(TimePoint now) noexcept {
    // Starting an attempt empties retryAt_, so a second timer firing cannot start another beside
    // it.
    if (phase_ != ConnectionPhase::reconnecting || attempting_ || !retryAt_) return {};
    ConnectionVerdict verdict;
    if (now < *retryAt_) {
        // The due time goes back unchanged, so an early timer does not lengthen the pause.
        verdict.retryAt = retryAt_;
        return verdict;
    }
    retryAt_.reset();
    attempting_ = true;
    verdict.connectNow = true;
    return verdict;
}

ConnectionVerdict ConnectionLifecycle::attemptNotStarted(TimePoint now) noexcept {
    attempting_ = false;
    if (phase_ != ConnectionPhase::reconnecting) return {};
    return scheduleRetry(now);
}

ConnectionVerdict ConnectionLifecycle::scheduleRetry(TimePoint now) noexcept {
    // The pause is used before it is doubled: successive failures wait 50, 100, 200, 400, 800 and
    // 1600 ms, then 2000 ms each, since 3200 is capped.
    retryAt_ = now + nextDelay_;
    nextDelay_ = std::min(nextDelay_ * 2, connectionRetryMaxDelay);
    ConnectionVerdict verdict;
    verdict.retryAt = retryAt_;
    return verdict;
}

}  // namespace quillora
