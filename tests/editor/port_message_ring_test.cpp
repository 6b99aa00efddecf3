// The ring that carries port messages between a plug-in's UI and the render thread.
#include "core/port_message_ring.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quillora {
namespace {

TEST(PortMessageRing, CarriesMessagesInOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
    PortMessageRing ring(64, 20);  // room for two 12-byte headers with 20-byte bodies
    char body[32] = {};
    PortMessageHeader header;
    // In lap 0 the bodies are 9 and 4 bytes, so with headers at least 37 of the 64 bytes are taken
    // and a third message of 32 cannot fit. Further laps carry the positions past the end of the
    // buffer.
    for (int lap = 0; lap < 10; ++lap) {
        const std::string first = "lap " + std::to_string(lap) + " one";
        ASSERT_TRUE(ring.push(1, 7, static_cast<uint32_t>(first.size()), first.data()));
        ASSERT_TRUE(ring.push(2, 0, 4, "abcd"));
        EXPECT_FALSE(ring.push(3, 0, 20, "xxxxxxxxxxxxxxxxxxxx")) << "full";
        ASSERT_TRUE(ring.pop(header, body));
        EXPECT_EQ(header.port, 1u);
        EXPECT_EQ(header.protocol, 7u);
        EXPECT_EQ(std::string(body, header.size), first);
        ASSERT_TRUE(ring.pop(header, body));
        EXPECT_EQ(header.port, 2u);
        EXPECT_EQ(std::string(body, header.size), "abcd");
        EXPECT_FALSE(ring.pop(header, body));
    }
    EXPECT_FALSE(ring.push(1, 0, 21, body)) << "larger than the largest body";
    // Ten refusals for a full ring, one per lap, and one for the oversized body.
    EXPECT_EQ(ring.dropped(), 11u);
}

TEST(PortMessageRing, OneProducerAndOneConsumerSeeEveryMessageWhole) {
    PortMessageRing ring(1 << 10, 64);
    constexpr uint32_t count = 100000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < count;) {
            uint32_t words[16];
            // Sizes cycle from 4 to 64 bytes, the largest body allowed. Every word holds the
            // message's number, so a mixture of two messages would show.
            const uint32_t size = 1 + i % 16;
            for (uint32_t w = 0; w < size; ++w) words[w] = i;
            // A refused message is tried again with the same number, so none is skipped.
            if (ring.push(i, 0, size * 4, words)) ++i;
        }
    });
    uint32_t next = 0;
    uint32_t words[16];
    PortMessageHeader header;
    uint32_t mismatches = 0;
    while (next < count) {
        if (!ring.pop(header, words)) continue;
        bool whole = header.port == next && header.size == (1 + next % 16) * 4;
        for (uint32_t w = 0; whole && w < header.size / 4; ++w) whole = words[w] == next;
        if (!whole) ++mismatches;
        // Advances after a mismatch too, so the loop ends once count messages have been popped.
        ++next;
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace quillora
