/*
 * Pins the byte layout of a framed host message and shows that a reader splitting the stream into
 * lines can find the messages, even after unfinished output.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quillora {
namespace {

TEST(FrameHostMessage, WrapsPayloadBetweenLineFeedPrefixAndLineFeed) {
    EXPECT_EQ(hostMessagePrefix, "QUILLORA_JSON ");
    EXPECT_EQ(hostMessagePrefix.size(), 14u);
    EXPECT_EQ(pianoHostProtocolVersion, 1);

    EXPECT_EQ(frameHostMessage(""), std::string("\nQUILLORA_JSON \n"));
    EXPECT_EQ(frameHostMessage("").size(), 16u);

    // Copied byte for byte, including bytes the writer never produces (a line feed, a NUL).
    const std::string payload("{\"a\":1}\n\0x", 10);
    // The 16 extra bytes are the 14 of the prefix and two line feeds, so the payload starts at
    // offset 15.
    const std::string frame = frameHostMessage(payload);
    ASSERT_EQ(frame.size(), payload.size() + 16);
    EXPECT_EQ(frame.substr(15, payload.size()), payload);
    EXPECT_EQ(frame.front(), '\n');
    EXPECT_EQ(frame.back(), '\n');
}

TEST(FrameHostMessage, ConsecutiveFramesReadAsEmptyLineThenMessageLine) {
    // The leading line feed ends the unfinished text, so the prefix starts its own line. Between
    // two frames it adds an empty line.
    std::istringstream stream("partial output" + frameHostMessage("{\"id\":1}") + frameHostMessage("{\"id\":2}"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"partial output", "QUILLORA_JSON {\"id\":1}", "", "QUILLORA_JSON {\"id\":2}"}));
}

}  // namespace
}  // namespace quillora
