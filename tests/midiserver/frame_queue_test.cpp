// The lock-free queue between a driver's thread and a receiving client's
// connection: bytes come out exactly as they went in, in order, with one
// thread writing and another reading at once, across every wrap and every
// jump back to the start of the buffer.
#include "FrameQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using olmar::midi::FrameQueue;

TEST(FrameQueue, FitsNoMoreThanItsCapacityAndWrapsWhole) {
    FrameQueue queue(16);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(queue.Fits(10));
    queue.Write(ten, 10);
    EXPECT_FALSE(queue.Fits(7));  // written but not published still takes room
    queue.Publish();
    iovec pieces[2];
    int count = 0;
    ASSERT_EQ(queue.Peek(pieces, &count), 10u);
    queue.Consume(10);
    ASSERT_TRUE(queue.Fits(16));
    queue.Write(ten, 10);  // 6 at the end, 4 at the start
    queue.Publish();
    ASSERT_EQ(queue.Peek(pieces, &count), 10u);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pieces[0].iov_len, 6u);
    EXPECT_EQ(pieces[1].iov_len, 4u);
    EXPECT_EQ(static_cast<uint8_t*>(pieces[1].iov_base)[0], 6);
    EXPECT_FALSE(queue.Empty());
    queue.Consume(10);
    EXPECT_TRUE(queue.Empty());
}

TEST(FrameQueue, RestartsAtTheStartOfItsBufferOnlyOnceEmptied) {
    FrameQueue queue(16);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    iovec pieces[2];
    int count = 0;
    queue.Write(ten, 10);
    queue.Publish();
    queue.Restart();  // 10 bytes wait: no jump
    ASSERT_EQ(queue.Peek(pieces, &count), 10u);
    const void* start = pieces[0].iov_base;
    queue.Consume(10);
    queue.Restart();  // all taken: the next bytes go to the start
    EXPECT_TRUE(queue.Fits(16));
    queue.Write(ten + 2, 5);
    queue.Publish();
    ASSERT_EQ(queue.Peek(pieces, &count), 5u);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(pieces[0].iov_base, start);
    EXPECT_EQ(static_cast<uint8_t*>(pieces[0].iov_base)[0], 2);
    queue.Restart();  // 5 wait
    queue.Write(ten, 3);
    queue.Publish();
    queue.Consume(5);
    ASSERT_EQ(queue.Peek(pieces, &count), 3u);
    EXPECT_EQ(pieces[0].iov_base, static_cast<const uint8_t*>(start) + 5);
    queue.Consume(3);
    EXPECT_TRUE(queue.Empty());
}

TEST(FrameQueue, RefusesACapacityThatIsNotAPowerOfTwo) {
    for (size_t capacity : {size_t(0), size_t(3), size_t(1000)})
        EXPECT_THROW(FrameQueue{capacity}, std::invalid_argument) << capacity;
    EXPECT_NO_THROW(FrameQueue{1});
}

TEST(FrameQueue, TwoThreadsPassEveryByteInOrder) {
    FrameQueue queue(4096);
    constexpr uint64_t kBytes = 20'000'000;
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> consumed{0};
    std::thread producer([&] {
        std::mt19937 random(7);
        uint8_t chunk[300];
        for (uint64_t sent = 0; sent < kBytes;) {
            const size_t n = std::min<uint64_t>(1 + random() % sizeof chunk, kBytes - sent);
            for (size_t i = 0; i < n; ++i) chunk[i] = uint8_t((sent + i) * 31 >> 3);
            if (random() % 16 == 0) {
                // Now and then the consumer catches up, and the next bytes jump to the start.
                queue.Publish();
                while (consumed.load(std::memory_order_acquire) < sent) std::this_thread::yield();
                queue.Restart();
            }
            if (!queue.Fits(n)) {
                queue.Publish();  // what waits unpublished would never make room
                while (!queue.Fits(n)) std::this_thread::yield();
            }
            queue.Write(chunk, n);
            if (random() % 3 == 0 || sent + n == kBytes) queue.Publish();  // lists of several frames too
            sent += n;
        }
        queue.Publish();
    });
    std::mt19937 random(11);
    for (uint64_t received = 0; received < kBytes;) {  // to the end even after a fault: the producer waits
        iovec pieces[2];
        int count = 0;
        const size_t size = queue.Peek(pieces, &count);
        if (size == 0) {
            std::this_thread::yield();
            continue;
        }
        // Consume only part of it at times, as a partial write to a socket does.
        size_t take = random() % 2 ? size : 1 + random() % size, at = 0;
        for (int p = 0; p < count && at < take; ++p) {
            const auto* bytes = static_cast<const uint8_t*>(pieces[p].iov_base);
            for (size_t i = 0; i < pieces[p].iov_len && at < take; ++i, ++at)
                if (bytes[i] != uint8_t((received + at) * 31 >> 3)) failed = true;
        }
        queue.Consume(take);
        received += take;
        consumed.store(received, std::memory_order_release);
    }
    producer.join();
    EXPECT_FALSE(failed);
}
