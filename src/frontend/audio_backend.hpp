// The audio backend of `serve` and `list`: PipeWire or PulseAudio, chosen once at start-up.
#pragma once

#include <memory>

#include "core/audio_output.hpp"

namespace quillora {

/// The device system and (when asked for) the output stream of the chosen backend.
struct AudioBackendServices {
    std::shared_ptr<AudioDeviceSystem> devices;
    std::shared_ptr<AudioOutputStream> stream;  // null unless asked for
};

/// Chooses the backend: QUILLORA_AUDIO ("pipewire" or "pulseaudio") when set, else PipeWire when a
/// PipeWire server answers (the socket PIPEWIRE_REMOTE names, else "pipewire-0" in
/// PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR), else PulseAudio. Writes one standard-error line that
/// names the choice and creates its device system and, with `withStream`, its output stream. Any
/// other QUILLORA_AUDIO value fails the process (error event, status 1). Main thread, before any
/// other thread uses audio.
AudioBackendServices openAudioBackend(bool withStream);

}  // namespace quillora
