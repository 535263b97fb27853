// Waking the threads that send to receiving clients, once per pass rather
// than once per message. A thread that batches (a driver's thread) defers
// each wake-up until it is about to wait again (its run loop's observer
// calls FlushWakeups), by which time its input pass has handed over every
// message; any other thread wakes at once.
#pragma once

#include <atomic>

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

protected:
    virtual ~Wakeable() = default;

private:
    friend void WakeSoon(Wakeable*);
    friend void FlushWakeups();
    std::atomic<int> mRefs{1};
    std::atomic<const void*> mDeferredBy{nullptr};  // the batch it waits in, if any
};

// From now on this thread defers its wake-ups until FlushWakeups.
void BatchWakeupsOnThisThread();
// Wakes `target` now, or when this thread next flushes when it batches.
void WakeSoon(Wakeable* target);
// Wakes everything this thread deferred.
void FlushWakeups();

}  // namespace olmar::midi
