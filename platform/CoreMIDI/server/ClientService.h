// Serves midiclient over midiserver.sock: one thread per connection. Packet
// lists from clients are checked before a driver sees them; Send for one
// destination never runs twice at once; a source is enabled while at least
// one client receives from it.
#pragma once

#include "DriverThread.h"

#include <CoreMIDI/MIDIServices.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace olmar::midi {

class ClientService {
public:
    // Each receiver queues at most this much for its client; packets beyond
    // it are dropped (newest first), so a slow client never holds up a driver.
    static constexpr size_t kMaxQueuedPackets = 8192;
    static constexpr size_t kMaxQueuedBytes = 4 << 20;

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
    // Checks the destination and hands the list to its driver, one call at
    // a time per destination; false with *error when it cannot go.
    bool SendToDestination(MIDIEndpointRef destination, const MIDIPacketList* list, std::string* error);
    // Also told of everything drivers receive (on driver threads; must not block).
    void SetReceivedListener(void (*listener)(MIDIEndpointRef, const MIDIPacketList*, void*), void* context);

private:
    struct Receiver;
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void Serve(Connection* connection);
    void HandleList(int fd, const std::vector<uint8_t>& payload);
    void HandleSend(int fd, const std::vector<uint8_t>& payload);
    void HandleReceive(int fd, const std::vector<uint8_t>& payload);
    DriverThread* DriverFor(MIDIDriverRef driver);
    std::mutex* DestinationLock(MIDIEndpointRef destination);
    void ReapFinished();

    static void OnReceived(MIDIEndpointRef source, const MIDIPacketList* list, void* context);

    std::vector<DriverThread*> mDrivers;
    std::string mSocketPath;
    int mListen = -1;

    std::mutex mConnectionsLock;
    std::vector<std::unique_ptr<Connection>> mConnections;

    std::mutex mDestinationLocksLock;
    std::map<MIDIEndpointRef, std::unique_ptr<std::mutex>> mDestinationLocks;

    // Receivers by source. mReceiversLock is taken on driver threads by
    // OnReceived; mEnableLock orders subscriptions with EnableSource and is
    // never taken on a driver thread.
    std::mutex mReceiversLock;
    std::multimap<MIDIEndpointRef, std::shared_ptr<Receiver>> mReceivers;
    std::mutex mEnableLock;
    std::map<MIDIEndpointRef, int> mReceiverCounts;
    void (*mListener)(MIDIEndpointRef, const MIDIPacketList*, void*) = nullptr;  // under mReceiversLock
    void* mListenerContext = nullptr;
};

}  // namespace olmar::midi
