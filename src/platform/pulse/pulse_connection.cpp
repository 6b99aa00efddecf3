/*
 * Runs one PulseAudio context on a threaded main loop and turns libpulse's callbacks into blocking
 * calls for control threads and notices for observers. Control threads take the loop's lock, get a
 * context from readyContext, start a request and sleep in waitUntil until a callback signals.
 * State changes arrive in onContextState on the loop thread, which feeds lifecycle_ and lets
 * carryOut act on the verdict: report, notify or arm the retry timer. context_, lastError_ and
 * subscription_ are shared between these threads and guarded by the loop's lock, which the loop
 * holds while it runs callbacks.
 */
#include "platform/pulse/pulse_connection.hpp"

#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/errors.hpp"

namespace quillora {
namespace {

// Guards only the pointer below, so that two threads calling instance() at once get the same
// object. The object's own state is guarded by its main loop's lock.
std::mutex instanceLock;
PulseConnection* connectionInstance = nullptr;

// PA_USEC_PER_MSEC is 1000, so the default time-out of 5000 ms becomes 5,000,000 µs. The result is
// unsigned: a negative duration would wrap to a huge one, so callers must pass zero or more.
pa_usec_t microseconds(std::chrono::milliseconds duration) {
    return static_cast<pa_usec_t>(duration.count()) * PA_USEC_PER_MSEC;
}

/// A main-loop time-event deadline `delay` from now. The loop keeps its time events on its monotonic
/// clock once created; a wall-clock deadline is read against the wall clock only at creation.
void deadlineAfter(timeval* when, pa_usec_t delay) {
    pa_gettimeofday(when);
    pa_timeval_add(when, delay);
}

}  // namespace

// pa_threaded_mainloop_lock must not be called on the loop's own thread. The choice is made once
// and kept in locked_, so the destructor releases exactly what was taken here.
PulseLock::PulseLock(pa_threaded_mainloop* mainloop)
    : mainloop_(mainloop), locked_(!pa_threaded_mainloop_in_thread(mainloop)) {
    if (locked_) pa_threaded_mainloop_lock(mainloop_);
}

PulseLock::~PulseLock() {
    if (locked_) pa_threaded_mainloop_unlock(mainloop_);
}

PulseConnection& PulseConnection::instance() {
    std::lock_guard guard(instanceLock);
    if (connectionInstance == nullptr) connectionInstance = new PulseConnection();
    return *connectionInstance;
}

void PulseConnection::shutdown() {
    std::lock_guard guard(instanceLock);
    delete connectionInstance;
    connectionInstance = nullptr;
}

PulseConnection::PulseConnection() {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) return;
    // Control work only (devices, changes, reconnection): the playback streams run on loops of their
    // own, so this one keeps the normal scheduling.
    pa_threaded_mainloop_set_name(mainloop_, "pulse-control");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        // Nothing can work without the loop; every call then fails as a connection failure.
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

PulseConnection::~PulseConnection() {
    if (mainloop_ != nullptr) {
        {
            PulseLock lock(mainloop_);
            if (reconnectEvent_ != nullptr) {
                pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
                api->time_free(reconnectEvent_);
                reconnectEvent_ = nullptr;
            }
            dropContext();
            observers_.clear();
        }
        // The lock is released before this line because stopping joins the loop thread, which
        // needs the lock to finish its current round; stopping with it held would deadlock.
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
    }
}

pa_context* PulseConnection::newContext() {
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "quillora-piano-host");
    if (context == nullptr) return nullptr;
    // Set before connecting so that no state is missed. A change reported from within
    // pa_context_connect finds context_ not yet pointing at this context and is ignored by
    // onContextState; the caller learns of a failed start from the null result instead.
    pa_context_set_state_callback(
        context, [](pa_context* c, void* self) { static_cast<PulseConnection*>(self)->onContextState(c); }, this);
    // A null server follows PULSE_SERVER and the client configuration, as every PulseAudio client does.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Read before the unref below, which may free the context holding the number.
        lastError_ = pa_context_errno(context);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_unref(context);
        return nullptr;
    }
    return context;
}

void PulseConnection::dropContext() {
    // Leaving "pending" also ends a wait in waitForSubscription, which does not count "none" as a
    // refusal.
    subscription_ = Subscription::none;
    if (context_ == nullptr) return;
    // The callbacks go first: disconnecting a live context moves it to TERMINATED, which would
    // otherwise re-enter onContextState and be handled as a lost connection.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

pa_context* PulseConnection::readyContext(const char* label) {
    if (mainloop_ == nullptr) throw PianoHostError::audio(label, PA_ERR_INTERNAL);
    switch (lifecycle_.request()) {
        case ConnectionRequest::useReady:
            return context_;
        case ConnectionRequest::failAtOnce:
            throw PianoHostError::audio(label, lastError_ != 0 ? lastError_ : PA_ERR_CONNECTIONTERMINATED);
        case ConnectionRequest::connectNow:
            context_ = newContext();
            if (context_ == nullptr) {
                // Takes the life cycle out of its connecting phase; otherwise the next caller
                // would wait for an attempt that never started.
                lifecycle_.directAttemptFailed();
                throw PianoHostError::audio(label, lastError_ != 0 ? lastError_ : PA_ERR_INTERNAL);
            }
            break;
        case ConnectionRequest::waitForAttempt:
            break;
    }
    // Another control thread may be connecting already: wait for that attempt either way.
    const bool settled = waitUntil([&] { return lifecycle_.phase() != ConnectionPhase::connecting; });
    // The wait released the lock, so the outcome is read from the life cycle. When the server
    // refuses, for example, onContextState stores the error, drops the context and signals: the
    // attempt is settled but not ready, and the last line throws that stored error.
    if (lifecycle_.ready()) return context_;
    if (!settled) {
        // The attempt is still open after the full time-out. Dropping its context keeps a late
        // READY from reaching a life cycle that has already recorded the failure.
        lastError_ = PA_ERR_TIMEOUT;
        dropContext();
        lifecycle_.directAttemptFailed();
    }
    throw PianoHostError::audio(label, lastError_ != 0 ? lastError_ : PA_ERR_CONNECTIONREFUSED);
}

pa_context* PulseConnection::contextIfReady() const {
    return lifecycle_.ready() ? context_ : nullptr;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return waitOnMainloop(mainloop_, context_, done, timeout);
}

bool waitOnMainloop(pa_threaded_mainloop* mainloop, pa_context* clock, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout) {
    // Lives on this stack frame and is handed to the loop by address, so the time event must be
    // freed before the function returns.
    struct Timer {
        pa_threaded_mainloop* mainloop;
        bool fired = false;
    } timer{mainloop};
    const pa_time_event_cb_t fire = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* t = static_cast<Timer*>(data);
        t->fired = true;
        pa_threaded_mainloop_signal(t->mainloop, 0);
    };
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    pa_time_event* event = nullptr;
    if (clock != nullptr) {
        // The deadline on the monotonic clock from the start (the event belongs to the loop, so it
        // outlives the context should that go during the wait).
        event = pa_context_rttime_new(clock, pa_rtclock_now() + microseconds(timeout), fire, &timer);
    } else {
        timeval when{};
        deadlineAfter(&when, microseconds(timeout));
        event = api->time_new(api, &when, fire, &timer);
    }
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(mainloop);
    // The wait has taken the lock back, so the callback cannot be running here, and once the event
    // is freed it cannot touch the dead timer.
    if (event != nullptr) api->time_free(event);
    // Asked again rather than derived from timer.fired: a condition that came true just as the
    // time ran out still counts as success.
    return done();
}

void PulseConnection::await(pa_context* context, pa_operation* operation, const char* startLabel,
                            const char* waitLabel) {
    // A null operation means the request was never sent, so the reason is in the context itself.
    if (operation == nullptr) throw PianoHostError::audio(startLabel, pa_context_errno(context));
    if (!waitFor(operation)) {
        // No ready context means the connection went during the wait, and its stored error says
        // more than a time-out would.
        throw PianoHostError::audio(waitLabel, contextIfReady() != nullptr ? PA_ERR_TIMEOUT : lastError());
    }
}

bool PulseConnection::waitFor(pa_operation* operation, std::chrono::milliseconds timeout) {
    if (operation == nullptr) return false;
    const bool finished = waitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    // Cancelling guarantees that the operation's callback will not run later. Callers pass the
    // address of a local request structure as callback data, which is gone once they return or
    // throw.
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}

void PulseConnection::signal() {
    // The 0 means that the loop does not pause until a waiter has seen the signal. Every waiter
    // wakes, so each must test its own condition again, as waitOnMainloop does.
    pa_threaded_mainloop_signal(mainloop_, 0);
}

uint64_t PulseConnection::addObserver(std::function<void(AudioSystemChange)> observer, bool early) {
    if (mainloop_ == nullptr) return 0;
    PulseLock lock(mainloop_);
    return observers_.add(std::move(observer), early);
}

void PulseConnection::removeObserver(uint64_t token) {
    if (mainloop_ == nullptr) return;
    PulseLock lock(mainloop_);
    observers_.remove(token);
}

void PulseConnection::notify(AudioSystemChange change, bool earlyToo) {
    observers_.notify(change, earlyToo);
}

void PulseConnection::keepConnecting() {
    carryOut(lifecycle_.keepConnecting(std::chrono::steady_clock::now()));
}

bool PulseConnection::followChanges() {
    PulseLock lock(mainloop_);
    try {
        readyContext("Enumerating audio devices");
    } catch (const PianoHostError&) {
        // Hands the failed direct attempt over to background retries; without this, nothing would
        // try again until the next request.
        keepConnecting();
        return true;  // heard once connected
    }
    // Device and default changes are heard only once the server accepted the subscription; a
    // refusal is said on standard error and the listener then hears the server's loss and return only.
    return waitForSubscription();
}

// The error text is looked up from lastError_ when a line needs it, so callers must set lastError_
// before calling this. Lines go to the reporting thread, which keeps writing to standard error off
// the main loop.
void PulseConnection::carryOut(const ConnectionVerdict& verdict) {
    carryOutVerdict(
        verdict, [this] { return pa_strerror(lastError_); }, [this](std::string line) { reportLine(std::move(line)); },
        [this](AudioSystemChange change) { notify(change); }, [this](TimePoint at) { armReconnect(at); });
}

void PulseConnection::onContextState(pa_context* context) {
    // Drops news about a context that is not, or not yet, the current one.
    if (context != context_) return;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            // The order matters: the stored error is cleared and the subscription requested before
            // the observers hear the verdict, and the waiters are woken last, when all of it is in
            // place.
            const ConnectionVerdict verdict = lifecycle_.connected();
            lastError_ = 0;
            onContextReady();
            carryOut(verdict);
            signal();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            // Taken before dropContext releases the context. An orderly termination can leave the
            // number at 0, which readyContext would take for "no error known", so a definite one
            // replaces it.
            lastError_ = pa_context_errno(context);
            if (lastError_ == 0) lastError_ = PA_ERR_CONNECTIONTERMINATED;
            dropContext();
            // A direct attempt goes back to idle, and its waiting caller reports it.
            carryOut(lifecycle_.lost(std::chrono::steady_clock::now()));
            signal();
            break;
        }
        default:
            break;
    }
}

void PulseConnection::onContextReady() {
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
            static_cast<PulseConnection*>(self)->onSubscription(type, index);
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    // The connection itself is the callback's data: an operation cut short by a lost connection
    // never calls back, and the next connection subscribes afresh.
    subscription_ = Subscription::pending;
    pa_operation* subscribed = pa_context_subscribe(
        context_, mask,
        [](pa_context*, int success, void* self) { static_cast<PulseConnection*>(self)->onSubscribed(success != 0); },
        this);
    if (subscribed != nullptr) {
        pa_operation_unref(subscribed);
    } else {
        // No operation means no callback will come; settling it here spares waitForSubscription
        // its full time-out.
        onSubscribed(false);
    }
    // Records the current default sink silently, as the baseline that later server events are
    // compared with.
    refreshDefaultSink(false);
}

void PulseConnection::onSubscribed(bool succeeded) {
    subscription_ = succeeded ? Subscription::subscribed : Subscription::failed;
    if (!succeeded) {
        int error = context_ != nullptr ? pa_context_errno(context_) : 0;
        if (error == 0) error = PA_ERR_UNKNOWN;
        reportLine(std::string("audio device changes are not followed: the server refused the subscription (") +
                   pa_strerror(error) + ")\n");
    }
    signal();
}

bool PulseConnection::waitForSubscription() {
    // Both ways out are needed: a lost connection never answers the subscription, so waiting for
    // the answer alone would last the full time-out.
    waitUntil([&] { return !lifecycle_.ready() || subscription_ != Subscription::pending; });
    // Only a refusal counts: a connection lost (or a server that did not answer) meanwhile subscribes
    // again once it is back.
    return subscription_ != Subscription::failed;
}

void PulseConnection::onSubscription(pa_subscription_event_type_t type, uint32_t) {
    // One value packs both parts: 0x20 is a removed sink, 0x10 a changed one, 0x17 a changed
    // server. A new sink is 0, so the parts are compared for equality, not tested as bits. Sink
    // changes, such as volume, are ignored.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK &&
        (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
        notify(AudioSystemChange::devices);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        refreshDefaultSink(true);
    }
}

void PulseConnection::refreshDefaultSink(bool notifyChange) {
    // The connection itself is the callback's data (nothing to free): an operation cut short by a
    // lost connection never calls back.
    static constexpr auto answer = [](const pa_server_info* info, PulseConnection* self, bool notify) {
        if (info == nullptr) return;
        const std::string name = info->default_sink_name != nullptr ? info->default_sink_name : "";
        // Server events also come for other settings. Only a different name counts: from "a" to
        // "b" notifies, from "b" to "b" does not.
        if (name == self->defaultSinkName_) return;
        self->defaultSinkName_ = name;
        if (notify) self->notify(AudioSystemChange::defaultOutput);
    };
    // libpulse takes a plain function pointer, so the callbacks cannot capture notifyChange, and
    // the data pointer is already used for the connection. Hence one callback for each value.
    pa_server_info_cb_t callback = nullptr;
    if (notifyChange) {
        callback = [](pa_context*, const pa_server_info* info, void* data) {
            answer(info, static_cast<PulseConnection*>(data), true);
        };
    } else {
        callback = [](pa_context*, const pa_server_info* info, void* data) {
            answer(info, static_cast<PulseConnection*>(data), false);
        };
    }
    pa_operation* operation = pa_context_get_server_info(context_, callback, this);
    if (operation != nullptr) pa_operation_unref(operation);
}

void PulseConnection::armReconnect(TimePoint at) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    // Rounded up: a timer that fires early is only armed again.
    const auto delay = std::chrono::ceil<std::chrono::microseconds>(at - std::chrono::steady_clock::now());
    timeval when{};
    // A moment already past gives a negative delay, which would wrap to a huge unsigned one; it
    // becomes 0 and fires at once.
    deadlineAfter(&when, static_cast<pa_usec_t>(std::max<int64_t>(delay.count(), 0)));
    // At most one retry timer exists: a pending one is moved to the new deadline.
    if (reconnectEvent_ != nullptr) {
        api->time_restart(reconnectEvent_, &when);
        return;
    }
    reconnectEvent_ = api->time_new(
        api, &when,
        [](pa_mainloop_api* a, pa_time_event* event, const timeval*, void* self) {
            auto* connection = static_cast<PulseConnection*>(self);
            a->time_free(event);
            // Cleared before the attempt, because a failed attempt may arm the timer again, and
            // armReconnect would otherwise restart the event just freed.
            connection->reconnectEvent_ = nullptr;
            connection->attemptReconnect();
        },
        this);
}

void PulseConnection::attemptReconnect() {
    const auto now = std::chrono::steady_clock::now();
    const ConnectionVerdict verdict = lifecycle_.retryDue(now);
    // No attempt is due now; the verdict may still ask for a later timer.
    if (!verdict.connectNow) {
        carryOut(verdict);
        return;
    }
    context_ = newContext();
    // Only a failure to start is handled here. An attempt that did start reports its end through
    // onContextState.
    if (context_ == nullptr) carryOut(lifecycle_.attemptNotStarted(now));
}

void PulseConnection::watchUnderruns(const std::atomic<uint64_t>* counter) {
    reporter_.watch(counter);
}

void PulseConnection::unwatchUnderruns(const std::atomic<uint64_t>* counter) {
    reporter_.unwatch(counter);
}

// A reporter has one fixed prefix, so refused writes need their own to be counted apart from
// underruns.
void PulseConnection::watchWriteFailures(const std::atomic<uint64_t>* counter) {
    writeFailureReporter_.watch(counter);
}

void PulseConnection::unwatchWriteFailures(const std::atomic<uint64_t>* counter) {
    writeFailureReporter_.unwatch(counter);
}

void PulseConnection::reportLine(std::string line) {
    reporter_.reportLine(std::move(line));
}

}  // namespace quillora
