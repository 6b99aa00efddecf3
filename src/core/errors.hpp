// Error values raised by the host library and reported once, at the top of each command.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quillora {

/// The host library's one error type for everything that touches the platform.
/// Its description is the only text of it that reaches the parent process.
class PianoHostError : public std::exception {
public:
    enum class Kind { pluginNotFound, instantiate, audio, invalidState, io };

    static PianoHostError pluginNotFound(std::string pluginName);
    static PianoHostError instantiate(std::string reason);
    static PianoHostError audio(std::string operation, int32_t status);
    static PianoHostError invalidState(std::string path);
    static PianoHostError io(std::string message);
    /// No playback stream can be made at all (no server connection to make it on): the `io` error
    /// "AVAudioEngine has no output Audio Unit".
    static PianoHostError noOutputUnit();

    Kind kind() const noexcept { return kind_; }
    /// The payload text: plug-in name, reason, operation, path or message, by case.
    const std::string& text() const noexcept { return text_; }
    /// The status code of an `audio` error (0 for the other cases).
    int32_t status() const noexcept { return status_; }

    /// The error's fixed description, e.g. "Pianoteq Audio Unit is not installed".
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    PianoHostError(Kind kind, std::string text, int32_t status);

    Kind kind_;
    std::string text_;
    int32_t status_;
    std::string description_;
};

/// The description of any error as it is reported to the parent: the fixed text of our own
/// errors, the message of others.
std::string describeError(const std::exception& error);

}  // namespace quillora
