// Waking the threads that send to receiving clients, once per pass rather
// than once per message. A thread that batches (a driver's thread) defers
// each wake-up until it is about to wait again (its run loop's observer
// calls FlushWakeups), by which time its input pass has handed over every
// message; any other thread wakes at once.
//
// A target whose wake-up is a socket write can hand the write to the flush
// instead (Stage, then Written with the result): the flush then does every
// target's write in one system call through an io_uring of the thread's
// own, or one call each where the kernel refuses io_uring.
#pragma once

#include "SendRing.h"

#include <atomic>
#include <string>

namespace olmar::midi {

class Wakeable {
public:
    // One reference for the creator; deleted by the last Release.
    void Retain() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // Called after the data it should see was published.
    virtual void Wake() = 0;
    // Instead of Wake, on a thread that batches: true with *write to be
    // done, and Written called with its result; false when it did all it
    // had to here.
    virtual bool Stage(SocketWrite* write) {
        (void)write;
        Wake();
        return false;
    }
    virtual void Written(WriteResult result) { (void)result; }
    // Once every target of a flush was staged and written: for what should
    // happen once per pass, after all of it (a doorbell).
    virtual void Flushed() {}

protected:
    virtual ~Wakeable() = default;

private:
    friend void WakeSoon(Wakeable*);
    friend void FlushWakeups();
    std::atomic<int> mRefs{1};
    std::atomic<const void*> mDeferredBy{nullptr};  // the batch it waits in, if any
};

// From now on this thread defers its wake-ups until FlushWakeups, and sets
// up its io_uring for their writes.
void BatchWakeupsOnThisThread();
// How batching threads write: "io_uring", or "send" when the kernel refused
// (*why then says why). Known once a thread has batched.
std::string BatchedWrites(std::string* why);
// This thread's batch, or null when it does not batch: who feeds a queue.
namespace detail {
extern thread_local const void* tBatchOfThisThread;
}
inline const void* BatchOfThisThread() { return detail::tBatchOfThisThread; }
// Wakes `target` now, or when this thread next flushes when it batches.
void WakeSoon(Wakeable* target);
// Wakes everything this thread deferred.
void FlushWakeups();

}  // namespace olmar::midi
