/*
 * Reserves the frame's exact length, the 2 being both line feeds, so appending needs no regrowth.
 */
#include "core/protocol.hpp"

namespace quillora {

std::string frameHostMessage(std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + hostMessagePrefix.size() + 2);
    frame += '\n';
    frame += hostMessagePrefix;
    frame += payload;
    frame += '\n';
    return frame;
}

}  // namespace quillora
