// What midiserver drops, wherever it drops it (a destination's queue past
// its bound, a JACK port's ring, a receiver that fell behind), is counted on
// its endpoint at once (`midiclient list` shows it) and said on standard
// error at most once a second for each place that drops:
//
//   midiserver: NAME dropped N packets (WHY)
//
// Counting takes no lock and allocates nothing, so any thread may drop,
// JACK's too; saying it is the reporter's job, on a thread of its own.
#pragma once

#include "MIDIServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace olmar::midi {

class DropCounter {
public:
    // what: the place, as the line names it; why: the cause, in brackets.
    DropCounter(MIDIEndpointRef endpoint, std::string what, std::string why, const char* unit = "packets")
        : mEndpoint(endpoint), mWhat(std::move(what)), mWhy(std::move(why)), mUnit(unit) {}

    void Add(uint64_t count) {
        if (count == 0) return;
        CountDropped(mEndpoint, count);
        mCount.fetch_add(count, std::memory_order_relaxed);
    }
    uint64_t total() const { return mCount.load(std::memory_order_relaxed); }

private:
    friend class DropReporter;
    const MIDIEndpointRef mEndpoint;
    const std::string mWhat, mWhy;
    const char* const mUnit;
    std::atomic<uint64_t> mCount{0};
    uint64_t mSaid = 0;  // the reporter's
};

class DropReporter {
public:
    // A counter is looked at from Add until Remove, which says what it has
    // not said yet.
    void Add(DropCounter* counter);
    void Remove(DropCounter* counter);
    // Says what is new, when a second has passed since it last spoke.
    void Report();
    // Says what is new of one counter at once (a last word before it stops).
    void SayNow(DropCounter* counter) {
        std::lock_guard<std::mutex> lock(mLock);
        Say(counter);
    }

private:
    void Say(DropCounter* counter);

    std::mutex mLock;
    std::vector<DropCounter*> mCounters;
    std::chrono::steady_clock::time_point mLast{};
};

}  // namespace olmar::midi
