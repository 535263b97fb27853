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
#pragma once

#include "DriverThread.h"
#include "FrameQueue.h"
#include "HeldNotes.h"
#include "Wakeups.h"

#include <CoreMIDI/MIDIServer.h>
#include <CoreMIDI/MIDIServices.h>
#include <CoreMIDI/RefTable.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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

// A receiving client's packets of one source, as ready wire frames ('P', or
// 'T' with the source's unique ID): written by the receiving thread, sent by
// the client's connection thread, whom it wakes (once per pass on a driver
// thread). What does not fit is dropped and counted.
class SourceQueue : public Sink {
public:
    SourceQueue(Wakeable* owner, std::atomic<bool>* anyDropped, SInt32 uniqueID, bool tagged)
        : mOwner(owner), mAnyDropped(anyDropped), mUniqueID(uniqueID), mTagged(tagged) {}
    void Take(const MIDIPacketList* list) override;
    // From now on each list that adds frames also sets `bit` in *word (after
    // the frames are published), so the sender looks only at queues that got some.
    void MarkIn(std::atomic<uint64_t>* word, uint64_t bit) {
        mDirtyWord = word;
        mDirtyBit = bit;
    }

    FrameQueue queue{kBytes};
    std::atomic<uint64_t> dropped{0};
    static constexpr size_t kBytes = 256 << 10;

private:
    Wakeable* const mOwner;
    std::atomic<bool>* const mAnyDropped;  // the owner's word that something was dropped
    const SInt32 mUniqueID;
    const bool mTagged;
    std::atomic<uint64_t>* mDirtyWord = nullptr;
    uint64_t mDirtyBit = 0;
};

// "NAME" (uniqueID N), as messages name endpoints.
std::string Describe(const EndpointTarget& target);

class ClientService {
public:
    explicit ClientService(std::vector<DriverThread*> drivers);
    ~ClientService();
    // Before any connection is served.
    void AddDriver(DriverThread* driver) { mDrivers.push_back(driver); }

    // Binds and listens; false with *error when the socket cannot be had.
    bool Listen(const std::string& socketPath, std::string* error);
    int listenDescriptor() const { return mListen; }
    // Takes one waiting connection and serves it on a thread of its own.
    void AcceptOne();
    // Ends every connection (receivers leave, their sources are disabled) and closes the socket.
    void Close();

    // For other kinds of client (JACK ports): a source stays enabled while
    // it has at least one receiver of any kind.
    void RetainSource(MIDIEndpointRef source);
    void ReleaseSource(MIDIEndpointRef source);
    // A sink hears every packet list of the source from now on, until removed.
    void AddSink(MIDIEndpointRef source, Sink* sink);
    void RemoveSink(MIDIEndpointRef source, Sink* sink);
    // Checks the destination and hands the list to its driver, one call at
    // a time per destination; false with *error when it cannot go.
    bool SendToDestination(MIDIEndpointRef destination, const MIDIPacketList* list, std::string* error);
    // All notes off on every channel of the destination, and a note-off for
    // each note that any sender left on there; false with *error when it cannot go.
    bool Panic(MIDIEndpointRef destination, std::string* error);
    // A note-off for every note in *held, sent to the destination (another
    // sender, such as a JACK port, that goes).
    void LetGoOf(MIDIEndpointRef destination, HeldNotes* held);
    // A note-off for every note held on any destination (midiserver stops).
    void LetGoOfEverything();
    // From time to time, on one thread: a destination whose device went
    // offline lets go of the notes held there.
    void SetupMayHaveChanged();

private:
    struct Receiver;
    struct Subscription;
    // The sinks of one source. Its lock is taken by whoever receives for the
    // source (one driver thread, in practice) and by subscriptions to it: no
    // two sources, and no sender, ever wait on each other here.
    struct Route {
        std::mutex lock;
        std::vector<Sink*> sinks;
        std::atomic<size_t> count{0};  // a quick look for sources nobody hears
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // One destination as every sender shares it: Send for it one call at a
    // time, and the notes it holds, whoever sent them.
    struct DestinationState {
        std::mutex lock;
        HeldNotes held;  // under lock
    };
    // What a connection keeps of one destination it sends to.
    struct Destination {
        uint64_t generation = 0;
        MIDIEndpointRef endpoint = 0;
        DriverThread* driver = nullptr;
        void* refCon1 = nullptr;
        void* refCon2 = nullptr;
        DestinationState* lock = nullptr;  // null: it cannot be sent to, error says why
        std::string description;
        std::string error;
        HeldNotes held;  // the notes this connection holds there
    };
    using DestinationCache = std::map<std::string, Destination, std::less<>>;

    void Serve(Connection* connection);
    void HandleList(int fd, const std::vector<uint8_t>& payload);
    // Appends the reply to *replies.
    // hold: the notes it turns on stay on when this connection ends.
    void HandleSend(const uint8_t* payload, size_t size, DestinationCache* cache, std::string* reply,
                    std::vector<uint8_t>* replies, bool hold);
    void HandleReceive(int fd, std::vector<std::string> wanted, bool tagged);
    // Fills *entry for the destination `wanted`, as the setup is now.
    void Resolve(const std::string& wanted, Destination* entry);
    DriverThread* DriverFor(MIDIDriverRef driver);
    // What the sender is told of a Send that did not return 0; a cut list is counted.
    static std::string SendFailure(MIDIEndpointRef destination, const std::string& description, uint32_t count,
                                   OSStatus status);
    DestinationState* DestinationLock(MIDIEndpointRef destination);
    // Sends a note-off for every note in *held (under the destination's lock).
    static void LetGo(DriverThread* driver, void* refCon1, void* refCon2, DestinationState* state, HeldNotes* held);
    // Every destination online (offlineOnly false) or offline lets go of its notes.
    void LetGoWhere(bool offlineOnly);
    // A connection that ends lets go of the notes it holds.
    void LetGoOf(DestinationCache* destinations);
    void ReapFinished();

    static void OnReceived(MIDIEndpointRef source, const MIDIPacketList* list, void* context);

    std::vector<DriverThread*> mDrivers;
    std::string mSocketPath;
    int mListen = -1;

    std::mutex mConnectionsLock;
    std::vector<std::unique_ptr<Connection>> mConnections;

    uint64_t mLastGeneration = 0;  // SetupMayHaveChanged's
    std::mutex mDestinationLocksLock;
    std::map<MIDIEndpointRef, std::unique_ptr<DestinationState>> mDestinationLocks;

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
