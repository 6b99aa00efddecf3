// Which audio backend plays: the one the user forces, else PipeWire when its server answers, else
// PulseAudio. Pure: the forcing value and the question to the server come from the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

enum class AudioBackend { pipewire, pulseaudio };

/// The backend and why it was chosen, as said on standard error at start-up.
struct AudioBackendChoice {
    AudioBackend backend = AudioBackend::pulseaudio;
    std::string reason;

    friend bool operator==(const AudioBackendChoice&, const AudioBackendChoice&) = default;
};

/// The message for a forcing value that names no backend.
inline constexpr std::string_view invalidAudioBackendMessage = "QUILLORA_AUDIO must be pipewire or pulseaudio";

/// `forced` is the value of QUILLORA_AUDIO (absent when unset; empty counts as unset): "pipewire" or
/// "pulseaudio" (exact text) choose that backend without asking anything; otherwise
/// `pipewireAnswers()` decides. Absent when `forced` is any other text. Calling thread.
std::optional<AudioBackendChoice> chooseAudioBackend(const std::optional<std::string_view>& forced,
                                                     const std::function<bool()>& pipewireAnswers);

/// The standard-error line that names the choice, e.g.
/// "audio backend: PipeWire (a PipeWire server answered)\n". Any thread.
std::string audioBackendLine(const AudioBackendChoice& choice);

}  // namespace quillora
