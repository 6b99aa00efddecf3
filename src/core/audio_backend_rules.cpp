/*
 * Settles the backend from a forced name or, failing that, from one call to the supplied probe,
 * and carries the reason along so that the start-up line can quote it.
 */
#include "core/audio_backend_rules.hpp"

namespace quillora {

std::optional<AudioBackendChoice> chooseAudioBackend(const std::optional<std::string_view>& forced,
                                                     const std::function<bool()>& pipewireAnswers) {
    if (forced && !forced->empty()) {
        if (*forced == "pipewire") return AudioBackendChoice{AudioBackend::pipewire, "QUILLORA_AUDIO=pipewire"};
        if (*forced == "pulseaudio") return AudioBackendChoice{AudioBackend::pulseaudio, "QUILLORA_AUDIO=pulseaudio"};
        // A name in the wrong case, such as "PipeWire", ends here without calling the probe, so
        // the caller can tell it apart from an unset value.
        return std::nullopt;
    }
    if (pipewireAnswers()) return AudioBackendChoice{AudioBackend::pipewire, "a PipeWire server answered"};
    return AudioBackendChoice{AudioBackend::pulseaudio, "no PipeWire server answered"};
}

std::string audioBackendLine(const AudioBackendChoice& choice) {
    const char* name = choice.backend == AudioBackend::pipewire ? "PipeWire" : "PulseAudio";
    return std::string("audio backend: ") + name + " (" + choice.reason + ")\n";
}

}  // namespace quillora
