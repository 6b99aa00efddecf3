/*
 * Picks PipeWire or PulseAudio and builds the objects that the caller uses for devices and output.
 * The choice comes from an environment variable and a test connection, is reported on standard
 * error, and then decides which concrete classes fill the result. A failed test connection is torn
 * down before the choice is returned, while a successful one stays up for the PipeWire objects.
 */
#include "frontend/audio_backend.hpp"

#include <cstdlib>

#include "core/audio_backend_rules.hpp"
#include "core/errors.hpp"
#include "frontend/json_writer.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/pipewire/pipewire_connection.hpp"
#include "platform/pipewire/pipewire_device_system.hpp"
#include "platform/pipewire/pipewire_midi_output.hpp"
#include "platform/pipewire/pipewire_output_stream.hpp"
#include "platform/pulse/pulse_device_system.hpp"
#include "platform/pulse/pulse_output_stream.hpp"

namespace quillora {
namespace {

/// Connects the process-wide PipeWire connection (kept for the backend when it answers, torn down
/// otherwise).
bool pipewireServerAnswers() {
    bool answered = false;
    {
        PipeWireConnection& connection = PipeWireConnection::instance();
        if (connection.loop() != nullptr) {
            PipeWireLock lock(connection.loop());
            try {
                connection.readyCore("Connecting to PipeWire");
                answered = true;
            } catch (const PianoHostError&) {
            }
        }
    }
    // Runs after the inner block has ended, so the lock on the connection's loop is already
    // released when the connection is shut down.
    if (!answered) PipeWireConnection::shutdown();
    return answered;
}

}  // namespace

AudioBackendServices openAudioBackend(bool withStream, const std::optional<std::string>& midiInput) {
    const char* forced = std::getenv("QUILLORA_AUDIO");
    // The test is handed over as a function, not as a result, so no connection is attempted unless
    // the chooser calls it.
    const auto choice = chooseAudioBackend(forced != nullptr ? std::optional<std::string_view>(forced) : std::nullopt,
                                           pipewireServerAnswers);
    if (!choice) fail(invalidAudioBackendMessage);
    writeStandardErrorLine(audioBackendLine(*choice));
    AudioBackendServices services;
    if (choice->backend == AudioBackend::pipewire) {
        services.pipewire = true;
        services.devices = std::make_shared<PipeWireDeviceSystem>();
        // A MIDI input implies a stream, so `withStream` is not consulted here. `stream` and
        // `midiOutput` then share one object: audio code uses the first, MIDI code the second.
        if (midiInput) {
            services.midiOutput = std::make_shared<PipeWireMidiOutput>(midiInput, pipewireNodeLatency());
            services.stream = services.midiOutput;
        } else if (withStream) {
            services.stream = std::make_shared<PipeWireOutputStream>();
        }
    } else {
        // Checked only now because the backend must be known first; the line naming the choice has
        // already been written.
        if (midiInput) fail(midiInputNeedsPipeWireMessage);
        services.devices = std::make_shared<PulseDeviceSystem>();
        if (withStream) services.stream = std::make_shared<PulseOutputStream>();
    }
    return services;
}

}  // namespace quillora
