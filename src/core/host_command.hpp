// Decoding of the one-line JSON commands that the parent sends in `serve` mode.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora {

/// A decoded command that the host refuses: a bad "bytes"/"percent" value (`invalid`), or a command
/// word it does not know (`unknown`). The carried text is for comparison only; the description is
/// the generic sentence "The operation couldn't be completed. (PianoHostCore.HostCommandError error N.)"
/// with N = 0 for `invalid` and 1 for `unknown`.
class HostCommandError : public std::exception {
public:
    enum class Kind { invalid = 0, unknown = 1 };

    /// `key` is the offending field: "bytes" or "percent".
    static HostCommandError invalid(std::string key);
    /// `word` is the command word exactly as received.
    static HostCommandError unknown(std::string word);

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    /// The case number shown in the description.
    int code() const noexcept { return static_cast<int>(kind_); }

    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    /// Same case and same text.
    bool operator==(const HostCommandError& other) const noexcept {
        return kind_ == other.kind_ && text_ == other.text_;
    }

private:
    HostCommandError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
};

/// The line is not a well-formed command object: not UTF-8 JSON, not an object, no string "command",
/// or one of the known keys holds a value of the wrong kind. what() is one sentence naming the problem.
class CommandJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The six commands, each with the optional id of its line.
namespace command {

struct Midi {
    std::optional<int64_t> id;
    /// One to three raw bytes, status first, exactly as sent.
    std::vector<uint8_t> bytes;
    /// Frames at the live output rate; 0 means at once.
    uint32_t delayFrames = 0;
    bool operator==(const Midi&) const = default;
};

struct Volume {
    std::optional<int64_t> id;
    /// Always within 0...100.
    double percent = 0;
    bool operator==(const Volume&) const = default;
};

struct Output {
    std::optional<int64_t> id;
    /// Absent: no device was named (follow the system default).
    std::optional<std::string> name;
    bool operator==(const Output&) const = default;
};

struct ShowEditor {
    std::optional<int64_t> id;
    bool operator==(const ShowEditor&) const = default;
};

struct SaveState {
    std::optional<int64_t> id;
    bool operator==(const SaveState&) const = default;
};

struct Shutdown {
    std::optional<int64_t> id;
    bool operator==(const Shutdown&) const = default;
};

/// Lists the instrument's presets.
struct Presets {
    std::optional<int64_t> id;
    bool operator==(const Presets&) const = default;
};

/// Applies one preset, named by its label ("name") or its URI ("uri"); exactly one of them.
struct LoadPreset {
    std::optional<int64_t> id;
    /// The name or the URI, whichever the line gave.
    std::string preset;
    bool byUri = false;
    bool operator==(const LoadPreset&) const = default;
};

/// Saves the instrument's state as the user preset "name".
struct SavePreset {
    std::optional<int64_t> id;
    std::string name;
    bool operator==(const SavePreset&) const = default;
};

/// Removes a user preset, named as `loadPreset` names one.
struct DeletePreset {
    std::optional<int64_t> id;
    std::string preset;
    bool byUri = false;
    bool operator==(const DeletePreset&) const = default;
};

/// Lists the instrument's parameters.
struct Parameters {
    std::optional<int64_t> id;
    bool operator==(const Parameters&) const = default;
};

/// Sets one parameter (a control port's symbol or a property's URI), at once or `delayFrames` output
/// frames after the line was read, as `midi` counts them.
struct Set {
    std::optional<int64_t> id;
    std::string parameter;
    double value = 0;
    uint32_t delayFrames = 0;
    bool operator==(const Set&) const = default;
};

/// Starts (`on`) or stops the parameter events.
struct WatchParameters {
    std::optional<int64_t> id;
    bool on = false;
    bool operator==(const WatchParameters&) const = default;
};

struct MidiInput {
    std::optional<int64_t> id;
    /// The MIDI source to link from now on; absent: none (the input is removed).
    std::optional<std::string> source;
    bool operator==(const MidiInput&) const = default;
};

struct WatchMidiInput {
    std::optional<int64_t> id;
    /// Whether `midiIn` events are written from now on.
    bool on = false;
    bool operator==(const WatchMidiInput&) const = default;
};

}  // namespace command

using HostCommand = std::variant<command::Midi, command::Volume, command::Output, command::ShowEditor,
                                 command::SaveState, command::Shutdown, command::Presets, command::LoadPreset,
                                 command::SavePreset, command::DeletePreset, command::Parameters, command::Set,
                                 command::WatchParameters, command::MidiInput, command::WatchMidiInput>;

/// Decodes one input line (without its terminator). Pure; any thread.
///
/// Raises `CommandJsonError` when the line is not a valid command object. All six keys ("id", "command",
/// "bytes", "delayFrames", "percent", "name") are checked for every command; a missing or null optional
/// key is absent and other keys are ignored. Integer keys ("id", "delayFrames", the elements of "bytes")
/// take integer literals within the key's range, exactly. A whole number written with a fraction or an
/// exponent also counts (3.0 and 3e0 are 3) while its magnitude is below 2^53, where a double holds every
/// integer exactly; 3.5, 1e19, or 9223372036854775808 for "id" are refused.
/// The preset commands read their own keys ("uri") only when the line carries them; `loadPreset` without
/// exactly one of "name" and "uri" raises `CommandJsonError`, as does `deletePreset`; `savePreset` needs "name".
/// `set` needs a string "parameter" and a number "value"; `watchParameters` a boolean "on".
/// Raises `HostCommandError` for a well-formed object that the host refuses: `invalid("bytes")`,
/// `invalid("percent")` or `unknown(word)`. `midiInput` also reads "source" (a string, or absent or
/// null) and `watchMidiInput` "on" (a boolean, required: else `invalid("on")`); other commands do not
/// look at those keys.
HostCommand decode(std::string_view line);

/// The "id" of a line, for answering a line that failed to decode; absent when the line is not a JSON
/// object or its "id" is missing, null or not an integer in range. The command word is not looked at.
std::optional<int64_t> peekId(std::string_view line) noexcept;

/// The MIDI bytes of a `midi` command: 1 to 3 values, each 0...255, else `HostCommandError::invalid("bytes")`.
/// No MIDI meaning is checked.
std::vector<uint8_t> validatedBytes(const std::optional<std::vector<int64_t>>& values);

/// The id that any command carries.
std::optional<int64_t> id(const HostCommand& command) noexcept;

}  // namespace quillora
