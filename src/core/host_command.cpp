#include "core/host_command.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/utf8.hpp"

namespace quillora {

namespace {

/// At most this many bytes of a token are quoted in an error message.
constexpr size_t quotedTokenBytes = 40;

using Json = nlohmann::json;

std::string genericDescription(HostCommandError::Kind kind) {
    return "The operation couldn't be completed. (PianoHostCore.HostCommandError error " +
           std::to_string(static_cast<int>(kind)) + ".)";
}

/// "a string", "an array", or the number itself, for messages about a value of the wrong kind.
std::string describeValue(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.dump();
        default:
            return "a binary value";
    }
}

/// The value as an integer within [minimum, maximum], or absent when it is not a number with a whole
/// value in that range. Plain integer literals are exact over the whole int64 range. A number written with
/// a fraction or exponent (3.0, 3e0) is read as a double and counts when that double is whole and below
/// 2^53 in magnitude, where doubles still hold every integer; beyond it the literal may have been rounded.
std::optional<int64_t> integralIn(const Json& value, int64_t minimum, int64_t maximum) {
    int64_t result = 0;
    if (value.is_number_unsigned()) {
        const uint64_t unsignedValue = value.get<uint64_t>();
        if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        result = static_cast<int64_t>(unsignedValue);
    } else if (value.is_number_integer()) {
        result = value.get<int64_t>();
    } else if (value.is_number_float()) {
        constexpr double exactIntegerLimit = 9007199254740992.0;  // 2^53
        const double floating = value.get<double>();
        if (!(std::fabs(floating) < exactIntegerLimit) || std::trunc(floating) != floating) return std::nullopt;
        result = static_cast<int64_t>(floating);
    } else {
        return std::nullopt;
    }
    if (result < minimum || result > maximum) return std::nullopt;
    return result;
}

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t uint32Max = std::numeric_limits<uint32_t>::max();

/// The envelope of one command line, each key checked for its kind.
struct CommandEnvelope {
    std::optional<int64_t> id;
    std::string command;
    std::optional<std::vector<int64_t>> bytes;
    std::optional<uint32_t> delayFrames;
    std::optional<double> percent;
    std::optional<std::string> name;
};

[[noreturn]] void wrongKind(const char* key, const char* expected, const Json& value) {
    throw CommandJsonError(std::string("The \"") + key + "\" value must be " + expected + ", but it is " +
                           describeValue(value) + ".");
}

/// The value of `key`, or null when the object lacks it; null means absent.
const Json* presentValue(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

/// The parser's reason with the token it quotes last ("last read: '...'", "parsing '...'") cut to a
/// short prefix: a string of a megabyte must not come back whole in the error event.
std::string withShortQuotedToken(std::string reason) {
    for (const std::string_view opening : {std::string_view("last read: '"), std::string_view("parsing '")}) {
        const size_t open = reason.find(opening);
        if (open == std::string::npos) continue;
        const size_t start = open + opening.size();
        const size_t end = reason.size() > start && reason.back() == '\'' ? reason.size() - 1 : reason.size();
        const std::string_view token = std::string_view(reason).substr(start, end - start);
        const size_t kept = utf8PrefixLength(token, quotedTokenBytes);
        if (kept == token.size()) return reason;
        std::string shortened = reason.substr(0, start + kept);
        shortened += "...' (" + std::to_string(token.size()) + " bytes)";
        return shortened;
    }
    return reason;
}

Json parseObject(std::string_view line) {
    // The parser takes a NUL byte for the end of the input; JSON text never holds a raw one.
    if (const size_t nul = line.find('\0'); nul != std::string_view::npos) {
        throw CommandJsonError("The command line is not valid JSON: it holds a NUL byte at offset " +
                               std::to_string(nul) + ".");
    }
    Json document;
    try {
        document = Json::parse(line.begin(), line.end());
    } catch (const Json::exception& error) {
        // A syntax error, or a number too large for a double. Drop the library's
        // "[json.exception.parse_error.101] " tag; keep its position and reason.
        std::string reason = error.what();
        if (const auto tagEnd = reason.find("] ");
            reason.starts_with("[json.exception.") && tagEnd != std::string::npos) {
            reason.erase(0, tagEnd + 2);
        }
        throw CommandJsonError("The command line is not valid JSON: " + withShortQuotedToken(std::move(reason)));
    }
    if (!document.is_object()) {
        throw CommandJsonError("The command line must be a JSON object, but it is " + describeValue(document) + ".");
    }
    return document;
}

std::optional<int64_t> readId(const Json& object) {
    const Json* value = presentValue(object, "id");
    if (!value) return std::nullopt;
    const auto id = integralIn(*value, int64Min, int64Max);
    if (!id) wrongKind("id", "an integer within the signed 64-bit range", *value);
    return id;
}

CommandEnvelope readEnvelope(const Json& object) {
    CommandEnvelope envelope;
    envelope.id = readId(object);

    const auto command = object.find("command");
    if (command == object.end()) throw CommandJsonError("The command object has no \"command\" key.");
    if (!command->is_string()) wrongKind("command", "a string", *command);
    envelope.command = command->get<std::string>();

    if (const Json* bytes = presentValue(object, "bytes")) {
        if (!bytes->is_array()) wrongKind("bytes", "an array of integers", *bytes);
        std::vector<int64_t> values;
        values.reserve(std::min<size_t>(bytes->size(), 4));
        for (size_t index = 0; index < bytes->size(); ++index) {
            const auto value = integralIn((*bytes)[index], int64Min, int64Max);
            if (!value) {
                throw CommandJsonError("Element " + std::to_string(index) +
                                       " of \"bytes\" must be an integer within the signed 64-bit range, but it is " +
                                       describeValue((*bytes)[index]) + ".");
            }
            values.push_back(*value);
        }
        envelope.bytes = std::move(values);
    }

    if (const Json* delay = presentValue(object, "delayFrames")) {
        const auto frames = integralIn(*delay, 0, uint32Max);
        if (!frames) wrongKind("delayFrames", "an integer from 0 to 4294967295", *delay);
        envelope.delayFrames = static_cast<uint32_t>(*frames);
    }

    if (const Json* percent = presentValue(object, "percent")) {
        if (!percent->is_number()) wrongKind("percent", "a number", *percent);
        envelope.percent = percent->get<double>();
    }

    if (const Json* name = presentValue(object, "name")) {
        if (!name->is_string()) wrongKind("name", "a string", *name);
        envelope.name = name->get<std::string>();
    }
    return envelope;
}

/// The string of a key that only some commands read; absent when missing or null.
std::optional<std::string> optionalString(const Json& object, const char* key) {
    const Json* value = presentValue(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) wrongKind(key, "a string", *value);
    return value->get<std::string>();
}

/// The preset a `loadPreset` or `deletePreset` line names: its "name" or its "uri", exactly one.
template <typename Command>
Command decodeNamedPreset(CommandEnvelope envelope, const Json& object) {
    std::optional<std::string> uri = optionalString(object, "uri");
    if (envelope.name.has_value() == uri.has_value()) {
        throw CommandJsonError("The " + envelope.command + " command needs either a \"name\" or a \"uri\" string, " +
                               std::string(uri ? "not both." : "but it has neither."));
    }
    if (uri) return Command{envelope.id, std::move(*uri), true};
    return Command{envelope.id, std::move(*envelope.name), false};
}

}  // namespace

HostCommandError::HostCommandError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(genericDescription(kind)) {}

HostCommandError HostCommandError::invalid(std::string key) {
    return {Kind::invalid, std::move(key)};
}
HostCommandError HostCommandError::unknown(std::string word) {
    return {Kind::unknown, std::move(word)};
}

std::vector<uint8_t> validatedBytes(const std::optional<std::vector<int64_t>>& values) {
    if (!values || values->empty() || values->size() > 3) throw HostCommandError::invalid("bytes");
    std::vector<uint8_t> bytes;
    bytes.reserve(values->size());
    for (const int64_t value : *values) {
        if (value < 0 || value > 255) throw HostCommandError::invalid("bytes");
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

HostCommand decode(std::string_view line) {
    const Json object = parseObject(line);
    CommandEnvelope envelope = readEnvelope(object);
    const std::string& word = envelope.command;
    if (word == "midi") {
        return command::Midi{envelope.id, validatedBytes(envelope.bytes), envelope.delayFrames.value_or(0)};
    }
    if (word == "volume") {
        if (!envelope.percent || !std::isfinite(*envelope.percent)) throw HostCommandError::invalid("percent");
        const double percent = *envelope.percent < 0 ? 0 : (*envelope.percent > 100 ? 100 : *envelope.percent);
        return command::Volume{envelope.id, percent};
    }
    if (word == "output") return command::Output{envelope.id, std::move(envelope.name)};
    if (word == "showEditor") return command::ShowEditor{envelope.id};
    if (word == "saveState") return command::SaveState{envelope.id};
    if (word == "shutdown") return command::Shutdown{envelope.id};
    if (word == "presets") return command::Presets{envelope.id};
    if (word == "loadPreset") return decodeNamedPreset<command::LoadPreset>(std::move(envelope), object);
    if (word == "savePreset") {
        if (!envelope.name) throw CommandJsonError("The savePreset command needs a \"name\" string.");
        return command::SavePreset{envelope.id, std::move(*envelope.name)};
    }
    if (word == "deletePreset") return decodeNamedPreset<command::DeletePreset>(std::move(envelope), object);
    if (word == "parameters") return command::Parameters{envelope.id};
    if (word == "set") {
        std::optional<std::string> parameter = optionalString(object, "parameter");
        if (!parameter) throw CommandJsonError("The set command needs a \"parameter\" string.");
        const Json* value = presentValue(object, "value");
        if (!value) throw CommandJsonError("The set command needs a \"value\" number.");
        if (!value->is_number()) wrongKind("value", "a number", *value);
        return command::Set{envelope.id, std::move(*parameter), value->get<double>(), envelope.delayFrames.value_or(0)};
    }
    if (word == "watchParameters") {
        const Json* on = presentValue(object, "on");
        if (!on) throw CommandJsonError("The watchParameters command needs an \"on\" boolean.");
        if (!on->is_boolean()) wrongKind("on", "true or false", *on);
        return command::WatchParameters{envelope.id, on->get<bool>()};
    }
    if (word == "midiInput") {
        std::optional<std::string> source;
        if (const Json* value = presentValue(object, "source")) {
            if (!value->is_string()) wrongKind("source", "a string", *value);
            source = value->get<std::string>();
        }
        return command::MidiInput{envelope.id, std::move(source)};
    }
    if (word == "watchMidiInput") {
        const Json* on = presentValue(object, "on");
        if (!on) throw HostCommandError::invalid("on");
        if (!on->is_boolean()) wrongKind("on", "a boolean", *on);
        return command::WatchMidiInput{envelope.id, on->get<bool>()};
    }
    throw HostCommandError::unknown(word);
}

std::optional<int64_t> peekId(std::string_view line) noexcept {
    try {
        if (line.find('\0') != std::string_view::npos) return std::nullopt;
        const Json document = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
        if (!document.is_object()) return std::nullopt;  // also a parse failure, which yields "discarded"
        const Json* value = presentValue(document, "id");
        if (!value) return std::nullopt;
        return integralIn(*value, int64Min, int64Max);
    } catch (...) {
        // Out of memory on a huge line: the id is simply unknown.
        return std::nullopt;
    }
}

std::optional<int64_t> id(const HostCommand& command) noexcept {
    return std::visit([](const auto& payload) { return payload.id; }, command);
}

}  // namespace quillora
