// Serves midiclient over midiserver.sock: one thread per connection. Packet
// lists from clients are checked before a driver sees them and handed to the
// hub (Hub.h), through the connection's lane at each destination it sends
// to; receivers subscribe to the hub's routes.
//
// The data paths take no lock that two endpoints share and allocate nothing
// once warm:
//   - receive: what a driver hands to MIDIReceived goes to the sinks of its
//     source, each a bounded queue of wire frames; the connection that owns
//     the queue is woken once per pass and sends everything waiting in one
//     write.
//   - send: a connection keeps what it looked up for each destination until
//     the setup changes, and hands the packet list to the hub in place.
#pragma once

#include "DriverThread.h"
#include "Drops.h"
#include "FrameQueue.h"
#include "Hub.h"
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

class ClientService {
public:
    explicit ClientService(Hub* hub);
    ~ClientService();

    // Binds and listens; false with *error when the socket cannot be had.
    bool Listen(const std::string& socketPath, std::string* error);
    int listenDescriptor() const { return mListen; }
    // Takes one waiting connection and serves it on a thread of its own;
    // past kMaxConnections at once it is refused ('E') and closed, so that
    // threads and buffers stay bounded whatever clients do.
    void AcceptOne();
    static constexpr size_t kMaxConnections = 256;
    // Ends every connection (receivers leave, their sources are disabled,
    // their lanes close) and closes the socket.
    void Close();

private:
    struct Receiver;
    struct Subscription;
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    // What a connection keeps of one destination it sends to.
    // What every send reads comes first, in about one line: the 160
    // destinations of a busy sender are not all warm.
    struct Destination {
        std::string_view name;  // its key in the cache
        Destination* next = nullptr;  // whose request followed this one's last time
        uint64_t generation = 0;
        Merger* output = nullptr;  // null: it cannot be sent to, error says why
        Lane* lane = nullptr;  // this connection's, made on its first send
        Merger* laneOutput = nullptr;  // where the lane is
        Target target;
        uint64_t mark = 0;  // where its last packets are in its lane
        uint32_t cuts = 0, gones = 0;  // as of its last send
        MIDIEndpointRef endpoint = 0;
        std::string description;
        std::string error;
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
    // The lanes of a connection that ends close.
    void CloseLanes(DestinationCache* destinations);
    // Joins the connections that ended; how many are left.
    size_t ReapFinished();

    Hub* const mHub;
    std::string mSocketPath;
    int mListen = -1;

    std::mutex mConnectionsLock;
    std::vector<std::unique_ptr<Connection>> mConnections;
};

}  // namespace olmar::midi
