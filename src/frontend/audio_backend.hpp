// The audio backend of `serve` and `list`: PipeWire or PulseAudio, chosen once at start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/audio_output.hpp"

namespace quillora {

class PipeWireMidiOutput;

/// What `--midi-input` and `midiInput` answer on PulseAudio.
inline constexpr const char* midiInputNeedsPipeWireMessage =
    "MIDI input needs the PipeWire backend (PulseAudio has no MIDI graph)";

/// The device system and (when asked for) the output stream of the chosen backend.
struct AudioBackendServices {
    std::shared_ptr<AudioDeviceSystem> devices;
    std::shared_ptr<AudioOutputStream> stream;  // null unless asked for
    /// True on the PipeWire backend.
    bool pipewire = false;
    /// The stream again when it has a MIDI input port (`midiInput` given on PipeWire), else null.
    std::shared_ptr<PipeWireMidiOutput> midiOutput;
};

/// Chooses the backend: QUILLORA_AUDIO ("pipewire" or "pulseaudio") when set, else PipeWire when a
/// PipeWire server answers (the socket PIPEWIRE_REMOTE names, else "pipewire-0" in
/// PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR), else PulseAudio. Writes one standard-error line that
/// names the choice and creates its device system and, with `withStream`, its output stream. Any
/// other QUILLORA_AUDIO value fails the process (error event, status 1). Main thread, before any
/// other thread uses audio.
/// With `midiInput` (the output stream is then asked for too): on PipeWire the stream is a node with
/// a MIDI input port linked to that source (`PipeWireMidiOutput`); on PulseAudio it fails the process
/// with `midiInputNeedsPipeWireMessage`.
AudioBackendServices openAudioBackend(bool withStream, const std::optional<std::string>& midiInput = std::nullopt);

}  // namespace quillora
