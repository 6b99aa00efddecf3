// A lilv world loaded from a search path, and which plug-in serves each catalog entry there.
#pragma once

#include <lilv/lilv.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "platform/lv2/lv2_host.hpp"

namespace quillora {

/// Registration vocabulary: a bundle declares, for a plug-in URI, the component codes of the
/// catalog entry it serves, each as a four-character string literal.
inline constexpr const char* registrationNamespace = "urn:quillora-piano-host:component#";

/// Owns one lilv world. lilv is not thread-safe: one thread at a time uses a world (the control
/// thread, or the instantiation thread while the control thread waits for it).
class Lv2World {
public:
    explicit Lv2World(const Lv2SearchPath& searchPath);
    ~Lv2World();
    Lv2World(const Lv2World&) = delete;
    Lv2World& operator=(const Lv2World&) = delete;

    LilvWorld* get() const { return world_; }
    /// The installed plug-in that serves `plugin`, or null. Registrations in more preferred
    /// directories win; within one directory group the smallest plug-in URI wins.
    const LilvPlugin* pluginServing(const SupportedPlugin& plugin) const;
    /// The user's folders of the search path the world was loaded from.
    const std::vector<std::string>& userDirectories() const { return userDirectories_; }
    /// Held by a thread that uses the world while another may (the serve reader thread listing
    /// presets, the main thread asking for the editor's interfaces).
    std::mutex& mutex() const { return mutex_; }

private:
    struct Registration {
        std::string pluginUri;
        uint32_t subtype = 0;
        uint32_t manufacturer = 0;
        int rank = 0;  // 0 = user, 1 = system, 2 = shipped with the host
    };

    void loadGroup(const std::vector<std::string>& directories, int rank, std::vector<std::string>& loaded);
    void collectRegistrations(int rank);

    LilvWorld* world_ = nullptr;
    std::vector<Registration> registrations_;
    std::vector<std::string> userDirectories_;
    mutable std::mutex mutex_;
};

}  // namespace quillora
