#include "core/errors.hpp"
#include "offline/offline_render.hpp"

#if QUILLORA_HAVE_MIDI_READER
#include "offline/read_midi_file.hpp"
#endif
#if QUILLORA_HAVE_LV2_HOST
#include "platform/lv2/lv2_host.hpp"
#endif
#if QUILLORA_HAVE_PLIST_STATE
#include "platform/plist/plugin_state.hpp"
#endif

namespace quillora {

OfflineRenderServices defaultOfflineRenderServices() {
    OfflineRenderServices services;
#if QUILLORA_HAVE_MIDI_READER
    services.readMidi = [](const std::string& path) { return parseMidi(path); };
#else
    services.readMidi = [](const std::string&) -> std::vector<TimedMidiEvent> {
        throw PianoHostError::io("This build has no MIDI file reader");
    };
#endif
#if QUILLORA_HAVE_LV2_HOST
    services.instantiate = [](const SupportedPlugin& plugin) { return quillora::instantiate(plugin); };
#else
    services.instantiate = [](const SupportedPlugin& plugin) -> std::unique_ptr<Instrument> {
        throw PianoHostError::pluginNotFound(plugin.name);
    };
#endif
#if QUILLORA_HAVE_PLIST_STATE
    services.loadState = [](const std::optional<std::string>& path, Instrument& instrument) {
        loadPluginState(path, instrument);
    };
#else
    services.loadState = [](const std::optional<std::string>& path, Instrument&) {
        if (path) throw PianoHostError::io("This build cannot read state files: " + *path);
    };
#endif
    services.diagnosticLine = writeStandardErrorLine;
    services.clock = RenderClock::steady();
    return services;
}

}  // namespace quillora
