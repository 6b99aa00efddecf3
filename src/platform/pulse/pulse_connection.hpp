// The process's one connection to the PulseAudio server: a threaded main loop and a context,
// created on first use and kept for the life of the process. When an established connection
// is lost it reconnects in the background with a bounded back-off and tells its observers.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/audio_change_observers.hpp"
#include "core/audio_output.hpp"
#include "core/connection_lifecycle.hpp"
#include "platform/files/diagnostic_reporter.hpp"

namespace quillora {

/// How long any wait on the server may take before it counts as failed.
inline constexpr std::chrono::milliseconds pulseOperationTimeout{5000};
/// The first and the longest pause between two reconnection attempts; the pause doubles in between.
inline constexpr std::chrono::milliseconds pulseReconnectFirstDelay = connectionRetryFirstDelay;
inline constexpr std::chrono::milliseconds pulseReconnectMaxDelay = connectionRetryMaxDelay;

/// A threaded main loop's lock. On the main-loop thread itself (inside a callback, where the lock
/// is already held) it does nothing.
class PulseLock {
public:
    explicit PulseLock(pa_threaded_mainloop* mainloop);
    ~PulseLock();
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
    bool locked_;
};

/// With `mainloop`'s lock held: waits until `done()` is true or `timeout` has passed; returns `done()`.
/// The loop's callbacks wake the waiter with `pa_threaded_mainloop_signal`. `clock`, a context on
/// that loop (or null), puts the bound on the monotonic clock from the start, so that a step of the
/// wall clock never stretches or cuts it. Not on the loop's thread.
bool waitOnMainloop(pa_threaded_mainloop* mainloop, pa_context* clock, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = pulseOperationTimeout);

class PulseConnection {
public:
    /// The process-wide connection object (the main loop runs from here on; the server is not yet
    /// contacted). Any thread but the main-loop thread.
    static PulseConnection& instance();
    /// Tears the process-wide connection down so that the next `instance()` starts afresh (for tests
    /// that point PULSE_SERVER at another server). No stream or listener may be alive. Any thread but
    /// the main-loop thread.
    static void shutdown();

    pa_threaded_mainloop* mainloop() const { return mainloop_; }

    /// With the lock held: the ready context. When no connection was ever made (or the last direct
    /// attempt failed) it connects now and waits (at most `pulseOperationTimeout`); while a lost
    /// connection is being re-established it fails at once. Failure raises
    /// `PianoHostError::audio(label, pa error number)`. Control threads only.
    pa_context* readyContext(const char* label);
    /// With the lock held: the context when it is ready, else null. Any thread holding the lock.
    pa_context* contextIfReady() const;
    /// With the lock held: the error number of the last connection failure (PA_ERR_*).
    int lastError() const { return lastError_; }

    /// With the lock held: waits until `done()` is true or `timeout` has passed; returns `done()`.
    /// Callbacks wake the waiter with `signal()`. Control threads only.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = pulseOperationTimeout);
    /// With the lock held: waits for `operation` to finish (cancelling it on time-out) and releases
    /// it; false on time-out or when `operation` is null. Control threads only.
    bool waitFor(pa_operation* operation, std::chrono::milliseconds timeout = pulseOperationTimeout);
    /// With the lock held: one synchronous request. `operation` is what the request returned on
    /// `context` (its callback signals); waits for it to finish. Raises `PianoHostError::audio` with
    /// `startLabel` and the context's error when the request could not be made, with `waitLabel` and
    /// PA_ERR_TIMEOUT when the server does not answer in time, or with the connection's error when the
    /// connection went meanwhile. Control threads only.
    void await(pa_context* context, pa_operation* operation, const char* startLabel, const char* waitLabel);
    void await(pa_context* context, pa_operation* operation, const char* label) {
        await(context, operation, label, label);
    }
    /// Wakes every waiter. Main-loop thread (in callbacks).
    void signal();

    /// Observers run on the main-loop thread with the lock held, streams (`early`) before the
    /// others. They must not block or wait on the server. Registration and removal take the lock
    /// (any thread but the main-loop thread, or on it from a callback); once `removeObserver`
    /// returns, the observer is not running and will not run again.
    uint64_t addObserver(std::function<void(AudioSystemChange)> observer, bool early = false);
    void removeObserver(uint64_t token);
    /// Calls the observers (with `earlyToo` false, only the others). Main-loop thread, lock held.
    void notify(AudioSystemChange change, bool earlyToo = true);
    /// With the lock held: starts background reconnection when no connection exists and none is
    /// being made, so that observers hear `serverBack` once the server is there.
    void keepConnecting();
    /// For a device system's change listener, just registered: connects now, or keeps connecting
    /// when the server cannot be reached yet (true: `serverBack` comes once it is up). Once connected,
    /// false only when the server refused the subscription to its change notices. Takes the lock;
    /// control threads only.
    bool followChanges();

    /// Underrun counters reported on standard error at most once a second ("audio underruns: N in
    /// the last second"), from a reporting thread of their own. Any thread.
    void watchUnderruns(const std::atomic<uint64_t>* counter);
    void unwatchUnderruns(const std::atomic<uint64_t>* counter);
    /// Counters of writes the server refused (`pa_stream_begin_write` or `pa_stream_write` failed),
    /// reported the same way ("audio writes the server refused: N in the last second"). Any thread.
    void watchWriteFailures(const std::atomic<uint64_t>* counter);
    void unwatchWriteFailures(const std::atomic<uint64_t>* counter);
    /// With the lock held: waits (at most `pulseOperationTimeout`) until the current connection's
    /// subscription is settled; false only when the server refused it. Control threads only.
    bool waitForSubscription();
    /// Queues one line for standard error, written by the reporting thread. Any thread.
    void reportLine(std::string line);

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

private:
    PulseConnection();
    ~PulseConnection();

    pa_context* newContext();
    void dropContext();
    void onContextState(pa_context* context);
    void onContextReady();
    void onSubscription(pa_subscription_event_type_t type, uint32_t index);
    void onSubscribed(bool succeeded);
    void refreshDefaultSink(bool notifyChange);
    /// Does what the life cycle decided (the lines, the observers, the retry timer).
    void carryOut(const ConnectionVerdict& verdict);
    void armReconnect(TimePoint at);
    void attemptReconnect();

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    ConnectionLifecycle lifecycle_;
    int lastError_ = 0;
    pa_time_event* reconnectEvent_ = nullptr;
    std::string defaultSinkName_;
    enum class Subscription { none, pending, subscribed, failed };
    Subscription subscription_ = Subscription::none;
    AudioChangeObservers observers_;
    DiagnosticReporter reporter_{"audio underruns: "};  // writes lines and underrun summaries off the main loop
    DiagnosticReporter writeFailureReporter_{"audio writes the server refused: "};
};

}  // namespace quillora
