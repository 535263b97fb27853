// Serves midiclient over midiserver.sock: one thread per connection. Packet
// lists from clients are checked before a driver sees them; Send for one
// destination never runs twice at once; a source is enabled while at least
// one client receives from it.
//
// The data paths take no lock that two endpoints share and allocate nothing
// once warm:
//   - receive: what a driver hands to MIDIReceived goes to the sinks of its
//     source (a per-source list, guarded by a per-source lock that only
//     subscriptions to that source also take), each a bounded queue of wire
//     frames; the connection that owns the queue is woken once per pass and
//     sends everything waiting in one write.
//   - send: a connection keeps what it looked up for each destination until
//     the setup changes, and hands the packet list to the driver in place.
//     What the destination's output ring cannot take yet waits in that
//     destination's queue (OutputQueue.h), which the output thread hands to
//     the driver as the ring drains: every few milliseconds while anything
//     waits, never while nothing does. Packets are taken in the order they
//     reach the destination, whoever sends them; past the queue's bound they
//     are dropped and counted, but note-offs and all notes off always go.
#pragma once

#include "DriverThread.h"
#include "Drops.h"
#include "FrameQueue.h"
#include "HeldNotes.h"
#include "OutputQueue.h"
#include "Wakeups.h"

#include "MIDIServer.h"
#include <CoreMIDI/MIDIServices.h>
#include "RefTable.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <string_view>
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

// A receiving client's packets of one source, as ready wire frames ('P', or
// 'T' with the source's unique ID): written by the receiving thread, sent by
// the client's connection thread, whom it wakes (once per pass on a driver
// thread). What does not fit is dropped and counted in *drops (if any).
//
// A client of many sources has one queue more, which all of them share:
// the frames that its home thread (the first driver thread that fed it;
// one driver feeds all its sources in practice) takes go there, so that a
// pass fills one queue and the client gets one piece. A source fed by
// another thread, or whose frames the shared queue cannot take, keeps to
// its own queue until that has been sent, so that nobody is starved by a
// source that floods and a source's frames stay in order: the sender sends
// the shared queue's frames before the sources' own.
class SourceQueue : public Sink {
public:
    SourceQueue(Wakeable* owner, DropCounter* drops, SInt32 uniqueID, bool tagged)
        : mOwner(owner), mDrops(drops), mUniqueID(uniqueID), mTagged(tagged) {}
    void Take(const MIDIPacketList* list) override;
    // From now on each list that adds frames also sets *flag (after the
    // frames are published), so the sender looks only at queues that got
    // some. A plain store, not a read-modify-write: the flag is this queue's
    // alone, and the sender takes it back with an exchange, which reads the
    // last store whatever the order.
    void MarkIn(std::atomic<uint8_t>* flag) { mDirty = flag; }
    // Frames taken on the thread `*home` names (claimed by the first
    // batching thread) go to `shared`, which flags *flag.
    void ShareInto(FrameQueue* shared, std::atomic<uint8_t>* flag, std::atomic<const void*>* home) {
        mShared = shared;
        mSharedDirty = flag;
        mHome = home;
    }

private:
    // Where this list's frames go.
    FrameQueue* Pick();

    // What Take reads of every list, in the object's first line (after the
    // table pointer), ahead of the queue's own lines.
    Wakeable* const mOwner;
    DropCounter* const mDrops;
    const SInt32 mUniqueID;
    const bool mTagged;
    bool mOwn = false;  // keeping to its own queue until that is sent
    std::atomic<uint8_t>* mDirty = nullptr;
    FrameQueue* mShared = nullptr;
    std::atomic<uint8_t>* mSharedDirty = nullptr;
    std::atomic<const void*>* mHome = nullptr;

public:
    static constexpr size_t kBytes = 256 << 10;
    FrameQueue queue{kBytes};
};

// "NAME" (uniqueID N), as messages name endpoints.
std::string Describe(const EndpointTarget& target);

class ClientService {
public:
    ClientService();
    ~ClientService();
    // Each driver, before any connection is served.
    void AddDriver(DriverThread* driver) { mDrivers.push_back(driver); }

    // Binds and listens; false with *error when the socket cannot be had.
    bool Listen(const std::string& socketPath, std::string* error);
    int listenDescriptor() const { return mListen; }
    // Takes one waiting connection and serves it on a thread of its own;
    // past kMaxConnections at once it is refused ('E') and closed, so that
    // threads and buffers stay bounded whatever clients do.
    void AcceptOne();
    static constexpr size_t kMaxConnections = 256;
    // Ends every connection (receivers leave, their sources are disabled),
    // lets go of every note still held, waits up to kStopWait for what waits
    // in the destinations' queues to go, and closes the socket.
    void Close();
    static constexpr auto kStopWait = std::chrono::seconds(10);

    // For other kinds of client (JACK ports): a source stays enabled while
    // it has at least one receiver of any kind.
    void AddReceiver(MIDIEndpointRef source);
    void RemoveReceiver(MIDIEndpointRef source);
    // A sink hears every packet list of the source from now on, until removed.
    void AddSink(MIDIEndpointRef source, Sink* sink);
    void RemoveSink(MIDIEndpointRef source, Sink* sink);
    // Hands the list to the destination for another kind of sender (a JACK
    // port), whose notes are followed in *held; returns how many packets,
    // from the first on, were taken (sent or queued), the rest being past
    // the queue's bound; false with *error when it cannot go at all.
    bool SendToDestination(MIDIEndpointRef destination, const MIDIPacketList* list, HeldNotes* held, uint32_t* taken,
                           std::string* error);
    // Discards what waits for the destination, then sends a note-off for each
    // note that any sender left on there and all notes off on every channel;
    // false with *error when it cannot go. *discarded: packets that waited.
    bool Panic(MIDIEndpointRef destination, std::string* error, uint64_t* discarded);
    // A note-off for every note in *held, sent to the destination (another
    // sender, such as a JACK port, that goes).
    void SendNoteOffs(MIDIEndpointRef destination, HeldNotes* held);
    // From time to time, on one thread: a destination whose device went
    // offline lets go of the notes held there and of what waits for it.
    void SetupMayHaveChanged();

    // Where every drop is counted and said; ReportDrops from time to time.
    DropReporter& drops() { return mDrops; }
    void ReportDrops() { mDrops.Report(); }

private:
    struct Receiver;
    struct Subscription;
    // The sinks of one source. Its lock is taken by whoever receives for the
    // source (one driver thread, in practice) and by subscriptions to it: no
    // two sources, and no sender, ever wait on each other here.
    //
    // What a list reads is in the route's first line: the count, the lock
    // and the first kNear sinks (a source has one or two receivers in
    // practice), so a list touches no vector unless more hear it.
    struct alignas(64) Route {
        static constexpr size_t kNear = 2;
        std::atomic<uint32_t> count{0};  // a quick look for sources nobody hears
        std::mutex lock;
        Sink* near[kNear] = {};  // sinks[0..kNear), as of the last change
        std::vector<Sink*> sinks;  // all of them, in order; changed under the lock
        // After a change to sinks, under the lock.
        void Publish();
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // Where a destination's packets go: its driver and reference constants.
    struct Target {
        DriverThread* driver = nullptr;
        void* refCon1 = nullptr;
        void* refCon2 = nullptr;
    };
    // One destination as every sender shares it. `lock` keeps the calls of
    // Send for it apart and guards the rest.
    struct Output {
        Output(MIDIEndpointRef endpoint, const std::string& description);
        std::mutex lock;
        const MIDIEndpointRef endpoint;
        HeldNotes held;  // every sender's notes there, as their packets were taken
        OutputQueue queue;
        Target target;  // as the last sender found it; where the queue goes
        bool waiting = false;  // on the output thread's list
        Output* nextArrival = nullptr;  // in the output thread's inbox
        std::atomic<uint64_t> handed{0};  // queue.Handed(), read without the lock
        DropCounter overflow;  // packets past the queue's bound
        DropCounter stranded;  // packets that waited when it went away
    };
    // How a delivery treats what the queue cannot take.
    enum class Overflow {
        kBound,  // a sender's packets: up to the bound
        kReserve,  // note-offs and all notes off: always taken
        kNoQueue,  // only what the ring takes now (a destination gone offline)
    };
    // What became of a list handed to a destination.
    struct Delivery {
        uint32_t taken = 0;  // packets sent or queued, from the first on
        OSStatus status = 0;  // the driver's, when it refused the list outright
        uint64_t mark = 0;  // on its way to the wire once the queue's Handed() reaches this
    };
    // What a connection keeps of one destination it sends to.
    // What every send reads comes first, in about one line: the 160
    // destinations of a busy sender are not all warm.
    struct Destination {
        std::string_view name;  // its key in the cache
        Destination* next = nullptr;  // whose request followed this one's last time
        uint64_t generation = 0;
        Output* output = nullptr;  // null: it cannot be sent to, error says why
        Target target;
        uint64_t mark = 0;  // where its last packets are in the queue
        MIDIEndpointRef endpoint = 0;
        std::string description;
        std::string error;
        HeldNotes held;  // the notes this connection holds there
    };
    // A sender that goes round the same destinations in the same order (a
    // sequencer, the benchmark) finds each by one comparison with the guess
    // its predecessor left, not by a walk through the map.
    struct DestinationCache {
        std::map<std::string, Destination, std::less<>> entries;
        Destination* last = nullptr;  // the previous request's
    };

    void Serve(Connection* connection);
    void HandleList(int fd, const std::vector<uint8_t>& payload);
    // A panic at the destination `wanted`, and what midiclient needs to know
    // of one before it sends a file of system exclusive messages.
    void HandlePanic(int fd, const std::string& wanted);
    void HandleDestinationInfo(int fd, const std::string& wanted);
    // Appends the reply to *replies: 'O', 'E', or 'C' for a list cut at the
    // queue's bound. hold: the notes it turns on stay on when this
    // connection ends.
    void HandleSend(const uint8_t* payload, size_t size, DestinationCache* cache, std::string* reply,
                    std::vector<uint8_t>* replies, bool hold);
    // Replies once what the connection sent to the destination has gone to
    // its driver (or the client went away).
    void HandleFlush(int fd, const std::string& wanted, DestinationCache* cache);
    // doorbell: the client's (a descriptor, closed here) for a stream
    // through shared memory; -1 for one through the socket.
    void HandleReceive(int fd, std::vector<std::string> wanted, bool tagged, int doorbell = -1);
    // 'Q': the receive request it stands for, through shared memory.
    void HandleReceiveShared(int fd, const uint8_t* payload, size_t size, int doorbell);
    // The connection's entry for `wanted`, looked up again when the setup changed.
    Destination& Lookup(std::string_view wanted, DestinationCache* cache);
    // Fills *entry for the destination `wanted`, as the setup is now.
    void Resolve(const std::string& wanted, Destination* entry);
    // Where an online destination's packets go; false with *error otherwise.
    bool TargetOf(MIDIEndpointRef destination, Target* target, std::string* description, std::string* error);
    DriverThread* DriverFor(MIDIDriverRef driver);
    Output* OutputOf(MIDIEndpointRef destination);

    // The one way packets reach a driver: straight to Send while nothing
    // waits for the destination, into its queue from the first packet that
    // the ring did not take (or all of them, behind what waits). The packets
    // taken are followed in *sender (if any) and in the destination's notes.
    Delivery Deliver(Output* output, const Target& target, const MIDIPacketList* list, HeldNotes* sender,
                     Overflow overflow);
    // A sender's list (a connection's, a JACK port's), up to the queue's
    // bound: Deliver under the output's lock.
    Delivery SendFrom(Output* output, const Target& target, const MIDIPacketList* list, HeldNotes* held);
    // Why a list went nowhere: the driver refused it with status.
    static std::string Refusal(const std::string& description, OSStatus status);
    // The note-offs of *held (the output's own notes, or a sender's),
    // delivered to output->target (with room always, unless kNoQueue); the
    // output's lock held.
    void SendNoteOffsLocked(Output* output, HeldNotes* held, Overflow overflow);
    // The note-offs of every destination online (offlineOnly false) or
    // offline; an offline one also drops what waits for it.
    void NoteOffsAtDestinations(bool offlineOnly);
    // The note-offs of what a connection that ends holds.
    void NoteOffsOfConnection(DestinationCache* destinations);
    // Joins the connections that ended; how many are left.
    size_t ReapFinished();

    // The output thread: hands what waits to the drivers while anything does.
    void RunOutput();
    void StopOutput();

    static void OnReceived(MIDIEndpointRef source, const MIDIPacketList* list, void* context);

    std::vector<DriverThread*> mDrivers;
    std::string mSocketPath;
    int mListen = -1;

    std::mutex mConnectionsLock;
    std::vector<std::unique_ptr<Connection>> mConnections;

    uint64_t mLastGeneration = 0;  // SetupMayHaveChanged's
    std::mutex mOutputsLock;  // finding and making outputs; never taken to send
    std::map<MIDIEndpointRef, std::unique_ptr<Output>> mOutputs;

    // Outputs whose queue began to hold something, for the output thread:
    // a stack without a lock, pushed under the output's own lock.
    std::atomic<Output*> mArrivals{nullptr};
    sem_t mOutputWake;
    std::atomic<bool> mOutputQuit{false};
    std::thread mOutputThread;

    DropReporter mDrops;

    // The sinks of each source, found without a lock. Routes are made on a
    // source's first sink and kept until the service goes.
    RefTable<Route*> mRoutes;
    std::mutex mRoutesLock;  // making routes; never taken on a driver thread
    std::vector<std::unique_ptr<Route>> mRouteStore;

    // mEnableLock orders subscriptions with EnableSource and is never taken
    // on a driver thread.
    std::mutex mEnableLock;
    std::map<MIDIEndpointRef, int> mReceiverCounts;
};

}  // namespace olmar::midi
