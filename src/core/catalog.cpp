/*
 * Turns a short id into a fixed instrument record whose codes are packed from four-letter text,
 * and gathers those records into one shared list.
 */
#include "core/catalog.hpp"

namespace quillora {

uint32_t fourCC(std::string_view text) noexcept {
    uint32_t code = 0;
    for (size_t i = 0; i < text.size() && i < 4; ++i) {
        // The cast stops a byte above 0x7F from sign-extending over the higher bytes; "aumu" gives
        // 0x61756D75.
        code = (code << 8) + static_cast<uint8_t>(text[i]);
    }
    return code;
}

std::optional<SupportedPlugin> SupportedPlugin::fromId(std::string_view id) {
    const uint32_t musicDevice = fourCC("aumu");
    if (id == "vsl") {
        return SupportedPlugin{"vsl", "Vienna Synchron Pianos", musicDevice, fourCC("VSP0"), fourCC("VSLS"), true};
    }
    if (id == "pianoteq") {
        return SupportedPlugin{"pianoteq", "Pianoteq", musicDevice, fourCC("Pt9q"), fourCC("Mdrt"), false};
    }
    return std::nullopt;
}

const std::vector<SupportedPlugin>& SupportedPlugin::all() {
    static const std::vector<SupportedPlugin> catalog = [] {
        std::vector<SupportedPlugin> entries;
        // An id added to fromId must be added here too; one that fromId lacks is silently left
        // out.
        for (const char* id : {"vsl", "pianoteq"}) {
            if (auto entry = fromId(id)) entries.push_back(*entry);
        }
        return entries;
    }();
    return catalog;
}

ComponentDescription SupportedPlugin::componentDescription() const noexcept {
    return ComponentDescription{componentType, componentSubtype, componentManufacturer, 0, 0};
}

}  // namespace quillora
