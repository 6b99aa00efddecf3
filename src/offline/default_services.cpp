// The offline renderer's real collaborators: the MIDI file reader, LV2 instantiation, state files.
#include "offline/offline_render.hpp"
#include "offline/read_midi_file.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/plist/plugin_state.hpp"

namespace quillora {

// None of the lambdas captures anything, so the returned services hold no reference to this call's
// locals.
OfflineRenderServices defaultOfflineRenderServices() {
    OfflineRenderServices services;
    services.readMidi = [](const std::string& path) { return parseMidi(path); };
    services.instantiate = [](const SupportedPlugin& plugin) { return quillora::instantiate(plugin); };
    // The optional path is passed on unopened, so the case of no path is left to `loadPluginState`
    // rather than decided here.
    services.loadState = [](const std::optional<std::string>& path, Instrument& instrument) {
        loadPluginState(path, instrument);
    };
    services.diagnosticLine = writeStandardErrorLine;
    services.clock = RenderClock::steady();
    return services;
}

}  // namespace quillora
