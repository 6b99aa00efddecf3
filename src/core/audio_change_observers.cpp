/*
 * Keeps callbacks in a map keyed by token; tokens only grow, so walking the map gives registration
 * order, which notify relies on within its early and late passes.
 */
#include "core/audio_change_observers.hpp"

#include <utility>
#include <vector>

namespace quillora {

uint64_t AudioChangeObservers::add(std::function<void(AudioSystemChange)> observer, bool early) {
    const uint64_t token = nextToken_++;
    observers_.emplace(token, Observer{early, std::move(observer)});
    return token;
}

void AudioChangeObservers::remove(uint64_t token) {
    observers_.erase(token);
}

void AudioChangeObservers::notify(AudioSystemChange change, bool earlyToo) {
    // Copied first: an observer may remove itself or another while being called.
    std::vector<std::pair<uint64_t, bool>> order;
    for (const auto& [token, observer] : observers_) order.emplace_back(token, observer.early);
    for (const bool early : {true, false}) {
        if (early && !earlyToo) continue;
        for (const auto& [token, isEarly] : order) {
            if (isEarly != early) continue;
            // Looked up again just before the call, so an observer erased by an earlier callback
            // in this round is skipped.
            const auto found = observers_.find(token);
            if (found != observers_.end()) found->second.function(change);
        }
    }
}

}  // namespace quillora
