// Deferred wake-ups of receiving connections, and their writes done as one batch.
#include "Wakeups.h"

#include <cstddef>
#include <cstdio>
#include <mutex>

namespace olmar::midi {

namespace {

// A pass rarely wakes more than a few connections (160 with one per
// source at full size); past this many the rest are woken at once rather
// than lost.
constexpr size_t kMaxDeferred = 256;

struct Batch {
    bool enabled = false;
    size_t count = 0;
    Wakeable* deferred[kMaxDeferred];
    // The writes the targets staged, and their results.
    SendRing ring;
    Wakeable* staged[kMaxDeferred];
    SocketWrite writes[kMaxDeferred];
    WriteResult results[kMaxDeferred];
};
thread_local Batch tBatch;

// What batching threads found: whether any has a ring, and the last refusal.
std::mutex gModeLock;
bool gRefused = false;
bool gBatched = false;
std::string gRefusal;

void Refused(const std::string& why) {
    std::lock_guard<std::mutex> lock(gModeLock);
    gRefused = true;
    gRefusal = why;
}

}  // namespace

thread_local const void* detail::tBatchOfThisThread = nullptr;

void BatchWakeupsOnThisThread() {
    Batch& batch = tBatch;
    batch.enabled = true;
    detail::tBatchOfThisThread = &batch;
    std::string why;
    const bool opened = batch.ring.open() || batch.ring.Open(kMaxDeferred, &why);
    std::lock_guard<std::mutex> lock(gModeLock);
    gBatched = true;
    if (!opened) {
        gRefused = true;
        gRefusal = why;
    }
}

std::string BatchedWrites(std::string* why) {
    std::lock_guard<std::mutex> lock(gModeLock);
    if (!gBatched || !gRefused) return "io_uring";
    *why = gRefusal;
    return "send";
}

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
    const bool ring = batch.ring.open();
    size_t staged = 0;
    for (size_t i = 0; i < batch.count; ++i) {
        Wakeable* target = batch.deferred[i];
        // Cleared first: data published after this point defers it again.
        target->mDeferredBy.store(nullptr, std::memory_order_release);
        SocketWrite& write = batch.writes[staged];
        if (!target->Stage(&write)) continue;
        if (ring)
            batch.staged[staged++] = target;
        else
            target->Written(WritePlainly(write));
    }
    if (staged > 0) {
        std::string why;
        batch.ring.WriteAll(batch.writes, staged, batch.results, &why);
        if (!why.empty()) {
            // The ring is closed: this thread writes with plain calls from now on.
            std::fprintf(stderr,
                         "midiserver: io_uring failed (%s); receiving clients are written to with send from now on\n",
                         why.c_str());
            Refused(why);
        }
        for (size_t i = 0; i < staged; ++i) batch.staged[i]->Written(batch.results[i]);
    }
    for (size_t i = 0; i < batch.count; ++i) {
        batch.deferred[i]->Flushed();
        batch.deferred[i]->Release();
    }
    batch.count = 0;
}

}  // namespace olmar::midi
