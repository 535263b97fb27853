// Where midiserver's senders and receivers meet the drivers: the outputs
// (one merger per destination, Merger.h, with each sender's lane there),
// the output thread that hands what waits to the drivers, the sources'
// routes to their sinks, and what is dropped on the way. The socket's
// connections (ClientService) and the JACK bridge each hold the hub.
//
// Send: a sender (a connection, a JACK in port) has a lane at each
// destination it sends to. A list goes straight to the driver's Send while
// nothing waits there, no other sender's sysex is open on the wire and every
// packet is due; otherwise it waits in the lane, and the destination's
// merger hands it on a message at a time between the others' as the ring
// drains and the time stamps come. Only the destination's lock is taken.
//
// Receive: what a driver hands to MIDIReceived goes to the sinks of its
// source (a per-source list, under a lock of that source's that only
// subscriptions to it also take). A source is enabled while it has a
// receiver of any kind.
#pragma once

#include "DriverThread.h"
#include "Drops.h"
#include "Merger.h"

#include "MIDIServer.h"
#include "RefTable.h"
#include <CoreMIDI/MIDIServices.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

namespace olmar::midi {

// Something that takes a source's packet lists on the thread that received
// them; it must not block.
class Sink {
public:
    virtual void Take(const MIDIPacketList* list) = 0;

protected:
    ~Sink() = default;
};

// "NAME" (uniqueID N), as messages name endpoints.
std::string Describe(const EndpointTarget& target);

class Hub {
public:
    Hub();
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Each driver, before anything is sent or received.
    void AddDriver(DriverThread* driver) { mDrivers.push_back(driver); }
    const std::vector<DriverThread*>& drivers() const { return mDrivers; }
    DriverThread* DriverFor(MIDIDriverRef driver) const;
    // Where an online destination's packets go; false with *error otherwise.
    bool TargetOf(MIDIEndpointRef destination, Target* target, std::string* description, std::string* error) const;
    // The destination's merger, made on first use and kept.
    Merger* OutputOf(MIDIEndpointRef destination);

    // A sender's lane at a destination, until CloseLane: then what it sent
    // still goes, an open sysex of its own ends with F7 and its notes are
    // let go of. hinted: a JACK port's (stamps a little ahead go as they are).
    Lane* OpenLane(Merger* output, bool hinted);
    void CloseLane(Merger* output, Lane* lane);
    // Note-offs of the lane's notes, after what it has waiting.
    void ReleaseNotes(Merger* output, Lane* lane);

    // Hands the list to the destination; *taken: packets sent or waiting,
    // from the first on (the rest passed the bound). False with *error when
    // it was refused: by the driver, a stamp too far ahead, a unit gone, or
    // a sysex ended for its sender (some of the list may have been taken).
    // follow: the notes it turns on are let go of when the lane closes.
    // *mark (if any): the lane's count that --wait waits for its handed to reach.
    bool Send(Merger* output, const Target& target, Lane* lane, const MIDIPacketList* list, bool follow,
              uint32_t* taken, std::string* error, uint64_t* mark = nullptr);
    // The same for a sender that knows only the endpoint (a JACK port).
    bool SendTo(MIDIEndpointRef destination, Merger* output, Lane* lane, const MIDIPacketList* list, uint32_t* taken,
                std::string* error);
    // Discards what waits for the destination, ends an open sysex with F7,
    // then a note-off for each note that any sender left on there and all
    // notes off on every channel; false with *error when it cannot go.
    bool Panic(MIDIEndpointRef destination, std::string* error, uint64_t* discarded);
    // From time to time, on one thread: a destination whose device went
    // offline drops what waits for it and forgets its notes.
    void SetupMayHaveChanged();
    // midiserver stops: at every destination what waits is discarded, then
    // F7 and the note-offs go, within kStopWait; says what could not.
    void Stop();
    static constexpr auto kStopWait = std::chrono::seconds(10);

    // Receivers: a source stays enabled while it has at least one.
    void AddReceiver(MIDIEndpointRef source);
    void RemoveReceiver(MIDIEndpointRef source);
    // A sink hears every packet list of the source from now on, until removed.
    void AddSink(MIDIEndpointRef source, Sink* sink);
    void RemoveSink(MIDIEndpointRef source, Sink* sink);

    // Where every drop is counted and said; ReportDrops from time to time.
    DropReporter& drops() { return mDrops; }
    void ReportDrops() { mDrops.Report(); }

private:
    // The sinks of one source. What a list reads is in the route's first
    // line: the count, the lock and the first kNear sinks (a source has one
    // or two receivers in practice), so a list touches no vector unless
    // more hear it.
    struct alignas(64) Route {
        static constexpr size_t kNear = 2;
        std::atomic<uint32_t> count{0};  // a quick look for sources nobody hears
        std::mutex lock;
        Sink* near[kNear] = {};  // sinks[0..kNear), as of the last change
        std::vector<Sink*> sinks;  // all of them, in order; changed under the lock
        void Publish();  // after a change to sinks, under the lock
    };

    // The output thread is told of a merger that has something to do.
    void Kick(Merger* output);
    void RunOutput();
    void StopOutput();
    std::vector<Merger*> Outputs();
    static void OnReceived(MIDIEndpointRef source, const MIDIPacketList* list, void* context);

    std::vector<DriverThread*> mDrivers;
    uint64_t mLastGeneration = 0;  // SetupMayHaveChanged's
    std::mutex mOutputsLock;  // finding and making outputs; never taken to send
    std::map<MIDIEndpointRef, std::unique_ptr<Merger>> mOutputs;

    // Outputs with something to do, for the output thread: a stack without
    // a lock, pushed under the output's own lock.
    std::atomic<Merger*> mArrivals{nullptr};
    std::atomic<uint64_t> mSleepUntil{0};  // when the output thread wakes next
    std::atomic<bool> mKicked{false};  // an output on its list has something sooner
    sem_t mOutputWake;
    std::atomic<bool> mOutputQuit{false};
    std::thread mOutputThread;

    DropReporter mDrops;

    // The sinks of each source, found without a lock. Routes are made on a
    // source's first sink and kept until the hub goes.
    RefTable<Route*> mRoutes;
    std::mutex mRoutesLock;  // making routes; never taken on a driver thread
    std::vector<std::unique_ptr<Route>> mRouteStore;
    // Orders subscriptions with EnableSource; never taken on a driver thread.
    std::mutex mEnableLock;
    std::map<MIDIEndpointRef, int> mReceiverCounts;
};

}  // namespace olmar::midi
