/*
 * Builds the host's errors through named factories that fix the kind, and composes the description
 * once, in the constructor, so that what() can hand out a pointer into the stored string. That
 * pointer lasts as long as the error object.
 */
#include "core/errors.hpp"

#include <utility>

namespace quillora {

namespace {

// Only the audio kind puts the status into its text: "Selecting audio output" with status -5 gives
// "Selecting audio output failed (CoreAudio -5)".
std::string composeDescription(PianoHostError::Kind kind, const std::string& text, int32_t status) {
    switch (kind) {
        case PianoHostError::Kind::pluginNotFound:
            return text + " Audio Unit is not installed";
        case PianoHostError::Kind::instantiate:
            return "Audio Unit instantiation failed: " + text;
        case PianoHostError::Kind::audio:
            return text + " failed (CoreAudio " + std::to_string(status) + ")";
        case PianoHostError::Kind::invalidState:
            return "Plug-in state is not a property-list dictionary: " + text;
        case PianoHostError::Kind::io:
            return text;
    }
    return text;
}

}  // namespace

// Members initialise in the order the class declares them, so description_ must stay declared
// last: it reads text_ after the argument has been moved there.
PianoHostError::PianoHostError(Kind kind, std::string text, int32_t status)
    : kind_(kind), text_(std::move(text)), status_(status), description_(composeDescription(kind_, text_, status_)) {}

PianoHostError PianoHostError::pluginNotFound(std::string pluginName) {
    return {Kind::pluginNotFound, std::move(pluginName), 0};
}
PianoHostError PianoHostError::instantiate(std::string reason) {
    return {Kind::instantiate, std::move(reason), 0};
}
PianoHostError PianoHostError::audio(std::string operation, int32_t status) {
    return {Kind::audio, std::move(operation), status};
}
PianoHostError PianoHostError::invalidState(std::string path) {
    return {Kind::invalidState, std::move(path), 0};
}
PianoHostError PianoHostError::io(std::string message) {
    return {Kind::io, std::move(message), 0};
}
PianoHostError PianoHostError::noOutputUnit() {
    return io("AVAudioEngine has no output Audio Unit");
}

// Takes a reference because a copy sliced to std::exception would lose the description.
std::string describeError(const std::exception& error) {
    if (const auto* hostError = dynamic_cast<const PianoHostError*>(&error)) return hostError->errorDescription();
    return error.what();
}

}  // namespace quillora
