// The two supported pianos, their component codes, and the availability record of `list`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

/// The 32-bit code of a four-character code: the first four UTF-8 bytes, first byte most significant.
uint32_t fourCC(std::string_view text) noexcept;

/// Type, subtype and manufacturer that identify an instrument in the plug-in registry.
struct ComponentDescription {
    uint32_t componentType = 0;
    uint32_t componentSubtype = 0;
    uint32_t componentManufacturer = 0;
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
    bool operator==(const ComponentDescription&) const = default;
};

/// One supported instrument. Immutable; compare with ==.
struct SupportedPlugin {
    std::string id;
    std::string name;
    uint32_t componentType = 0;
    uint32_t componentSubtype = 0;
    uint32_t componentManufacturer = 0;
    bool streamsSamples = false;

    bool operator==(const SupportedPlugin&) const = default;

    /// Lookup by exact, case-sensitive id ("vsl", "pianoteq"); absent for anything else.
    static std::optional<SupportedPlugin> fromId(std::string_view id);
    /// The catalog, in order: vsl, then pianoteq. Built once; safe from any thread.
    static const std::vector<SupportedPlugin>& all();

    ComponentDescription componentDescription() const noexcept;
};

/// Whether an installed plug-in serves a catalog entry (the `list` command's plugin objects).
struct PluginAvailability {
    std::string id;
    std::string name;
    bool available = false;
    bool operator==(const PluginAvailability&) const = default;
};

}  // namespace quillora
