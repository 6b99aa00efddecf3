// The observers of an audio system's changes, as a backend's connection keeps them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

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

}  // namespace quillora
