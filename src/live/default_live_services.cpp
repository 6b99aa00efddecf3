// The live host's real collaborators: LV2 instantiation, the state files, standard error.
#include "live/live_piano_host.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/plist/plugin_state.hpp"

namespace quillora {

// Binds the callbacks and objects through which LivePianoHost reaches the plugin, state files,
// standard error and audio output; fields not assigned here, such as the time-outs, keep their
// defaults.
LiveHostServices defaultLiveHostServices(std::shared_ptr<AudioDeviceSystem> devices,
                                         std::shared_ptr<AudioOutputStream> stream, MainThreadLoop* mainThread) {
    LiveHostServices services;
    // A null result makes LivePianoHost::create throw before any state is loaded.
    services.instantiate = [](const SupportedPlugin& plugin) { return quillora::instantiate(plugin); };
    services.loadState = [](const std::optional<std::string>& path, Instrument& instrument) {
        loadPluginState(path, instrument);
    };
    services.writeState = [](const std::optional<PlistDictionary>& state, const std::string& path) {
        writePluginState(state, path);
    };
    services.diagnosticLine = writeStandardErrorLine;
    services.devices = std::move(devices);
    services.stream = std::move(stream);
    // A plain pointer, so the loop must outlive the host; with null, showEditor answers at once
    // that there is no editor window.
    services.mainThread = mainThread;
    return services;
}

}  // namespace quillora
