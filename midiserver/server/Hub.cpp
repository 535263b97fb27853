// The hub: outputs and their senders' lanes, the output thread, the
// sources' routes and the endings (panic, a device offline, the stop).
#include "Hub.h"

#include "OlmarClock.h"

#include <CoreAudio/HostTime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace olmar::midi {

std::string Describe(const EndpointTarget& target) {
    return "\"" + target.name + "\" (uniqueID " + std::to_string(target.uniqueID) + ")";
}

Hub::Hub() {
    // The semaphore must exist before the output thread starts, since RunOutput waits on it. The
    // thread is started in the constructor's body, when the members it reads are already built.
    sem_init(&mOutputWake, 0, 0);
    SetReceivedHook(OnReceived, this);
    mOutputThread = std::thread([this] { RunOutput(); });
}

Hub::~Hub() {
    // Joins the output thread first, because it may still be waiting on the semaphore destroyed
    // below.
    StopOutput();
    SetReceivedHook(nullptr, nullptr);
    sem_destroy(&mOutputWake);
}

DriverThread* Hub::DriverFor(MIDIDriverRef driver) const {
    // A null driver matches nothing, so an endpoint without a driver counts as offline in
    // TargetOf.
    for (DriverThread* thread : mDrivers)
        if (driver && thread->driver() == driver) return thread;
    return nullptr;
}

// The description is filled in before the offline check, so a caller has it even when that check
// fails. The refCons are written only on success.
bool Hub::TargetOf(MIDIEndpointRef endpoint, Target* where, std::string* description, std::string* error) const {
    EndpointTarget target;
    if (!GetEndpointTarget(endpoint, &target)) {
        *error = "no such destination";
        return false;
    }
    *description = Describe(target);
    where->driver = DriverFor(target.driver);
    if (target.offline || !where->driver) {
        *error = "destination " + *description + " is offline";
        return false;
    }
    where->refCon1 = target.refCon1;
    where->refCon2 = target.refCon2;
    return true;
}

// Nothing erases from mOutputs and each merger sits behind a unique_ptr, so the pointer returned
// stays valid while other destinations are added, until the hub goes.
Merger* Hub::OutputOf(MIDIEndpointRef destination) {
    std::lock_guard<std::mutex> lock(mOutputsLock);
    auto& slot = mOutputs[destination];
    if (!slot) {
        EndpointTarget target;
        GetEndpointTarget(destination, &target);
        slot = std::make_unique<Merger>(destination, Describe(target));
        mDrops.Add(&slot->overflow);
        mDrops.Add(&slot->stranded);
    }
    return slot.get();
}

// Copies the pointers so that callers can take each output's own lock after mOutputsLock has been
// let go.
std::vector<Merger*> Hub::Outputs() {
    std::vector<Merger*> outputs;
    std::lock_guard<std::mutex> lock(mOutputsLock);
    for (auto& [endpoint, output] : mOutputs) outputs.push_back(output.get());
    return outputs;
}

Lane* Hub::OpenLane(Merger* output, bool hinted) {
    std::lock_guard<std::mutex> lock(output->lock);
    return output->OpenLane(hinted);
}

void Hub::CloseLane(Merger* output, Lane* lane) {
    std::lock_guard<std::mutex> lock(output->lock);
    const uint64_t now = MonotonicNanos();
    output->CloseLane(lane);
    // Service runs before Kick, so that whatever can go now goes on this thread and the output
    // thread is told only if something is left.
    output->Service(now, AudioGetCurrentHostTime());
    Kick(output);
}

void Hub::ReleaseNotes(Merger* output, Lane* lane) {
    std::lock_guard<std::mutex> lock(output->lock);
    output->ReleaseNotes(lane);
    output->Service(MonotonicNanos(), AudioGetCurrentHostTime());
    Kick(output);
}

// The output's lock is held to the end, because the error texts read goneWhy and cutWhy, which
// belong to the output and the lane. *taken is set whatever the result.
bool Hub::Send(Merger* output, const Target& target, Lane* lane, const MIDIPacketList* list, bool follow,
               uint32_t* taken, std::string* error, uint64_t* mark) {
    std::lock_guard<std::mutex> lock(output->lock);
    output->target = target;
    const Merger::Result result = output->Send(lane, list, follow, false, MonotonicNanos(), AudioGetCurrentHostTime());
    *taken = result.taken;
    if (mark) *mark = lane->appended;
    // Comes before the result is looked at: a list that was refused in part may still have left
    // packets waiting.
    Kick(output);
    if (result.status != 0) {
        *error = "the driver refused the packet list for " + output->description + ": " + std::to_string(result.status);
        return false;
    }
    if (result.far) {
        *error = "a packet for " + output->description + " is stamped more than " +
                 std::to_string(Merger::kFarNanos / 1000000000) +
                 " s ahead of now, further than a packet may wait for its time";
        return false;
    }
    if (result.wentAway) {
        *error = output->goneWhy;
        return false;
    }
    if (result.refused) {
        *error = std::to_string(result.refused) + " bytes of a system exclusive message refused: " + lane->cutWhy;
        return false;
    }
    return true;
}

// Looks the target up again for each list, so a destination that has gone offline is refused here,
// before its lock is taken; *taken is then left as it was.
bool Hub::SendTo(MIDIEndpointRef destination, Merger* output, Lane* lane, const MIDIPacketList* list, uint32_t* taken,
                 std::string* error) {
    Target target;
    std::string description;
    if (!TargetOf(destination, &target, &description, error)) return false;
    return Send(output, target, lane, list, true, taken, error);
}

// Call with the output's lock held: it guards waiting and nextWake. An output with waiting set is
// either on the arrivals stack or in RunOutput's list, so it is never pushed twice and nextArrival
// has one use at a time.
void Hub::Kick(Merger* output) {
    if (!output->Busy()) return;
    if (output->waiting) {
        // Already on the list: wake the thread only if it sleeps past this.
        // A pass under way that has seen this output already sees mKicked
        // before it sleeps, or this sees when it will wake (both seq_cst).
        mKicked.store(true);
        // If the thread sleeps until 500 and this output is due at 300, it is woken; if due at
        // 700, it is left asleep and finds the new time in its next pass.
        if (output->nextWake && output->nextWake < mSleepUntil.load()) sem_post(&mOutputWake);
        return;
    }
    // The output thread's from now on, until it finds nothing to do.
    output->waiting = true;
    Merger* head = mArrivals.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads head, so the link is set anew on each try. The release order
        // makes the link visible to RunOutput's acquiring exchange.
        output->nextArrival = head;
    } while (!mArrivals.compare_exchange_weak(head, output, std::memory_order_release, std::memory_order_relaxed));
    sem_post(&mOutputWake);
}

void Hub::RunOutput() {
    std::vector<Merger*> waiting;
    waiting.reserve(256);
    while (!mOutputQuit.load(std::memory_order_acquire)) {
        // Takes the whole stack in one exchange, so no single entry is ever popped and pushes need
        // no further guard against reuse. The outputs come out newest first.
        for (Merger* output = mArrivals.exchange(nullptr, std::memory_order_acquire); output;) {
            Merger* next = output->nextArrival;
            waiting.push_back(output);
            output = next;
        }
        if (waiting.empty()) {
            // With nothing on the list there is no time to wake at. A post made since the exchange
            // above stays counted in the semaphore, so the wait returns at once and the arrival is
            // not missed.
            mSleepUntil.store(UINT64_MAX);
            while (sem_wait(&mOutputWake) != 0 && errno == EINTR) {}
            continue;
        }
        // Cleared before the pass, not after: a kick for an output already served in this pass
        // must still be seen before the thread sleeps.
        mKicked.store(false);
        const uint64_t now = MonotonicNanos();
        const MIDITimeStamp hostNow = AudioGetCurrentHostTime();
        uint64_t wake = UINT64_MAX;
        for (size_t i = 0; i < waiting.size();) {
            Merger* output = waiting[i];
            uint64_t next;
            {
                std::lock_guard<std::mutex> lock(output->lock);
                next = output->Service(now, hostNow);
                // Cleared under the same lock as the Service that found nothing to do. Were the
                // lock dropped in between, a sender could see waiting still set, skip the push,
                // and leave its packets with nobody to hand them on.
                if (next == 0) output->waiting = false;
            }
            if (next == 0) {
                // The last output fills the gap and i stays put, so that it gets its turn too:
                // with A, B, C and A finished, the list becomes C, B and C is next.
                waiting[i] = waiting.back();
                waiting.pop_back();
            } else {
                wake = std::min(wake, next);
                ++i;
            }
        }
        if (waiting.empty()) continue;
        // Stored before mKicked is read, while Kick stores mKicked before it reads this. One side
        // therefore sees the other, and a sooner time is not slept through.
        mSleepUntil.store(wake);
        if (mKicked.load() || wake <= MonotonicNanos()) continue;
        // An absolute time, so a wait restarted after a signal does not grow longer: 2500000000
        // becomes 2 s and 500000000 ns.
        const timespec deadline{time_t(wake / 1000000000u), long(wake % 1000000000u)};
        // A new arrival, or a sooner time, wakes it early.
        while (sem_clockwait(&mOutputWake, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {}
    }
}

void Hub::StopOutput() {
    // Makes a second call harmless: Stop ends the thread, and the destructor comes through here
    // again.
    if (!mOutputThread.joinable()) return;
    mOutputQuit.store(true, std::memory_order_release);
    // Posted after the flag is set, so a thread asleep without a deadline wakes and finds it.
    sem_post(&mOutputWake);
    mOutputThread.join();
}

bool Hub::Panic(MIDIEndpointRef endpoint, std::string* error, uint64_t* discarded) {
    Target target;
    std::string description;
    if (!TargetOf(endpoint, &target, &description, error)) return false;
    Merger* output = OutputOf(endpoint);
    std::lock_guard<std::mutex> lock(output->lock);
    output->target = target;
    output->gone = false;  // asked for by hand: the unit is worth a try
    *discarded = output->Panic(MonotonicNanos(), AudioGetCurrentHostTime());
    Kick(output);
    return true;
}

void Hub::SetupMayHaveChanged() {
    const uint64_t generation = SetupGeneration();
    if (generation == mLastGeneration) return;
    // Noted before the outputs are looked at, so a setup change during the loop brings another
    // look at the next call.
    mLastGeneration = generation;
    for (Merger* output : Outputs()) {
        EndpointTarget target;
        // An endpoint that no longer exists is treated like one that is offline.
        if (GetEndpointTarget(output->endpoint, &target) && !target.offline) continue;
        std::lock_guard<std::mutex> lock(output->lock);
        if (!output->gone) output->GoGone("its device went offline");
    }
}

void Hub::Stop() {
    const std::vector<Merger*> outputs = Outputs();
    // Every output is stopped before any is waited for, so they drain side by side and share one
    // deadline: three slow outputs take 10 s together, not 30.
    for (Merger* output : outputs) {
        std::lock_guard<std::mutex> lock(output->lock);
        output->Stop(MonotonicNanos(), AudioGetCurrentHostTime());
        Kick(output);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (Merger* output : outputs) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(output->lock);
                // The lock is held only for this look and dropped for the sleep, since the output
                // thread needs it to drain the output.
                if (!output->Busy()) break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    std::fprintf(stderr,
                                 "midiserver: %zu bytes of note-offs and system exclusive ends could not go to %s "
                                 "before the stop; notes may be left on there\n",
                                 output->Left(), output->description.c_str());
                    // Leaves only this output's wait; the others are still looked at, and each
                    // that has something left is reported.
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Last, because the output thread does the draining waited for above.
    StopOutput();
}

void Hub::AddReceiver(MIDIEndpointRef source) {
    // Held across EnableSource, so that a last receiver leaving and a first one coming cannot
    // reach the driver in the wrong order.
    std::lock_guard<std::mutex> enable(mEnableLock);
    if (mReceiverCounts[source]++ != 0) return;
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, true);
}

void Hub::RemoveReceiver(MIDIEndpointRef source) {
    std::lock_guard<std::mutex> enable(mEnableLock);
    auto it = mReceiverCounts.find(source);
    // A source without receivers is ignored. Otherwise only the step from 1 to 0 goes on to
    // disable it; from 2 to 1 just the count changes.
    if (it == mReceiverCounts.end() || --it->second != 0) return;
    mReceiverCounts.erase(it);
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, false);
}

void Hub::AddSink(MIDIEndpointRef source, Sink* sink) {
    Route* route;
    {
        // Covers both the lookup and the store, so two first sinks of one source cannot each make
        // a route. It is let go before the route's own lock is taken.
        std::lock_guard<std::mutex> lock(mRoutesLock);
        route = mRoutes.Load(source);
        if (!route) {
            mRouteStore.push_back(std::make_unique<Route>());
            route = mRouteStore.back().get();
            if (!mRoutes.Store(source, route)) return;  // a reference past any real setup
        }
    }
    std::lock_guard<std::mutex> lock(route->lock);
    route->sinks.push_back(sink);
    route->Publish();
}

// With a 40-byte mutex and 8-byte pointers this is 4 + 4 + 40 + 16 = 64, exactly full; the second
// 4 is the padding that aligns the lock.
static_assert(sizeof(std::atomic<uint32_t>) + 4 + sizeof(std::mutex) + sizeof(Sink*) * 2 <= 64,
              "a route's count, lock and near sinks share one line");

void Hub::Route::Publish() {
    // Unused places become null. With three sinks, near holds the first two and count is 3, which
    // sends OnReceived to the vector for the third.
    for (size_t i = 0; i < kNear; ++i) near[i] = i < sinks.size() ? sinks[i] : nullptr;
    count.store(static_cast<uint32_t>(sinks.size()), std::memory_order_relaxed);
}

void Hub::RemoveSink(MIDIEndpointRef source, Sink* sink) {
    Route* route = mRoutes.Load(source);
    if (!route) return;
    // Once the lock is ours no receiving thread is inside the sink, and none
    // finds it again.
    std::lock_guard<std::mutex> lock(route->lock);
    // Removes every entry of the sink, even if it was added more than once. The route itself
    // stays, and with a count of 0 OnReceived passes it by without locking.
    route->sinks.erase(std::remove(route->sinks.begin(), route->sinks.end(), sink), route->sinks.end());
    route->Publish();
}

void Hub::OnReceived(MIDIEndpointRef source, const MIDIPacketList* list, void* context) {
    auto* self = static_cast<Hub*>(context);
    Route* route = self->mRoutes.Load(source);
    if (!route || route->count.load(std::memory_order_relaxed) == 0) return;
    // Held while the sinks run, so a sink must not add or remove sinks of the same source from
    // inside Take: that would wait for this very lock.
    std::lock_guard<std::mutex> lock(route->lock);
    // The count again, under the lock: what the last change published.
    const uint32_t count = route->count.load(std::memory_order_relaxed);
    const uint32_t near = count < Route::kNear ? count : uint32_t(Route::kNear);
    for (uint32_t i = 0; i < near; ++i) route->near[i]->Take(list);
    for (uint32_t i = near; i < count; ++i) route->sinks[i]->Take(list);
}

}  // namespace olmar::midi
