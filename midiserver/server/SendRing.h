// An io_uring of one thread's own, for handing many non-blocking socket
// writes to the kernel in one system call: a driver pass's writes to every
// receiving connection it gave data. Raw system calls (no liburing); a
// kernel that refuses io_uring (too old, turned off by
// kernel.io_uring_disabled, filtered by seccomp as in most container
// runtimes) is told at Open, and the caller writes with plain calls then.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

struct io_uring_sqe;
struct io_uring_cqe;
struct msghdr;

namespace olmar::midi {

// One write: `count` pieces to the socket `fd`, without blocking. `message`
// (whose iov are the pieces) stays valid until the write is done, for a
// write of several pieces.
struct SocketWrite {
    int fd = -1;
    const iovec* pieces = nullptr;
    size_t count = 0;
    msghdr* message = nullptr;
};

// What the kernel said of a write: bytes written, or -errno.
using WriteResult = ssize_t;

// The write done with a plain send (one piece) or sendmsg.
WriteResult WritePlainly(const SocketWrite& write);

class SendRing {
public:
    SendRing() = default;
    ~SendRing();
    SendRing(const SendRing&) = delete;
    SendRing& operator=(const SendRing&) = delete;

    // Sets the ring up for up to `entries` writes at once; false with *why
    // when the kernel refuses.
    bool Open(unsigned entries, std::string* why);
    bool open() const { return mFd >= 0; }
    unsigned capacity() const { return mEntries; }

    // Does writes[0, count) (count at most capacity()) in one system call
    // where the kernel can, their results in results[]. A write the ring did
    // not do (the kernel refused the call, or the operation) is done plainly
    // and *why says why; the ring is closed then, and the caller goes on
    // without it.
    void WriteAll(const SocketWrite* writes, size_t count, WriteResult* results, std::string* why);

private:
    void Close();

    int mFd = -1;
    unsigned mEntries = 0;
    void* mSqMap = nullptr;
    size_t mSqMapSize = 0;
    void* mCqMap = nullptr;
    size_t mCqMapSize = 0;
    io_uring_sqe* mSqes = nullptr;
    size_t mSqesSize = 0;
    unsigned* mSqTail = nullptr;
    unsigned* mSqMask = nullptr;
    unsigned* mSqArray = nullptr;
    unsigned* mCqHead = nullptr;
    unsigned* mCqTail = nullptr;
    unsigned* mCqMask = nullptr;
    io_uring_cqe* mCqes = nullptr;
};

}  // namespace olmar::midi
