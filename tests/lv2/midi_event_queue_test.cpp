/*
 * Checks a bounded MIDI queue on one thread first, then with several producers pushing while one
 * consumer pops. The single-threaded tests fill, empty, clear and wrap the queue and read the
 * outcome from what push, pop and dropped() return. The threaded test uses the same counter to
 * account for the messages that did not fit.
 */
#include "core/midi_event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillora {
namespace {

QueuedMidiMessage message(int64_t time, uint8_t key = 60) {
    QueuedMidiMessage m;
    m.sampleTime = time;
    m.length = 3;
    m.bytes = {0x90, key, 100};
    return m;
}

TEST(MidiEventQueue, KeepsOrderAndDropsTheNewestWhenFull) {
    MidiEventQueue queue(3);
    EXPECT_EQ(queue.capacity(), 3u);
    for (int64_t t = 0; t < 3; ++t) EXPECT_TRUE(queue.push(message(t)));
    // The queue already holds 0, 1 and 2, so these two pushes fail and bring the count to 2
    // without displacing a waiting message.
    EXPECT_FALSE(queue.push(message(99)));
    EXPECT_FALSE(queue.push(message(100)));
    EXPECT_EQ(queue.dropped(), 2u);

    QueuedMidiMessage popped;
    ASSERT_TRUE(queue.pop(popped));
    EXPECT_EQ(popped.sampleTime, 0);
    // One slot is free again: the next push fits, and order stays first-in first-out.
    EXPECT_TRUE(queue.push(message(3)));
    for (int64_t expected : {1, 2, 3}) {
        ASSERT_TRUE(queue.pop(popped));
        EXPECT_EQ(popped.sampleTime, expected);
    }
    EXPECT_FALSE(queue.pop(popped));
    EXPECT_EQ(queue.dropped(), 2u);
}

TEST(MidiEventQueue, CopiesTheBytesAndRefusesBadLengthsWithoutCountingThem) {
    MidiEventQueue queue(4);
    uint8_t bytes[3] = {0xB0, 64, 127};
    EXPECT_TRUE(queue.push(7, 1, 3, bytes));
    bytes[0] = 0;  // read only during the call
    // Lengths 0 and 4 and a null pointer are refused as bad input, so they leave dropped() at 0,
    // unlike a push onto a full queue.
    EXPECT_FALSE(queue.push(0, 0, 0, bytes));
    EXPECT_FALSE(queue.push(0, 0, 4, bytes));
    EXPECT_FALSE(queue.push(0, 0, 1, nullptr));
    EXPECT_EQ(queue.dropped(), 0u);

    QueuedMidiMessage popped;
    ASSERT_TRUE(queue.pop(popped));
    EXPECT_EQ(popped.sampleTime, 7);
    EXPECT_EQ(popped.cable, 1);
    EXPECT_EQ(popped.length, 3);
    EXPECT_EQ(popped.bytes, (std::array<uint8_t, 3>{0xB0, 64, 127}));
    EXPECT_FALSE(queue.pop(popped));
}

TEST(MidiEventQueue, ClearEmptiesAndTheQueueWrapsAroundManyTimes) {
    MidiEventQueue queue(5);
    for (int64_t t = 0; t < 4; ++t) queue.push(message(t));
    queue.clear();
    QueuedMidiMessage popped;
    EXPECT_FALSE(queue.pop(popped));
    for (int64_t t = 0; t < 1000; ++t) {
        ASSERT_TRUE(queue.push(message(t)));
        ASSERT_TRUE(queue.pop(popped));
        ASSERT_EQ(popped.sampleTime, t);
    }
}

// Four producers race one consumer: nothing is lost or duplicated beyond what is counted as
// dropped, and each producer's messages come out in the order it pushed them.
TEST(MidiEventQueue, ManyProducersOneConsumer) {
    constexpr int producers = 4;
    constexpr int64_t perProducer = 50'000;
    MidiEventQueue queue(256);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // The result of push is ignored because a full queue is expected here. The key byte
            // carries the producer's number, which lets the consumer check the order of one
            // producer apart from the others.
            for (int64_t i = 0; i < perProducer; ++i) queue.push(message(i, static_cast<uint8_t>(p)));
            finished.fetch_add(1);
        });
    }
    std::vector<int64_t> last(producers, -1);
    uint64_t received = 0;
    QueuedMidiMessage popped;
    for (;;) {
        // Read before draining, not after: otherwise a producer could push its last messages
        // between the final failed pop and this load, and the loop would end with them still
        // queued.
        const bool done = finished.load() == producers;
        while (queue.pop(popped)) {
            const int producer = popped.bytes[1];
            ASSERT_LT(producer, producers);
            // Strictly greater catches duplicates and reordering but allows the gaps that drops
            // leave. Starting from -1 lets time 0 pass.
            ASSERT_GT(popped.sampleTime, last[producer]);
            last[producer] = popped.sampleTime;
            ++received;
        }
        if (done) break;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(received + queue.dropped(), static_cast<uint64_t>(producers * perProducer));
    EXPECT_GT(received, 0u);
}

}  // namespace
}  // namespace quillora
