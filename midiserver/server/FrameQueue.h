// A bounded queue of bytes from one producer thread to one consumer thread,
// without a lock: the frames that a driver's thread has for one receiving
// client, waiting for that client's connection thread to send them.
//
// Ordering. Each side owns one index and only reads the other's:
//   - the producer writes bytes at mHead, then stores mHead with release;
//   - the consumer loads mHead with acquire, so every byte below it is
//     written and visible, sends them, then stores mTail with release;
//   - the producer loads mTail with acquire before it reuses those bytes.
// Indices count bytes for ever (64 bits never wrap) and are masked into the
// buffer, whose size is a power of two. Each side keeps a cached copy of the
// other's index and reloads it only when the copy says "full" or "empty", so
// the two index lines move between cores once per batch, not once per byte.
// The producer may write several frames and publish them with one store.
//
// Restart: a queue that is emptied as fast as it fills (the usual case)
// would still sweep its whole buffer, a new line for every few frames and
// every line cold; so when the consumer has taken everything, the producer
// may jump its index to the next start of the buffer. It says where in
// mJump before it publishes what follows, and the consumer, whose index is
// then exactly where the producer's was, jumps with it once it sees bytes
// past that point. The bytes jumped over were never written and never read.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace olmar::midi {

class FrameQueue {
public:
    // capacity: a power of two, since indices are masked into the buffer.
    explicit FrameQueue(size_t capacity) : mCapacity(capacity), mMask(capacity - 1), mBuffer(Allocate(capacity)) {}
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // ---- Producer ----
    // Whether `size` more bytes fit after what was written but not published.
    bool Fits(size_t size) {
        if (mWrite + size - mTailCache <= mCapacity) return true;
        // Nothing below the last jump is waiting, whether or not the consumer has jumped yet.
        const uint64_t tail = mTail.load(std::memory_order_acquire);
        mTailCache = tail > mJumped ? tail : mJumped;
        return mWrite + size - mTailCache <= mCapacity;
    }
    // Before a batch: when everything published was consumed, the next
    // bytes go to the start of the buffer again.
    void Restart() {
        if ((mWrite & mMask) == 0 || mTail.load(std::memory_order_acquire) != mWrite) return;
        mWrite = (mWrite | mMask) + 1;
        mJumped = mTailCache = mWrite;
        mJump.store(mWrite, std::memory_order_relaxed);  // published with the next frames
    }
    // Appends bytes that Fits said fit; they stay unseen until Publish.
    void Write(const void* data, size_t size) {
        const size_t at = size_t(mWrite) & mMask;
        const size_t first = size < mCapacity - at ? size : mCapacity - at;
        std::memcpy(mBuffer.get() + at, data, first);
        std::memcpy(mBuffer.get(), static_cast<const uint8_t*>(data) + first, size - first);
        mWrite += size;
    }
    void Publish() { mHead.store(mWrite, std::memory_order_release); }
    // Whether the consumer has taken every byte written.
    bool Drained() {
        const uint64_t tail = mTail.load(std::memory_order_acquire);
        return (tail > mJumped ? tail : mJumped) == mWrite;
    }

    // ---- Consumer ----
    // The published bytes, as at most two pieces; their total.
    size_t Peek(iovec pieces[2], int* count) {
        if (mRead == mHeadCache) LoadHead();
        const size_t size = size_t(mHeadCache - mRead);
        *count = 0;
        if (size == 0) return 0;
        const size_t at = size_t(mRead) & mMask;
        const size_t first = size < mCapacity - at ? size : mCapacity - at;
        pieces[(*count)++] = {mBuffer.get() + at, first};
        if (first < size) pieces[(*count)++] = {mBuffer.get(), size - first};
        return size;
    }
    // Whether every published byte is consumed; a fresh look, for tests.
    bool Empty() {
        LoadHead();
        return mHeadCache == mRead;
    }
    // Gives `size` peeked bytes back to the producer.
    void Consume(size_t size) {
        mRead += size;
        mTail.store(mRead, std::memory_order_release);
    }

private:
    void LoadHead() {
        mHeadCache = mHead.load(std::memory_order_acquire);
        // Bytes past a jump: everything before it was taken, so this side
        // is where the producer jumped from.
        const uint64_t jump = mJump.load(std::memory_order_relaxed);
        if (jump > mRead && jump <= mHeadCache) mRead = jump;
    }

    static uint8_t* Allocate(size_t capacity) {
        if (capacity == 0 || (capacity & (capacity - 1)) != 0)
            throw std::invalid_argument("FrameQueue: capacity must be a power of two");
        return new uint8_t[capacity];
    }

    const size_t mCapacity;
    const size_t mMask;
    std::unique_ptr<uint8_t[]> mBuffer;

    // The producer's line: its private cursor and its copy of the tail.
    alignas(64) uint64_t mWrite = 0;
    uint64_t mTailCache = 0;
    uint64_t mJumped = 0;  // where the last jump went
    alignas(64) std::atomic<uint64_t> mHead{0};
    std::atomic<uint64_t> mJump{0};  // beside mHead: the consumer reads both
    // The consumer's line.
    alignas(64) uint64_t mRead = 0;
    uint64_t mHeadCache = 0;
    alignas(64) std::atomic<uint64_t> mTail{0};
};

}  // namespace olmar::midi
