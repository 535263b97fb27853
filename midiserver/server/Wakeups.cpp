#include "Wakeups.h"

#include <cstddef>

namespace olmar::midi {

namespace {

// A pass rarely wakes more than a few connections; past this many the rest
// are woken at once rather than lost.
constexpr size_t kMaxDeferred = 256;

struct Batch {
    bool enabled = false;
    size_t count = 0;
    Wakeable* deferred[kMaxDeferred];
};
thread_local Batch tBatch;

}  // namespace

void BatchWakeupsOnThisThread() { tBatch.enabled = true; }

void WakeSoon(Wakeable* target) {
    Batch& batch = tBatch;
    if (!batch.enabled) {
        target->Wake();
        return;
    }
    // Most calls of a pass find the target waiting in this very batch: a
    // plain load, since only this thread puts it there or takes it out.
    if (target->mDeferredBy.load(std::memory_order_relaxed) == &batch) return;
    const void* owner = nullptr;
    if (!target->mDeferredBy.compare_exchange_strong(owner, &batch, std::memory_order_acq_rel)) {
        // Already in this thread's batch; in another thread's, that flush
        // might not see what this thread published, so wake now.
        if (owner != &batch) target->Wake();
        return;
    }
    if (batch.count == kMaxDeferred) {
        target->mDeferredBy.store(nullptr, std::memory_order_release);
        target->Wake();
        return;
    }
    // Held until the flush: the target may be let go meanwhile.
    target->Retain();
    batch.deferred[batch.count++] = target;
}

void FlushWakeups() {
    Batch& batch = tBatch;
    for (size_t i = 0; i < batch.count; ++i) {
        Wakeable* target = batch.deferred[i];
        // Cleared first: data published after this point defers it again.
        target->mDeferredBy.store(nullptr, std::memory_order_release);
        target->Wake();
        target->Release();
    }
    batch.count = 0;
}

}  // namespace olmar::midi
