/*
 * Numbers URIs in order of first use: map finds or appends a URI, unmap indexes back, and the two
 * C feature structs forward to them through a handle pointing at the table.
 */
#include "platform/lv2/urid_map.hpp"

namespace quillora {

UridMap& UridMap::shared() {
    static UridMap table;
    return table;
}

UridMap::UridMap() {
    mapFeature_.handle = this;
    mapFeature_.map = [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
        return uri == nullptr ? 0 : static_cast<UridMap*>(handle)->map(uri);
    };
    unmapFeature_.handle = this;
    unmapFeature_.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) -> const char* {
        return static_cast<UridMap*>(handle)->unmap(urid);
    };
}

LV2_URID UridMap::map(std::string_view uri) {
    std::lock_guard lock(mutex_);
    if (auto found = ids_.find(uri); found != ids_.end()) return found->second;
    const std::string& stored = uris_.emplace_back(uri);
    // Taken after the append, so the first URI gets 1 and 0 stays free for "none".
    const auto id = static_cast<LV2_URID>(uris_.size());
    // The key views the stored string, since the caller's text may not outlive the call.
    ids_.emplace(std::string_view(stored), id);
    return id;
}

const char* UridMap::unmap(LV2_URID urid) const {
    std::lock_guard lock(mutex_);
    if (urid == 0 || urid > uris_.size()) return nullptr;
    return uris_[urid - 1].c_str();
}

}  // namespace quillora
