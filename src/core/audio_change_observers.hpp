// The observers of an audio system's changes, as a backend's connection keeps them, and a device
// system's one listener among them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "core/audio_output.hpp"

namespace quillora {

/// Observers by token, each told of every change: the early ones (the backend's own streams, which
/// must stop before anyone restarts them) before the others, each group in registration order.
///
/// Threads: no locking of its own; the owner calls it under the lock that guards its other state.
class AudioChangeObservers {
public:
    /// Adds `observer`; the returned token (never 0) removes it.
    uint64_t add(std::function<void(AudioSystemChange)> observer, bool early);
    void remove(uint64_t token);
    void clear() { observers_.clear(); }
    /// Calls the observers with `change`; the early ones only when `earlyToo`. An observer may add or
    /// remove observers while it is called: one removed meanwhile is not called, one added is not
    /// called this time.
    void notify(AudioSystemChange change, bool earlyToo);

private:
    struct Observer {
        bool early;
        std::function<void(AudioSystemChange)> function;
    };
    std::map<uint64_t, Observer> observers_;
    uint64_t nextToken_ = 1;
};

/// A device system's change listener on its backend's connection: at most one, a new one replacing
/// the last. `connection` is a callable giving the process-wide connection, which offers
/// `addObserver(listener)` (a token, 0 when it cannot listen), `removeObserver(token)` (once it
/// returns the observer is not running and will not run again) and `followChanges()` (connects, or
/// keeps connecting so that `serverBack` comes; whether device and default changes are heard). The
/// connection is asked for only while a listener is registered, so releasing a device system that
/// never listened leaves a torn-down connection alone.
///
/// Threads: any but the connection's own; `set` and `remove` are serialised with each other.
class DeviceChangeListener {
public:
    template <class ConnectionOf>
    bool set(ConnectionOf connection, std::function<void(AudioSystemChange)> listener) {
        remove(connection);
        std::lock_guard guard(lock_);
        auto& current = connection();
        token_ = current.addObserver(std::move(listener));
        if (token_ == 0) return false;
        return current.followChanges();
    }

    template <class ConnectionOf>
    void remove(ConnectionOf connection) {
        std::lock_guard guard(lock_);
        if (token_ == 0) return;
        connection().removeObserver(token_);
        token_ = 0;
    }

private:
    std::mutex lock_;
    uint64_t token_ = 0;
};

}  // namespace quillora
