/*
 * Prints how far each registered counter has grown since its last line; one mutex guards the list
 * and the said totals.
 */
#include "Drops.h"

#include <algorithm>
#include <cstdio>

namespace olmar::midi {

void DropReporter::Add(DropCounter* counter) {
    std::lock_guard<std::mutex> lock(mLock);
    mCounters.push_back(counter);
}

void DropReporter::Remove(DropCounter* counter) {
    std::lock_guard<std::mutex> lock(mLock);
    mCounters.erase(std::remove(mCounters.begin(), mCounters.end(), counter), mCounters.end());
    // Still under the lock, so no Report can be using the counter once this returns.
    Say(counter);
}

void DropReporter::Report() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mLock);
    if (now - mLast < std::chrono::seconds(1)) return;
    bool said = false;
    for (DropCounter* counter : mCounters) {
        const uint64_t before = counter->mSaid;
        Say(counter);
        said = said || counter->mSaid != before;
    }
    // A silent pass leaves mLast alone, so the next drop need not wait a second.
    if (said) mLast = now;
}

void DropReporter::Say(DropCounter* counter) {
    const uint64_t total = counter->mCount.load(std::memory_order_relaxed);
    if (total == counter->mSaid) return;
    std::fprintf(stderr, "midiserver: %s dropped %llu %s (%s)\n", counter->mWhat.c_str(),
                 static_cast<unsigned long long>(total - counter->mSaid), counter->mUnit, counter->mWhy.c_str());
    std::fflush(stderr);
    // The total printed, not a fresh load: 5 said and 12 counted print 7, and later drops stay for
    // the next line.
    counter->mSaid = total;
}

}  // namespace olmar::midi
