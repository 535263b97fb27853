// The io_uring behind SendRing, set up and driven with the raw system calls.
#include "SendRing.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace olmar::midi {

namespace {

// Sends a batch of socket writes through an io_uring, or one by one with plain calls when there is
// no usable ring. Open maps the kernel's queues and keeps pointers into them; WriteAll fills
// submission entries, publishes the tail, enters the kernel and copies completions back into
// results by index. A refusal by the kernel makes WriteAll finish through WritePlainly and close
// the ring, so later calls take the plain path until Open succeeds again. The queue indexes are
// updated without a lock, so one thread at a time may use a ring.
constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// Not a result any write gives: the write has none yet.
constexpr WriteResult kPending = std::numeric_limits<WriteResult>::min();

int Setup(unsigned entries, io_uring_params* params) { return int(syscall(__NR_io_uring_setup, entries, params)); }

int Enter(int fd, unsigned toSubmit, unsigned minComplete) {
    return int(syscall(__NR_io_uring_enter, fd, toSubmit, minComplete, IORING_ENTER_GETEVENTS, nullptr, 0));
}

std::string Why(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

}  // namespace

// Failure is folded into the return value as a completion's res does it, so both paths give the
// same results: a full socket buffer yields -EAGAIN, not -1 with errno.
WriteResult WritePlainly(const SocketWrite& write) {
    // One piece needs no vector for the kernel to read in: the plain call costs less.
    ssize_t n;
    if (write.count == 1) {
        n = send(write.fd, write.pieces[0].iov_base, write.pieces[0].iov_len, kFlags);
    } else {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(write.pieces);
        message.msg_iovlen = write.count;
        n = sendmsg(write.fd, &message, kFlags);
    }
    return n < 0 ? -WriteResult(errno) : n;
}

SendRing::~SendRing() { Close(); }

bool SendRing::Open(unsigned entries, std::string* why) {
    Close();
    io_uring_params params{};
    // Every write submitted even when one of them cannot be (Linux 5.18).
    params.flags = IORING_SETUP_SUBMIT_ALL;
    int fd = Setup(entries, &params);
    // Kernels that don't know the flag answer EINVAL, so a second try goes without it, from
    // cleared params.
    if (fd < 0 && errno == EINVAL) {
        params = io_uring_params{};
        fd = Setup(entries, &params);
    }
    if (fd < 0) {
        *why = Why("io_uring_setup", errno);
        return false;
    }
    // Stored before the mappings are made, so that Close can release the descriptor if one of them
    // fails.
    mFd = fd;
    // The kernel rounds the size up to a power of two: asked for 200 it makes 256 entries, and
    // capacity() stays 200.
    mEntries = params.sq_entries < entries ? params.sq_entries : entries;
    mSqMapSize = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    mCqMapSize = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // One mapping then holds both rings, so it must span the longer; mCqMap stays null and Close
    // unmaps the memory once.
    if (single && mCqMapSize > mSqMapSize) mSqMapSize = mCqMapSize;
    void* sq = mmap(nullptr, mSqMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) {
        *why = Why("mmap of the io_uring", errno);
        // Comes after Why has read errno, which the calls in Close may overwrite.
        Close();
        return false;
    }
    mSqMap = sq;
    void* cq = sq;
    if (!single) {
        cq = mmap(nullptr, mCqMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
        if (cq == MAP_FAILED) {
            *why = Why("mmap of the io_uring", errno);
            Close();
            return false;
        }
        mCqMap = cq;
    }
    mSqesSize = params.sq_entries * sizeof(io_uring_sqe);
    void* sqes = mmap(nullptr, mSqesSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) {
        *why = Why("mmap of the io_uring", errno);
        Close();
        return false;
    }
    mSqes = static_cast<io_uring_sqe*>(sqes);
    auto* s = static_cast<char*>(sq);
    auto* c = static_cast<char*>(cq);
    mSqTail = reinterpret_cast<unsigned*>(s + params.sq_off.tail);
    mSqMask = reinterpret_cast<unsigned*>(s + params.sq_off.ring_mask);
    mSqArray = reinterpret_cast<unsigned*>(s + params.sq_off.array);
    mCqHead = reinterpret_cast<unsigned*>(c + params.cq_off.head);
    mCqTail = reinterpret_cast<unsigned*>(c + params.cq_off.tail);
    mCqMask = reinterpret_cast<unsigned*>(c + params.cq_off.ring_mask);
    mCqes = reinterpret_cast<io_uring_cqe*>(c + params.cq_off.cqes);
    return true;
}

// Works on a partly opened ring and may be repeated. The pointers into the rings are left stale,
// so they may be used only while open() is true.
void SendRing::Close() {
    if (mSqes) munmap(mSqes, mSqesSize);
    if (mCqMap) munmap(mCqMap, mCqMapSize);
    if (mSqMap) munmap(mSqMap, mSqMapSize);
    if (mFd >= 0) close(mFd);
    mFd = -1;
    mEntries = 0;
    mSqMap = mCqMap = nullptr;
    mSqes = nullptr;
}

void SendRing::WriteAll(const SocketWrite* writes, size_t count, WriteResult* results, std::string* why) {
    if (count == 0) return;
    // A batch too large for the ring goes out plainly, leaving *why untouched and the ring open.
    if (!open() || count > mEntries) {
        for (size_t i = 0; i < count; ++i) results[i] = WritePlainly(writes[i]);
        return;
    }
    // The submission queue is ours alone: the kernel only reads it, up to
    // the tail we store with release.
    const unsigned mask = *mSqMask;
    // The tail runs on and wraps as an unsigned; the mask picks the slot. With mask 255, tail 258
    // uses slot 2.
    unsigned tail = *mSqTail;
    for (size_t i = 0; i < count; ++i, ++tail) {
        io_uring_sqe* sqe = &mSqes[tail & mask];
        // Slots are reused, and a field left from an earlier write would change this one.
        std::memset(sqe, 0, sizeof *sqe);
        const SocketWrite& w = writes[i];
        sqe->fd = w.fd;
        sqe->msg_flags = kFlags;
        // Completions may arrive out of order; this index leads each back to its result.
        sqe->user_data = i;
        if (w.count == 1) {
            sqe->opcode = IORING_OP_SEND;
            sqe->addr = reinterpret_cast<uintptr_t>(w.pieces[0].iov_base);
            sqe->len = unsigned(w.pieces[0].iov_len);
        } else {
            w.message->msg_iov = const_cast<iovec*>(w.pieces);
            w.message->msg_iovlen = w.count;
            sqe->opcode = IORING_OP_SENDMSG;
            sqe->addr = reinterpret_cast<uintptr_t>(w.message);
            sqe->len = 1;
        }
        mSqArray[tail & mask] = tail & mask;
        results[i] = kPending;
    }
    __atomic_store_n(mSqTail, tail, __ATOMIC_RELEASE);

    // Submit all and wait for all: a non-blocking send completes while it
    // is submitted, so the wait returns at once.
    const unsigned total = unsigned(count);
    unsigned submitted = 0, completed = 0;
    int error = 0;
    for (int tries = 0; completed < total;) {
        // Asks just for what is left: if 3 of 5 were taken and completed, the next call submits 2
        // and waits for 2.
        const int n = Enter(mFd, total - submitted, total - completed);
        if (n < 0) {
            // The count is never reset within a batch, so the hundredth such error ends the loop.
            if ((errno == EINTR || errno == EAGAIN || errno == EBUSY) && ++tries < 100) continue;
            error = errno;
            break;
        }
        // Entries are consumed in order, so indexes below submitted have reached the kernel. With
        // 3 of 5 taken, 3 and 4 can be sent again below, while a pending 0 to 2 becomes -EIO,
        // since a repeat could duplicate bytes.
        submitted += unsigned(n);
        unsigned head = *mCqHead;
        const unsigned end = __atomic_load_n(mCqTail, __ATOMIC_ACQUIRE);
        for (; head != end; ++head, ++completed) {
            const io_uring_cqe& cqe = mCqes[head & *mCqMask];
            if (cqe.user_data < count) results[cqe.user_data] = cqe.res;
        }
        // Hands the slots back to the kernel, so it must follow the reading of their entries.
        __atomic_store_n(mCqHead, head, __ATOMIC_RELEASE);
    }
    bool refused = error != 0;
    if (refused) *why = Why("io_uring_enter", error);
    for (size_t i = 0; i < count; ++i) {
        if (results[i] == -EINVAL || results[i] == -EOPNOTSUPP) {
            // A kernel without these operations: nothing was written.
            if (!refused) *why = "the kernel's io_uring does not send on sockets";
            refused = true;
            results[i] = WritePlainly(writes[i]);
        } else if (results[i] == kPending) {
            // Never submitted, so nothing was written; one submitted and
            // never reaped counts as a broken write.
            results[i] = i >= submitted ? WritePlainly(writes[i]) : -WriteResult(EIO);
        }
    }
    // Also discards entries still queued but not submitted, whose writes were just done plainly.
    if (refused) Close();
}

}  // namespace olmar::midi
