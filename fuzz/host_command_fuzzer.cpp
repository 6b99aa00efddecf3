// Feeds arbitrary bytes to the serve command decoder. A line may only decode, or fail with one of the
// two decoding errors; any other exception escapes and aborts the run, as does any memory error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/host_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::optional<int64_t> peeked = quillora::peekId(line);
    try {
        const quillora::HostCommand command = quillora::decode(line);
        // A line that decodes carries a well-formed id, and peekId must find the same one.
        if (quillora::id(command) != peeked) std::abort();
        if (const auto* midi = std::get_if<quillora::command::Midi>(&command)) {
            if (midi->bytes.empty() || midi->bytes.size() > 3) std::abort();
        }
        if (const auto* volume = std::get_if<quillora::command::Volume>(&command)) {
            if (!(volume->percent >= 0 && volume->percent <= 100)) std::abort();
        }
        // JSON has no infinity or NaN: a set's value is always finite.
        if (const auto* set = std::get_if<quillora::command::Set>(&command)) {
            if (!std::isfinite(set->value)) std::abort();
        }
    } catch (const quillora::HostCommandError&) {
    } catch (const quillora::CommandJsonError&) {
    }
    return 0;
}
