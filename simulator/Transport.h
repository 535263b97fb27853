// olmar-sim's transport: the listening socket of iokit.sock, the poll set of
// one turn (the signal, the listener, every session's socket and every
// doorbell), reading a session's packets and doorbells, and what goes back,
// queued while a socket is full. It knows packets, not what they ask.
#pragma once

#include "Session.h"

#include <cstdint>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

namespace olmar::sim {

// What a peer sent that is refused, and what was dropped on its way out.
struct TransportCounters {
    uint64_t rejectedMessages = 0;
    uint64_t refusedPeers = 0;
    uint64_t droppedEvents = 0;
};

class Transport {
public:
    ~Transport();

    // Listens on iokit.sock in the runtime folder, unless another olmar-sim
    // serves it; false with a reason when it cannot.
    bool Listen(std::string* error);

    // The descriptors of the next poll: the signal's, the listener's, each
    // session's and each doorbell's; then the poll itself (ppoll's result).
    void PollSet(int signalFd, const SessionList& sessions);
    int Poll(const timespec* timeout);
    bool SignalReady() const { return mFds[0].revents & POLLIN; }
    bool ListenReady() const { return mFds[1].revents & POLLIN; }
    // The events of the i-th session polled; 0 for one that came since.
    short SessionEvents(size_t i) const { return i < mPolledSessions ? mFds[i + 2].revents : 0; }

    // A peer that has connected, or -1 when none waits. Peers of another
    // user are refused (counted and said) here.
    int Accept(pid_t* pid, uid_t* uid);

    // One packet from a session's socket into *packet, one that was dropped
    // (too long, or with descriptors), or none left for now (the session is
    // closing when its peer has gone).
    enum class Received { kPacket, kDropped, kNone };
    Received Receive(Session& s, std::vector<uint8_t>* packet);

    // What came on the doorbells polled, at the arming `arming` asked for:
    // each doorbell's `armed` kept, *written when a store met a protection.
    // True when a doorbell's client end has gone (its fd then -1).
    bool ReadDoorbells(uint32_t arming, bool* written);

    // fdToPass rides along; owned: it is ours to close once it has gone.
    void Reply(Session& s, const iokit::Writer& w, int fdToPass = -1, bool owned = false);
    // Unasked packets (events, completions): dropped, and counted, when the
    // peer has let too much pile up.
    void Post(Session& s, const iokit::Writer& w);
    void Flush(Session& s);
    // A session's descriptors, and those of what waits in its outbox.
    void Close(Session& s);

    // Says a refusal on standard error, the first of its kind on this
    // connection (rejectedMessages counts every one).
    void SayRefusal(Session& s, Refusal kind, const std::string& what);
    void CountRejected() { ++mCounters.rejectedMessages; }
    const TransportCounters& Counters() const { return mCounters; }

private:
    void Queue(Session& s, const std::vector<uint8_t>& packet, int fdToPass, bool owned = false);
    // What one doorbell brought; false once its client's end has gone.
    bool ReadDoorbell(Session& s, Doorbell& d, uint32_t arming, bool* written);

    int mListenFd = -1;
    std::string mSocketPath;
    TransportCounters mCounters;
    // Kept from turn to turn so that the data path allocates nothing.
    std::vector<pollfd> mFds;
    size_t mPolledSessions = 0;
    std::vector<std::pair<Session*, size_t>> mPolledDoorbells;
};

}  // namespace olmar::sim
