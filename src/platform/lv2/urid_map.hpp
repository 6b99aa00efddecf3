// The process-wide, thread-safe URI <-> URID table behind the urid:map and urid:unmap features.
#pragma once

#include <lv2/urid/urid.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillora {

/// Every instrument shares one table, so a URID means the same URI in every instance.
/// Threads: any; each call takes a short internal lock (plug-ins map URIs while instantiating,
/// not while running).
class UridMap {
public:
    static UridMap& shared();

    LV2_URID map(std::string_view uri);
    /// The URI of a URID, or nullptr for an unknown one. The text stays valid for the process's life.
    const char* unmap(LV2_URID urid) const;

    LV2_URID_Map* mapFeature() { return &mapFeature_; }
    LV2_URID_Unmap* unmapFeature() { return &unmapFeature_; }

private:
    UridMap();

    mutable std::mutex mutex_;
    std::deque<std::string> uris_;  // index = URID - 1; a deque keeps c_str() pointers stable
    std::unordered_map<std::string_view, LV2_URID> ids_;
    LV2_URID_Map mapFeature_;
    LV2_URID_Unmap unmapFeature_;
};

}  // namespace quillora
