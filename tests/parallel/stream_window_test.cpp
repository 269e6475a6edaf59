// The stream window on its own: chunks and events come out in the order they went in,
// whatever the two threads' pace; what the consumer keeps can be taken again, what it lets
// go and nobody leases is the producer's again; a stopped window ends both sides.
#include "parallel/stream_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Chunk n's bytes: its number, repeated.
void fill_chunk(uint8_t* slot, uint32_t length, uint32_t n) {
    for (uint32_t i = 0; i < length; ++i) slot[i] = static_cast<uint8_t>(n + i);
}
bool chunk_is(const WindowEntry& e, uint32_t n) {
    for (uint32_t i = 0; i < e.length; ++i)
        if (e.data[i] != static_cast<uint8_t>(n + i)) return false;
    return true;
}

// Publishes `count` chunks of varying lengths, an event after every fifth, then closes.
void produce(StreamWindow& window, uint32_t count) {
    for (uint32_t n = 0; n < count; ++n) {
        uint8_t* slot = window.slot_to_fill();
        if (!slot) return;
        uint32_t length = 1 + (n * 37) % window.slot_size();
        fill_chunk(slot, length, n);
        window.publish(length, n);
        if (n % 5 == 4 && !window.publish_event(7, n)) return;
    }
    window.close();
}

} // namespace

TEST(StreamWindow, EntriesComeOutInOrderWhateverThePace) {
    // The consumer keeps a few entries back before letting them go (as the walker keeps a
    // file's headers while it is written), and sleeps now and then so that the producer
    // fills the window and waits.
    struct Case {
        uint32_t slots, entries, keep;
        bool slow_consumer;
    } cases[] = {{1, 1, 0, false},
                 {2, 4, 1, true},
                 {8, 16, 3, false},
                 {8, 8, 7, true},
                 {64, 128, 20, false}};
    for (const Case& c : cases) {
        Memory memory;
        StreamWindow window;
        ASSERT_TRUE(window.start(memory, 100, c.slots, c.entries, 2));
        const uint32_t count = 500;
        std::thread producer(produce, std::ref(window), count);
        uint32_t chunks = 0, events = 0;
        uint64_t offset = 0;
        for (;;) {
            WindowEntry* e = nullptr;
            WindowTake take = window.next(&e, false);
            if (take == WINDOW_END) break;
            ASSERT_EQ(take, WINDOW_ENTRY);
            if (e->length == 0) {
                EXPECT_EQ(e->tag, 7u);
                EXPECT_EQ(e->note, chunks - 1) << "an event after chunk " << chunks - 1;
                EXPECT_EQ(e->offset, offset);
                ++events;
            } else {
                EXPECT_EQ(e->note, chunks);
                EXPECT_EQ(e->offset, offset) << "chunk " << chunks;
                EXPECT_TRUE(chunk_is(*e, chunks)) << "chunk " << chunks << " of " << c.slots;
                offset += e->length;
                ++chunks;
            }
            uint64_t position = window.position();
            window.retain_from(position > c.keep ? position - c.keep : 0);
            if (c.slow_consumer && chunks % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        producer.join();
        EXPECT_EQ(chunks, count) << c.slots << " slots";
        EXPECT_EQ(events, count / 5) << c.slots << " slots";
    }
}

TEST(StreamWindow, KeptEntriesAreTakenAgainAfterARewind) {
    Memory memory;
    StreamWindow window;
    ASSERT_TRUE(window.start(memory, 64, 8, 16, 1));
    for (uint32_t n = 0; n < 5; ++n) {
        uint8_t* slot = window.slot_to_fill();
        fill_chunk(slot, 64, n);
        window.publish(64, n);
    }
    window.close();
    WindowEntry* e = nullptr;
    for (uint32_t n = 0; n < 4; ++n) ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    // Entries 0 and 1 go; the consumer takes the stream again from the entry that holds
    // offset 150 (entry 2), and what it wrote into an entry is still there.
    window.retain_from(2);
    uint64_t at = window.entry_at(150);
    ASSERT_EQ(at, 2u);
    EXPECT_EQ(window.entry_at(10), UINT64_MAX) << "entry 0 was let go";
    window.rewind(at);
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    EXPECT_TRUE(chunk_is(*e, 2));
    e->outcome = 99;
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    EXPECT_TRUE(chunk_is(*e, 3));
    window.rewind(2);
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    EXPECT_EQ(e->outcome, 99u);
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    EXPECT_TRUE(chunk_is(*e, 4));
    EXPECT_EQ(window.next(&e, false), WINDOW_END);
}

TEST(StreamWindow, ALeasedSlotReturnsOnlyWithItsLastRelease) {
    Memory memory;
    StreamWindow window;
    ASSERT_TRUE(window.start(memory, 16, 2, 4, 1));
    uint8_t* first = window.slot_to_fill();
    window.publish(16);
    uint8_t* second = window.slot_to_fill();
    window.publish(16);
    WindowEntry* e = nullptr;
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    uint32_t leased = e->slot;
    window.lease(leased);
    window.lease(leased);
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    window.retain_from(window.position()); // both entries leave; slot `leased` is held twice
    // The producer gets the free slot at once, then waits for the leased one.
    EXPECT_EQ(window.slot_to_fill(), second);
    window.publish(16);
    std::atomic<bool> got{false};
    std::thread producer([&] {
        uint8_t* slot = window.slot_to_fill();
        got = slot == first;
        window.publish(16);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    window.release(leased);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load()) << "the slot came back while one lease was still held";
    window.release(leased);
    producer.join();
    EXPECT_TRUE(got.load());
}

TEST(StreamWindow, AConsumerThatCanMakeRoomIsToldWhenTheProducerWaits) {
    Memory memory;
    StreamWindow window;
    ASSERT_TRUE(window.start(memory, 16, 2, 2, 1));
    std::thread producer(produce, std::ref(window), 3);
    WindowEntry* e = nullptr;
    ASSERT_EQ(window.next(&e, true), WINDOW_ENTRY);
    ASSERT_EQ(window.next(&e, true), WINDOW_ENTRY);
    // Both entries kept: the producer waits for the third chunk's slot, and a consumer that
    // can let entries go is told so instead of waiting for it.
    EXPECT_EQ(window.next(&e, true), WINDOW_STALLED);
    window.retain_from(window.position());
    ASSERT_EQ(window.next(&e, true), WINDOW_ENTRY);
    EXPECT_TRUE(chunk_is(*e, 2));
    window.retain_from(window.position());
    EXPECT_EQ(window.next(&e, true), WINDOW_END);
    producer.join();
}

TEST(StreamWindow, AStoppedWindowEndsTheProducerAndTheConsumer) {
    Memory memory;
    StreamWindow window;
    ASSERT_TRUE(window.start(memory, 16, 1, 2, 1));
    window.slot_to_fill();
    window.publish(16);
    std::atomic<bool> producer_ended{false};
    std::thread producer([&] {
        // Waits for the only slot, which the consumer keeps; the stop releases it.
        producer_ended = window.slot_to_fill() == nullptr && !window.publish_event(1, 0);
    });
    WindowEntry* e = nullptr;
    ASSERT_EQ(window.next(&e, false), WINDOW_ENTRY);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    window.stop();
    producer.join();
    EXPECT_TRUE(producer_ended.load());
    EXPECT_EQ(window.next(&e, false), WINDOW_END);
}

TEST(StreamWindow, ASleepingConsumerFirstWakesWhatItWaitsFor) {
    Memory memory;
    StreamWindow window;
    ASSERT_TRUE(window.start(memory, 16, 2, 4, 1));
    std::atomic<int> told{0};
    std::thread producer([&] {
        while (told.load() == 0) std::this_thread::yield();
        window.slot_to_fill();
        window.publish(16);
        window.close();
    });
    WindowEntry* e = nullptr;
    auto tell = [](void* context) { ++*static_cast<std::atomic<int>*>(context); };
    EXPECT_EQ(window.next(&e, false, tell, &told), WINDOW_ENTRY);
    EXPECT_EQ(told.load(), 1);
    producer.join();
}
