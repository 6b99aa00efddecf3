/*
 * Answers one-shot queries about plug-ins, outputs, presets and parameters with a single JSON line
 * each. Data is gathered before anything is sent, so a failure while gathering yields one error
 * event through fail and no partial listing. Two of the commands return 0 to their caller, while
 * the parameter query ends the process itself because it still holds a live instrument.
 */
#include "frontend/list_command.hpp"

#include "core/errors.hpp"
#include "frontend/audio_backend.hpp"
#include "frontend/commands.hpp"
#include "frontend/json_writer.hpp"
#include "platform/lv2/lv2_host.hpp"
#include "platform/lv2/lv2_presets.hpp"
#include "platform/plist/plugin_state.hpp"
#include "platform/pipewire/pipewire_midi_output.hpp"
#include "platform/pipewire/pipewire_output_stream.hpp"

namespace quillora {

int runList(const Arguments&) {
    const std::vector<PluginAvailability> plugins = installedPlugins();
    std::vector<AudioOutputDevice> devices;
    // Stays empty unless the backend is PipeWire, which keeps two cases apart: a graph without
    // sources is listed as an empty "midiSources" array, while another backend leaves the key out.
    std::optional<std::vector<PipeWireMidiSource>> midiSources;
    try {
        const AudioBackendServices audio = openAudioBackend(false);
        devices = audio.devices->audioOutputDevices();
        if (audio.pipewire) midiSources = PipeWireMidiOutput(std::nullopt, pipewireNodeLatency()).midiSources();
    } catch (const std::exception& error) {
        // fail does not return, so the code below runs only with a complete device list.
        fail(describeError(error));
    }

    nlohmann::json pluginObjects = nlohmann::json::array();
    for (const PluginAvailability& plugin : plugins) {
        pluginObjects.push_back({{"id", plugin.id}, {"name", plugin.name}, {"available", plugin.available}});
    }
    nlohmann::json deviceObjects = nlohmann::json::array();
    for (const AudioOutputDevice& device : devices) {
        deviceObjects.push_back(
            {{"id", device.id}, {"uid", device.uid}, {"name", device.name}, {"isDefault", device.isDefault}});
    }
    nlohmann::json listing = {{"plugins", std::move(pluginObjects)}, {"devices", std::move(deviceObjects)}};
    if (midiSources) {
        // The graph's MIDI output ports, for `--midi-input` and `midiInput` (PipeWire only).
        nlohmann::json sourceObjects = nlohmann::json::array();
        for (const PipeWireMidiSource& source : *midiSources)
            sourceObjects.push_back(
                {{"name", source.name}, {"node", source.node}, {"port", source.port}, {"alias", source.alias}});
        listing["midiSources"] = std::move(sourceObjects);
    }
    writer().send(listing);
    return 0;
}

int runPresets(const Arguments& arguments) {
    const SupportedPlugin plugin = pluginOption(arguments);
    std::vector<PresetDescription> presets;
    try {
        presets = pluginPresets(plugin, Lv2SearchPath::standard());
    } catch (const std::exception& error) {
        fail(describeError(error));
    }
    writer().send({{"plugin", plugin.id}, {"presets", presetsJson(presets)}});
    return 0;
}

int runParameters(const Arguments& arguments) {
    const SupportedPlugin plugin = pluginOption(arguments);
    std::vector<ParameterDescription> parameters;
    // Declared outside the try block so that the instrument is not destroyed when that block ends,
    // before the reply is sent. The exit on success and the one through fail both leave this
    // pointer's destructor unrun.
    std::unique_ptr<Instrument> instrument;
    try {
        instrument = instantiate(plugin);
        // The state goes in before the parameters are read; in the other order the reply would
        // carry the values from before the state file was applied.
        loadPluginState(arguments.value("state"), *instrument);
        parameters = instrument->parameters();
    } catch (const std::exception& error) {
        fail(describeError(error));
    }
    writer().send({{"plugin", plugin.id}, {"parameters", parametersJson(parameters)}});
    // The instrument's own clean-up is not waited for (some plug-ins crash in it).
    flushAndExit(0, true);
}

}  // namespace quillora
