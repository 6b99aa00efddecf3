// The plug-in's default state (state:loadDefaultState): what its own data declares as the state of
// a fresh instance, applied by the host right after instantiation.
#include <lv2/state/state.h>

#include <cstring>

#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {

void Lv2Instrument::applyDefaultState() {
    LilvWorld* world = world_->get();
    LilvNode* feature = lilv_new_uri(world, LV2_STATE__loadDefaultState);
    const bool wanted = lilv_plugin_has_feature(plugin_, feature);
    lilv_node_free(feature);
    if (!wanted) return;
    LilvState* state = lilv_state_new_from_world(world, UridMap::shared().mapFeature(), lilv_plugin_get_uri(plugin_));
    if (state == nullptr) return;
    auto setPort = [](const char* symbol, void* self, const void* value, uint32_t size, uint32_t type) {
        auto* instrument = static_cast<Lv2Instrument*>(self);
        const auto port = instrument->controlInputs_.find(std::string_view(symbol));
        if (port == instrument->controlInputs_.end() || size != sizeof(float) ||
            type != UridMap::shared().map(LV2_ATOM__Float)) {
            return;
        }
        std::memcpy(&instrument->controls_[port->second], value, sizeof(float));
    };
    lilv_state_restore(state, instance_, setPort, this, 0, features_.data());
    lilv_state_free(state);
}

}  // namespace quillora
