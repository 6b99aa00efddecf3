// The frame around every message written to the parent process, and the protocol version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora {

/// Reported as "protocol" in the ready events of `serve` and `render`.
inline constexpr int64_t pianoHostProtocolVersion = 1;

/// Starts every message line, so the parent can tell messages from anything else on standard output.
inline constexpr std::string_view hostMessagePrefix = "QUILLORA_JSON ";

/// "\n" + prefix + payload + "\n". The leading line feed makes the prefix start a line even after
/// unterminated output. The payload is copied unchanged and not inspected. Any thread.
std::string frameHostMessage(std::string_view payload);

}  // namespace quillora
