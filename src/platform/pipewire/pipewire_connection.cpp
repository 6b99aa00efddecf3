/*
 * Keeps one PipeWire client connection and turns its events into a sink list, a default sink name
 * and a graph rate. A thread loop delivers the events; its lock guards this state, and calls such
 * as readyCore() and roundTrip() need it held, because waitUntil() gives it up while sleeping.
 * connectCore() starts an attempt, two answered syncs in onCoreDone() make it ready, and
 * onGlobal() and onMetadataProperty() fill the state meanwhile. When the core breaks,
 * onCoreError() leaves the teardown to a timer that also drives retries. lifecycle_ decides the
 * next step and carryOut() performs it.
 */
#include "platform/pipewire/pipewire_connection.hpp"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/errors.hpp"

namespace quillora {
namespace {

// Guards the connectionInstance pointer alone; the connection's own state is guarded by the loop's
// lock.
std::mutex instanceLock;
PipeWireConnection* connectionInstance = nullptr;

const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

// Reads leading decimal digits, so "48000" gives 48000. Null, text without a number and values
// above UINT32_MAX give 0, which for the forced rate means that none is set.
uint32_t parseRate(const char* value) {
    if (value == nullptr) return 0;
    char* end = nullptr;
    const unsigned long rate = std::strtoul(value, &end, 10);
    return end != value && rate <= UINT32_MAX ? static_cast<uint32_t>(rate) : 0;
}

// Splits a delay into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns. A negative
// delay counts as 0, so a moment already past fires almost at once.
timespec afterMilliseconds(std::chrono::milliseconds delay) {
    const auto count = std::max<int64_t>(delay.count(), 0);
    timespec value{static_cast<time_t>(count / 1000), static_cast<long>(count % 1000) * 1000000L};
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm the timer
    return value;
}

}  // namespace

/// The hooks of the core and the registry (they must stay at one address while registered).
struct PipeWireConnection::Listeners {
    spa_hook core{};
    spa_hook registry{};
};

/// One bound metadata object ("default" or "settings") and its listener.
struct PipeWireConnection::BoundMetadata {
    // Metadata events arrive with a pointer to this struct, so the way back to the connection is
    // kept here.
    PipeWireConnection* owner = nullptr;
    // Matched against removed globals, and used by rereadDefaultSink() to bind the same object
    // anew.
    uint32_t globalId = 0;
    bool isDefault = false;
    pw_metadata* proxy = nullptr;
    spa_hook listener{};
};

// Takes the name out of a value such as {"name":"speakers"}, which gives speakers. Parsing runs
// with exceptions off, so malformed text yields a value that is no object and ends as nullopt,
// like a missing, non-string or empty name.
std::optional<std::string> defaultNodeNameFromJson(const char* json) {
    if (json == nullptr) return std::nullopt;
    const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto name = value.find("name");
    if (name == value.end() || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
    return name->get<std::string>();
}

PipeWireLock::PipeWireLock(pw_thread_loop* loop) : loop_(loop) {
    pw_thread_loop_lock(loop_);
}

PipeWireLock::~PipeWireLock() {
    pw_thread_loop_unlock(loop_);
}

// Creates the connection on first use, and again if called after shutdown(), which deletes it. A
// reference obtained before shutdown() is dangling afterwards.
PipeWireConnection& PipeWireConnection::instance() {
    std::lock_guard guard(instanceLock);
    if (connectionInstance == nullptr) connectionInstance = new PipeWireConnection();
    return *connectionInstance;
}

void PipeWireConnection::shutdown() {
    std::lock_guard guard(instanceLock);
    delete connectionInstance;
    connectionInstance = nullptr;
}

PipeWireConnection::PipeWireConnection() : listeners_(std::make_unique<Listeners>()) {
    static std::once_flag initialised;
    // Done once per process, though shutdown() followed by instance() can run this constructor
    // again.
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("quillora-pipewire", nullptr);
    if (loop_ == nullptr) return;
    // The realtime client configuration: the data thread that runs the playback stream's process
    // callback gets realtime scheduling where the process may have it.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (context_ != nullptr) {
        timer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* self, uint64_t) { static_cast<PipeWireConnection*>(self)->onTimer(); }, this);
    }
    if (context_ == nullptr || timer_ == nullptr || pw_thread_loop_start(loop_) < 0) {
        // Nothing can work without the loop; every call then fails as a connection failure.
        if (context_ != nullptr) pw_context_destroy(context_);
        // The context was made on this loop, so it goes first. A null loop_ then marks a
        // connection that cannot work, which readyCore() and addObserver() test for.
        pw_thread_loop_destroy(loop_);
        context_ = nullptr;
        timer_ = nullptr;
        loop_ = nullptr;
    }
}

PipeWireConnection::~PipeWireConnection() {
    if (loop_ == nullptr) return;
    {
        // The loop thread is still running, so the core, the observers and the timer go under its
        // lock. The lock must be released before pw_thread_loop_stop(), which joins a thread that
        // may need it to finish.
        PipeWireLock lock(loop_);
        dropCore();
        observers_.clear();
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        timer_ = nullptr;
    }
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

// Starts an attempt without waiting for its outcome: true means that the objects exist and a first
// sync was requested, and onCoreDone() takes it from there. On failure lastError_ holds a positive
// errno and no core is left behind.
bool PipeWireConnection::connectCore() {
    // A null remote follows PIPEWIRE_REMOTE, then the socket "pipewire-0" in PIPEWIRE_RUNTIME_DIR or
    // XDG_RUNTIME_DIR, as every PipeWire client does.
    core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "quillora-piano-host", nullptr), 0);
    if (core_ == nullptr) {
        lastError_ = errno != 0 ? errno : ECONNREFUSED;
        return false;
    }
    // Static, because PipeWire keeps a pointer to the event table while the listener is
    // registered.
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = [](void* self, uint32_t id, int seq) {
            static_cast<PipeWireConnection*>(self)->onCoreDone(id, seq);
        };
        events.error = [](void* self, uint32_t id, int seq, int res, const char* message) {
            static_cast<PipeWireConnection*>(self)->onCoreError(id, seq, res, message);
        };
        return events;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = [](void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            static_cast<PipeWireConnection*>(self)->onGlobal(id, type, props);
        };
        events.global_remove = [](void* self, uint32_t id) {
            static_cast<PipeWireConnection*>(self)->onGlobalRemove(id);
        };
        return events;
    }();
    *listeners_ = Listeners{};
    pw_core_add_listener(core_, &listeners_->core, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) {
        lastError_ = errno != 0 ? errno : ENOMEM;
        dropCore();
        return false;
    }
    pw_registry_add_listener(registry_, &listeners_->registry, &registryEvents, this);
    // Two round trips: the first brings every global (and binds the metadata), the second the
    // properties of the metadata bound meanwhile.
    startupStep_ = 1;
    startupSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    return true;
}

// Releases the metadata and the registry before the core they were obtained through, and removes
// hooks before destroying their proxies. Null members are skipped, so it also serves a half-made
// connection. lastError_ is left alone for callers that report it afterwards.
void PipeWireConnection::dropCore() {
    for (auto* metadata : {&defaultMetadata_, &settingsMetadata_}) {
        if (*metadata && (*metadata)->proxy != nullptr) {
            spa_hook_remove(&(*metadata)->listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>((*metadata)->proxy));
        }
        metadata->reset();
    }
    if (registry_ != nullptr) {
        spa_hook_remove(&listeners_->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_ != nullptr) {
        spa_hook_remove(&listeners_->core);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    sinks_.clear();
    defaultSinkName_.reset();
    clockRate_ = 0;
    forcedRate_ = 0;
    startupStep_ = 0;
    startupSeq_ = -1;
    lostPending_ = false;
}

// Returns a ready core or throws; needs the loop lock. When an attempt is started here or already
// under way, it sleeps until the loop thread ends the connecting phase or the wait times out.
pw_core* PipeWireConnection::readyCore(const char* label) {
    if (loop_ == nullptr) throw PianoHostError::audio(label, EIO);
    // An attempt whose core broke is torn down by the timer right after; it cannot succeed.
    if (lostPending_ && !lifecycle_.ready()) throw PianoHostError::audio(label, lastError_ != 0 ? lastError_ : EPIPE);
    switch (lifecycle_.request()) {
        case ConnectionRequest::useReady:
            return core_;
        case ConnectionRequest::failAtOnce:
            throw PianoHostError::audio(label, lastError_ != 0 ? lastError_ : EPIPE);
        case ConnectionRequest::connectNow:
            if (!connectCore()) {
                lifecycle_.directAttemptFailed();
                throw PianoHostError::audio(label, lastError_);
            }
            break;
        case ConnectionRequest::waitForAttempt:
            break;
    }
    // Another control thread may be connecting already: wait for that attempt either way.
    const bool settled = waitUntil([&] { return lifecycle_.phase() != ConnectionPhase::connecting; });
    if (lifecycle_.ready()) return core_;
    if (!settled) {
        // Set before dropCore(), which keeps it, so the throw below reports the timeout. Dropping
        // the core also stops a late answer from completing an attempt already given up.
        lastError_ = ETIMEDOUT;
        dropCore();
        lifecycle_.directAttemptFailed();
    }
    throw PianoHostError::audio(label, lastError_ != 0 ? lastError_ : ECONNREFUSED);
}

// Unlike readyCore() it does not connect, wait or throw; the result is null while an attempt is
// still running.
pw_core* PipeWireConnection::coreIfReady() const {
    return lifecycle_.ready() ? core_ : nullptr;
}

// Returns once the server has answered a sync sent now, and so has handled what was requested on
// this core earlier. Needs the loop lock and a connected core.
void PipeWireConnection::roundTrip(const char* requestLabel, const char* replyLabel) {
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq < 0) throw PianoHostError::audio(requestLabel, -seq);
    // The answer cannot arrive before this entry exists: the loop thread needs the lock, which is
    // held until waitUntil() sleeps. onCoreDone() turns the entry to true.
    pendingRoundTrips_[seq] = false;
    const bool answered = waitUntil([&] { return pendingRoundTrips_[seq] || !lifecycle_.ready() || lostPending_; });
    // Read before the entry is erased. An answer counts even if the core broke just after it.
    const bool done = pendingRoundTrips_[seq];
    pendingRoundTrips_.erase(seq);
    if (done) return;
    if (!answered) throw PianoHostError::audio(replyLabel, ETIMEDOUT);
    throw PianoHostError::audio(replyLabel, lastError_ != 0 ? lastError_ : EPIPE);
}

// Gets a fresh reading of the default sink by destroying the metadata binding and making a new
// one, to which the properties are sent again. The server does not announce the existing global a
// second time, so onGlobal() is called by hand with the saved id.
void PipeWireConnection::rereadDefaultSink(const char* requestLabel, const char* replyLabel) {
    if (!defaultMetadata_) return;  // none yet: its global binds it when it comes
    const uint32_t id = defaultMetadata_->globalId;
    if (defaultMetadata_->proxy != nullptr) {
        spa_hook_remove(&defaultMetadata_->listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(defaultMetadata_->proxy));
    }
    // Must be empty before onGlobal() runs, which ignores a metadata object whose slot is taken.
    defaultMetadata_.reset();
    defaultSinkName_.reset();
    // Bound as its global was; the replay of a fresh binding ends before the answer to a later sync.
    const spa_dict_item item = SPA_DICT_ITEM_INIT("metadata.name", "default");
    const spa_dict props = SPA_DICT_INIT(&item, 1);
    // Silences the notice in onMetadataProperty(): the name goes from empty back to its value,
    // which would look like a change. The flag is cleared on both the normal and the throwing way
    // out.
    rereadingDefault_ = true;
    onGlobal(id, PW_TYPE_INTERFACE_Metadata, &props);
    try {
        roundTrip(requestLabel, replyLabel);
    } catch (...) {
        rereadingDefault_ = false;
        throw;
    }
    rereadingDefault_ = false;
}

// A forced rate of 44100 wins over a clock rate of 48000; without a forced rate the result is
// 48000, and it is 0 when neither is known.
uint32_t PipeWireConnection::graphRate() const {
    return forcedRate_ != 0 ? forcedRate_ : clockRate_;
}

// Needs the loop lock, which the timed wait releases so that the loop thread can change the state
// being tested. The deadline is absolute, so wake-ups meant for other waiters do not prolong it.
bool PipeWireConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    while (!done()) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
    }
    // Tested again, since the condition may have come true just as the time ran out.
    return done();
}

void PipeWireConnection::signal() {
    pw_thread_loop_signal(loop_, false);
}

// Returns 0 and registers nothing when there is no loop. The lock is needed because notify() uses
// the same list from the loop thread.
uint64_t PipeWireConnection::addObserver(std::function<void(AudioSystemChange)> observer, bool early) {
    if (loop_ == nullptr) return 0;
    PipeWireLock lock(loop_);
    return observers_.add(std::move(observer), early);
}

void PipeWireConnection::removeObserver(uint64_t token) {
    if (loop_ == nullptr) return;
    PipeWireLock lock(loop_);
    observers_.remove(token);
}

void PipeWireConnection::notify(AudioSystemChange change, bool earlyToo) {
    observers_.notify(change, earlyToo);
}

// Takes no lock itself; followChanges() calls it with the loop lock held.
void PipeWireConnection::keepConnecting() {
    if (loop_ == nullptr) return;
    carryOut(lifecycle_.keepConnecting(std::chrono::steady_clock::now()));
}

bool PipeWireConnection::followChanges() {
    PipeWireLock lock(loop_);
    try {
        readyCore("Enumerating audio devices");
    } catch (const PianoHostError&) {
        // The failure is not passed on: the caller still gets true, and further attempts are left
        // to lifecycle_ and the timer.
        keepConnecting();
    }
    return true;
}

void PipeWireConnection::carryOut(const ConnectionVerdict& verdict) {
    // lastError_ is stored as a positive errno while spa_strerror() takes negative results, hence
    // the sign.
    carryOutVerdict(
        verdict, [this] { return spa_strerror(-lastError_); },
        [this](std::string line) { reportLine(std::move(line)); }, [this](AudioSystemChange change) { notify(change); },
        [this](TimePoint at) { armTimer(at); });
}

void PipeWireConnection::onCoreDone(uint32_t id, int seq) {
    if (id != PW_ID_CORE) return;
    if (seq == startupSeq_ && startupStep_ == 1) {
        startupStep_ = 2;
        startupSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    } else if (seq == startupSeq_ && startupStep_ == 2) {
        startupStep_ = 0;
        startupSeq_ = -1;
        becomeReady();
    }
    // The number may belong to a roundTrip() and not to the startup. The signal below wakes the
    // waiting threads, and waitUntil() has them test their own conditions again.
    const auto pending = pendingRoundTrips_.find(seq);
    if (pending != pendingRoundTrips_.end()) pending->second = true;
    signal();
}

void PipeWireConnection::onCoreError(uint32_t id, int, int res, const char*) {
    // Errors of other objects (a stream's node) reach those objects' own listeners.
    if (id != PW_ID_CORE || res != -EPIPE || lostPending_) return;
    lastError_ = -res;
    // The core cannot be released inside its own event: the timer does it right after.
    lostPending_ = true;
    timespec soon = afterMilliseconds(std::chrono::milliseconds(0));
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &soon, nullptr, false);
    signal();
}

void PipeWireConnection::connectionLost() {
    // A direct attempt goes back to idle, and its waiting caller reports it. The loss is said (and
    // the observers told) while the lost core's objects still exist.
    const ConnectionVerdict verdict = lifecycle_.lost(std::chrono::steady_clock::now());
    // The copy carries no retry time, so the timer is armed below, after dropCore(), and not while
    // the old core still exists.
    ConnectionVerdict announcement = verdict;
    announcement.retryAt.reset();
    carryOut(announcement);
    dropCore();
    if (verdict.retryAt) armTimer(*verdict.retryAt);
    signal();
}

void PipeWireConnection::becomeReady() {
    const ConnectionVerdict verdict = lifecycle_.connected();
    lastError_ = 0;
    carryOut(verdict);
}

// With 2.3 ms left the timer is set to 3 ms. A moment already past becomes the shortest delay, 1
// ns, and not a disarmed timer.
void PipeWireConnection::armTimer(TimePoint at) {
    // Rounded up: a timer that fires early is only armed again.
    timespec value =
        afterMilliseconds(std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()));
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr, false);
}

// The timer serves two purposes, and a pending loss comes first: connectionLost() clears the flag
// through dropCore() and arms the timer again if a retry is due later.
void PipeWireConnection::onTimer() {
    if (lostPending_) {
        connectionLost();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const ConnectionVerdict verdict = lifecycle_.retryDue(now);
    if (!verdict.connectNow) {
        carryOut(verdict);
        return;
    }
    // An attempt that did start is carried on by onCoreDone(), so there is nothing more to do for
    // it here.
    if (!connectCore()) carryOut(lifecycle_.attemptNotStarted(now));
}

// Handles objects that existed before the connection and those that appear later alike. Audio
// sinks are recorded, metadata named default or settings is bound, and the rest is ignored.
void PipeWireConnection::onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
        if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0) return;
        PipeWireSink sink;
        sink.globalId = id;
        const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL);
        sink.serial = serial != nullptr ? std::strtoull(serial, nullptr, 10) : id;
        const char* name = lookup(props, PW_KEY_NODE_NAME);
        sink.name = name != nullptr ? name : "";
        const char* description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        // An empty string counts as missing: with description "" and nick "USB DAC" the sink is
        // shown as USB DAC, and with neither it gets its node name.
        if (description == nullptr || *description == '\0') description = lookup(props, PW_KEY_NODE_NICK);
        sink.description = description != nullptr && *description != '\0' ? description : sink.name;
        sinks_[id] = std::move(sink);
        // Sinks listed during startup raise no notice of their own, since the connection is not
        // ready yet.
        if (lifecycle_.ready()) notify(AudioSystemChange::devices);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0) return;
    const char* metadataName = lookup(props, "metadata.name");
    if (metadataName == nullptr) return;
    const bool isDefault = std::strcmp(metadataName, "default") == 0;
    if (!isDefault && std::strcmp(metadataName, "settings") != 0) return;
    auto& slot = isDefault ? defaultMetadata_ : settingsMetadata_;
    if (slot) return;  // the first one of that name counts
    auto metadata = std::make_unique<BoundMetadata>();
    metadata->owner = this;
    metadata->globalId = id;
    metadata->isDefault = isDefault;
    metadata->proxy = static_cast<pw_metadata*>(pw_registry_bind(registry_, id, type, PW_VERSION_METADATA, 0));
    // The slot stays empty, so a later global of this name can still be bound.
    if (metadata->proxy == nullptr) return;
    static const pw_metadata_events metadataEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
            auto* bound = static_cast<BoundMetadata*>(data);
            bound->owner->onMetadataProperty(*bound, subject, key, value);
            return 0;
        };
        return events;
    }();
    // The hook and the data pointer refer to the heap object, whose address stays the same when
    // the unique_ptr moves into the slot.
    pw_metadata_add_listener(metadata->proxy, &metadata->listener, &metadataEvents, metadata.get());
    slot = std::move(metadata);
}

void PipeWireConnection::onGlobalRemove(uint32_t id) {
    if (sinks_.erase(id) > 0) {
        if (lifecycle_.ready()) notify(AudioSystemChange::devices);
        return;
    }
    for (auto* slot : {&defaultMetadata_, &settingsMetadata_}) {
        if (!*slot || (*slot)->globalId != id) continue;
        const bool isDefault = (*slot)->isDefault;
        spa_hook_remove(&(*slot)->listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>((*slot)->proxy));
        // With the slot empty, a replacement object of the same name is bound when it is
        // announced.
        slot->reset();
        if (isDefault) {
            // Observers hear of a default that disappeared, not of one that was unknown anyway.
            const bool had = defaultSinkName_.has_value();
            defaultSinkName_.reset();
            if (had && lifecycle_.ready()) notify(AudioSystemChange::defaultOutput);
        } else {
            clockRate_ = 0;
            forcedRate_ = 0;
        }
    }
}

// Settings update the rates without telling observers, while a new default sink is announced. A
// null value means the entry was removed and gives a rate of 0 or no name.
void PipeWireConnection::onMetadataProperty(BoundMetadata& metadata, uint32_t subject, const char* key,
                                            const char* value) {
    if (subject != PW_ID_CORE) return;
    if (!metadata.isDefault) {
        if (key == nullptr || std::strcmp(key, "clock.rate") == 0) clockRate_ = key != nullptr ? parseRate(value) : 0;
        if (key == nullptr || std::strcmp(key, "clock.force-rate") == 0) {
            forcedRate_ = key != nullptr ? parseRate(value) : 0;
        }
        return;
    }
    // A null key clears every entry.
    if (key != nullptr && std::strcmp(key, "default.audio.sink") != 0) return;
    std::optional<std::string> name = key != nullptr ? defaultNodeNameFromJson(value) : std::nullopt;
    // A repeated value ends here, so observers are not told of a default that stayed the same.
    if (name == defaultSinkName_) return;
    defaultSinkName_ = std::move(name);
    if (lifecycle_.ready() && !rereadingDefault_) notify(AudioSystemChange::defaultOutput);
}

}  // namespace quillora
