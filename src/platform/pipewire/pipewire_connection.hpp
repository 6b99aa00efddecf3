// The process's one connection to the PipeWire server: a thread loop, a context and a core, the
// registry's audio sinks and the `default` and `settings` metadata, created on first use and kept
// for the life of the process. When an established connection is lost it reconnects in the
// background with a bounded back-off and tells its observers.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/audio_change_observers.hpp"
#include "core/audio_output.hpp"
#include "core/connection_lifecycle.hpp"
#include "platform/files/diagnostic_reporter.hpp"

struct pw_metadata;

namespace quillora {

/// How long any wait on the server may take before it counts as failed.
inline constexpr std::chrono::milliseconds pipewireOperationTimeout{5000};
/// The first and the longest pause between two reconnection attempts; the pause doubles in between.
inline constexpr std::chrono::milliseconds pipewireReconnectFirstDelay = connectionRetryFirstDelay;
inline constexpr std::chrono::milliseconds pipewireReconnectMaxDelay = connectionRetryMaxDelay;

/// One node of media class "Audio/Sink", as the registry announced it.
struct PipeWireSink {
    uint32_t globalId = 0;
    /// `object.serial`: stable for the node's life and never reused by the running server.
    uint64_t serial = 0;
    std::string name;         // node.name
    std::string description;  // node.description, else node.nick, else node.name
};

/// The thread loop's lock; recursive, and free to take on the loop thread itself.
class PipeWireLock {
public:
    explicit PipeWireLock(pw_thread_loop* loop);
    ~PipeWireLock();
    PipeWireLock(const PipeWireLock&) = delete;
    PipeWireLock& operator=(const PipeWireLock&) = delete;

private:
    pw_thread_loop* loop_;
};

class PipeWireConnection {
public:
    /// The process-wide connection object (its thread loop runs from here on; the server is not yet
    /// contacted). Any thread but the loop thread.
    static PipeWireConnection& instance();
    /// Tears the process-wide connection down so that the next `instance()` starts afresh (for tests
    /// that point at another server, and for the backend choice when no server answers). No stream
    /// or listener may be alive. Any thread but the loop thread.
    static void shutdown();

    pw_thread_loop* loop() const { return loop_; }

    /// With the lock held: the ready core (connected, registry and metadata read in). When no
    /// connection was ever made (or the last direct attempt failed) it connects now and waits (at
    /// most `pipewireOperationTimeout`); while a lost connection is being re-established it fails at
    /// once. Failure raises `PianoHostError::audio(label, errno)`. Control threads only.
    pw_core* readyCore(const char* label);
    /// With the lock held: the core when it is ready, else null. Any thread holding the lock.
    pw_core* coreIfReady() const;
    /// With the lock held: the (positive) errno of the last connection failure.
    int lastError() const { return lastError_; }

    /// With the lock held and the core ready: waits until the server has answered everything sent
    /// before, so that the sink list and the metadata are current. Raises
    /// `PianoHostError::audio(requestLabel, errno)` when the request cannot be sent and
    /// `PianoHostError::audio(replyLabel, errno)` when no answer comes (ETIMEDOUT) or the
    /// connection is lost meanwhile. Control threads only.
    void roundTrip(const char* requestLabel, const char* replyLabel);

    /// With the lock held: the sinks in registry order (by global id).
    std::map<uint32_t, PipeWireSink> sinks() const { return sinks_; }
    /// With the lock held: the node name of the `default.audio.sink` entry of the `default`
    /// metadata; absent when there is no such metadata, no such entry, or its value has no name.
    std::optional<std::string> defaultSinkName() const { return defaultSinkName_; }
    /// With the lock held and the core ready: binds the `default` metadata afresh and waits until
    /// the server has replayed it, so that `defaultSinkName` is the server's again. The server does
    /// not pass on a change made while another client is binding that metadata (PipeWire 0.3.65),
    /// so the name kept from the events may be stale; a fresh binding never is. Observers are not
    /// told: the caller reads the name. Raises as `roundTrip`. Control threads only.
    void rereadDefaultSink(const char* requestLabel, const char* replyLabel);
    /// With the lock held: the graph's sample rate (clock.force-rate, else clock.rate of the
    /// `settings` metadata), 0 when unknown.
    uint32_t graphRate() const;

    /// With the lock held: waits until `done()` is true or `timeout` has passed; returns `done()`.
    /// Loop callbacks wake the waiter with `signal()`. Control threads only.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = pipewireOperationTimeout);
    /// Wakes every waiter. Loop thread.
    void signal();

    /// Observers run on the loop thread with the lock held, streams (`early`) before the others. They
    /// must not block or wait on the server. Registration and removal take the lock; once
    /// `removeObserver` returns, the observer is not running and will not run again. Any thread.
    uint64_t addObserver(std::function<void(AudioSystemChange)> observer, bool early = false);
    void removeObserver(uint64_t token);
    /// Calls the observers (with `earlyToo` false, only the others). Loop thread, lock held.
    void notify(AudioSystemChange change, bool earlyToo = true);
    /// With the lock held: starts background reconnection when no connection exists and none is
    /// being made, so that observers hear `serverBack` once the server is there.
    void keepConnecting();
    /// For a device system's change listener, just registered: connects now, or keeps connecting
    /// when the server cannot be reached yet (`serverBack` comes once it is up). Always true: the
    /// registry's and the metadata's changes need no subscription. Takes the lock; any thread but the
    /// loop thread.
    bool followChanges();

    /// Xrun counters reported on standard error at most once a second ("audio underruns: N in the
    /// last second"), from a reporting thread of their own. Any thread.
    void watchXruns(const std::atomic<uint64_t>* counter) { reporter_.watch(counter); }
    void unwatchXruns(const std::atomic<uint64_t>* counter) { reporter_.unwatch(counter); }
    /// Queues one line for standard error, written by the reporting thread. Any thread.
    void reportLine(std::string line) { reporter_.reportLine(std::move(line)); }

    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

private:
    struct Listeners;
    struct BoundMetadata;

    PipeWireConnection();
    ~PipeWireConnection();

    /// Lock held: connects a new core and asks for the registry; false (lastError_ set) on failure.
    bool connectCore();
    /// Lock held: forgets the core and everything bound through it.
    void dropCore();
    void onCoreDone(uint32_t id, int seq);
    void onCoreError(uint32_t id, int seq, int res, const char* message);
    void onGlobal(uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(uint32_t id);
    void onMetadataProperty(BoundMetadata& metadata, uint32_t subject, const char* key, const char* value);
    void becomeReady();
    void connectionLost();
    /// Does what the life cycle decided (the lines, the observers, the retry timer).
    void carryOut(const ConnectionVerdict& verdict);
    void armTimer(TimePoint at);
    void onTimer();

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    std::unique_ptr<Listeners> listeners_;
    std::unique_ptr<BoundMetadata> defaultMetadata_;
    std::unique_ptr<BoundMetadata> settingsMetadata_;
    spa_source* timer_ = nullptr;
    ConnectionLifecycle lifecycle_;
    bool lostPending_ = false;  // the core reported a broken connection; the timer tears it down
    bool rereadingDefault_ = false;  // within `rereadDefaultSink`: the replay is not a change to tell
    int lastError_ = 0;
    int startupSeq_ = -1;                    // the sync that ends reading the registry in
    int startupStep_ = 0;                    // 1: globals read; 2: bound metadata read
    std::map<int, bool> pendingRoundTrips_;  // sync sequence -> answered
    std::map<uint32_t, PipeWireSink> sinks_;
    std::optional<std::string> defaultSinkName_;
    uint32_t clockRate_ = 0;
    uint32_t forcedRate_ = 0;
    AudioChangeObservers observers_;
    DiagnosticReporter reporter_{"audio underruns: "};
};

/// The `name` of a JSON object such as {"name":"alsa_output.pci"} (the value of default.audio.sink),
/// absent when the text is not such an object or the name is not a non-empty string. Any thread.
std::optional<std::string> defaultNodeNameFromJson(const char* json);

}  // namespace quillora
