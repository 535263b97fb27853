// midiserver's receive path: what drivers hand to MIDIReceived, on to the
// sinks of its source, into each receiving client's queues, and out to the
// client in one write per pass: to its socket, or into the ring it shares
// with midiserver (SharedStream.h) and one ring of its doorbell.
#include "ClientService.h"

#include "MIDIWire.h"
#include "SharedStream.h"

#include "MIDIServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace olmar::midi {

// A receiving connection. Whoever holds `sending` sends what waits in its
// queues to the client, without blocking: the driver's thread itself when it
// flushes its wake-ups (so a pass costs the client one write and no thread
// switch in this process), or the connection's thread, which sleeps on
// `wake` and takes over when the socket is full or the client goes away.
//
// A client that receives through shared memory has its frames copied into
// the ring instead of written; a full ring is a full socket, whose room the
// client says with a byte on the socket. Its doorbell rings once whoever
// sends is done: at the end of a driver's flush, for every connection the
// flush fed.
struct ClientService::Receiver final : Wakeable {
    enum class Sent { kNothing, kSome, kBlocked, kBroken };

    int fd = -1;  // the client's socket; -1 once the connection has ended
    int wake = -1;  // eventfd
    // Set by the connection thread before it sleeps; a producer that finds
    // it set writes the eventfd. Both sides fence between their store and
    // their look at the other's word, so a wake-up is never missed.
    std::atomic<bool> sleeping{false};
    std::atomic<bool> sending{false};
    std::vector<std::unique_ptr<Subscription>> subscriptions;

    // A client of many sources: the queue they share (queues[0]), and the
    // thread whose frames go there.
    std::unique_ptr<FrameQueue> shared;
    std::atomic<const void*> home{nullptr};
    static constexpr size_t kSharedBytes = 1 << 20;

    // Whoever holds `sending`: what one look at the queues found and has not
    // yet sent, pieces [first, first + left), `taken` bytes of each queue;
    // `offered` pieces of them in the write under way.
    std::vector<FrameQueue*> queues;
    // A flag per queue that got frames since it was last looked at.
    std::unique_ptr<std::atomic<uint8_t>[]> dirty;
    std::vector<iovec> pieces;
    std::vector<size_t> taken;
    size_t first = 0, left = 0, offered = 0;
    msghdr message{};  // for a write of several pieces done through the io_uring

    // Through shared memory: the ring, the client's doorbell, and whether
    // what was put there since the last ring still wants one.
    std::unique_ptr<wire::RingWriter> ring;
    wire::Doorbell doorbell;
    std::atomic<bool> unrung{false};
    // Makes the ring for the client's doorbell (a descriptor it sent, the
    // caller's); the ring's memfd, or -1 with *error.
    int Share(int doorbellFd, std::string* error);

    // The sources a connection asked for, each once, in the order asked.
    struct Sources {
        std::vector<MIDIEndpointRef> refs;
        std::vector<EndpointTarget> targets;
    };
    // The sources named (every source online when none is), or false once
    // the client has been told why not.
    static bool Pick(ClientService& service, int fd, const std::vector<std::string>& wanted, Sources* sources);
    // A queue per source and everything sending needs, made before the
    // first packet; *said is the reply that starts the stream. False once
    // the client has been told why not.
    bool Prepare(int socket, const Sources& sources, bool tagged, std::string* said);
    // Starts and ends the flow of packets from the sources into the queues.
    void Join(ClientService& service, const Sources& sources);
    void Leave(ClientService& service, const Sources& sources);
    // Sends what comes until the client goes or the socket breaks.
    void Serve();
    // From now on no driver thread sends on the socket.
    void StopSending();

    // One write of what waits, and what became of it.
    Sent SendSome();
    // Whether anything waits to be sent; gathers it when nothing was left over.
    bool Gather();
    SocketWrite NextWrite();
    // A write to the socket, or a copy into the ring.
    WriteResult Put(const SocketWrite& write);
    Sent Account(WriteResult n);
    void Wake() override;
    bool Stage(SocketWrite* write) override;
    void Written(WriteResult result) override;
    void Flushed() override { RingIfUnrung(); }
    void RingIfUnrung() {
        if (ring && unrung.load(std::memory_order_relaxed) && unrung.exchange(false, std::memory_order_acq_rel))
            doorbell.Ring();
    }
    void WakeThread() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleeping.load(std::memory_order_relaxed) && sleeping.exchange(false, std::memory_order_relaxed)) {
            const uint64_t one = 1;
            (void)!write(wake, &one, sizeof one);
        }
    }

private:
    ~Receiver() override {
        if (wake >= 0) close(wake);
    }
};

FrameQueue* SourceQueue::Pick() {
    if (!mShared) return &queue;
    const void* me = BatchOfThisThread();
    const void* home = mHome->load(std::memory_order_relaxed);
    if (me && !home && mHome->compare_exchange_strong(home, me, std::memory_order_relaxed)) home = me;
    if (!me || home != me) {
        mOwn = true;
        return &queue;
    }
    // Back to the shared queue once everything of its own was sent, and so
    // every frame it had put in the shared queue before.
    if (mOwn && !queue.Drained()) return &queue;
    mOwn = false;
    return mShared;
}

void SourceQueue::Take(const MIDIPacketList* list) {
    const MIDIPacket* packet = &list->packet[0];
    FrameQueue* into = Pick();
    bool wrote = false, pending = false;  // any frame; one not yet published
    uint64_t lost = 0;
    auto publish = [&] {
        if (!pending) return;
        pending = false;
        into->Publish();
        std::atomic<uint8_t>* flag = into == &queue ? mDirty : mSharedDirty;
        if (flag) flag->store(1, std::memory_order_release);
    };
    into->Restart();
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const size_t bytes = wire::kPacketHeader + size_t(packet->length);
        const size_t payload = bytes + (mTagged ? sizeof mUniqueID : 0);
        if (!into->Fits(wire::kFrameHeader + payload)) {
            if (into == &queue) {
                ++lost;
                continue;
            }
            // The shared queue is full: this source keeps to its own from here.
            publish();
            into = &queue;
            mOwn = true;
            into->Restart();
            if (!into->Fits(wire::kFrameHeader + payload)) {
                ++lost;
                continue;
            }
        }
        // A message is small: its frame is put together here and copied once.
        uint8_t frame[64];
        uint8_t* at = frame;
        wire::FrameHeader(mTagged ? wire::kTaggedPacket : wire::kPacket, payload, at);
        at += wire::kFrameHeader;
        if (mTagged) {
            std::memcpy(at, &mUniqueID, sizeof mUniqueID);
            at += sizeof mUniqueID;
        }
        if (bytes <= size_t(frame + sizeof frame - at)) {
            std::memcpy(at, packet, bytes);
            into->Write(frame, size_t(at - frame) + bytes);
        } else {
            into->Write(frame, size_t(at - frame));
            into->Write(packet, bytes);
        }
        wrote = pending = true;
    }
    publish();
    if (lost && mDrops) mDrops->Add(lost);
    if (wrote) WakeSoon(mOwner);
}

// One source of a receiving connection.
struct ClientService::Subscription final : SourceQueue {
    Subscription(Receiver* owner, MIDIEndpointRef endpoint, SInt32 uniqueID, const std::string& description,
                 bool tagged)
        : SourceQueue(owner, &drops, uniqueID, tagged),
          source(endpoint),
          drops(endpoint, "a client receiving from " + description, "it fell behind") {}
    const MIDIEndpointRef source;
    DropCounter drops;
};

bool ClientService::Receiver::Gather() {
    if (left > 0) return true;
    std::fill(taken.begin(), taken.end(), 0);
    auto peek = [&](size_t i, iovec* into, int* n) {
        *n = 0;
        if (dirty[i].load(std::memory_order_relaxed) == 0 || dirty[i].exchange(0, std::memory_order_acq_rel) == 0)
            return;
        taken[i] = queues[i]->Peek(into, n);
    };
    // The shared queue is looked at last and sent first: a source's frames
    // in its own queue came after those it had put in the shared one, so
    // whatever this look finds of its own, the shared queue has shown the
    // frames before them.
    const size_t front = shared ? 2 : 0;
    size_t end = front;
    for (size_t i = front / 2; i < queues.size(); ++i) {
        int n = 0;
        peek(i, pieces.data() + end, &n);
        end += size_t(n);
    }
    first = front;
    if (shared) {
        iovec two[2];
        int n = 0;
        peek(0, two, &n);
        first -= size_t(n);
        for (int k = 0; k < n; ++k) pieces[first + size_t(k)] = two[k];
    }
    left = end - first;
    return left > 0;
}

SocketWrite ClientService::Receiver::NextWrite() {
    offered = std::min(left, wire::kMaxPiecesPerWrite);
    return SocketWrite{fd, pieces.data() + first, offered, &message};
}

ClientService::Receiver::Sent ClientService::Receiver::Account(WriteResult n) {
    if (n < 0) {
        if (n == -EINTR) return Sent::kSome;
        return n == -EAGAIN || n == -EWOULDBLOCK ? Sent::kBlocked : Sent::kBroken;
    }
    size_t done = 0;
    for (; n > 0 && left > 0; ++first, --left, ++done) {
        if (size_t(n) < pieces[first].iov_len) {
            pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + n;
            pieces[first].iov_len -= size_t(n);
            break;
        }
        n -= WriteResult(pieces[first].iov_len);
    }
    // Pieces left over: the socket is full, unless only the cap on pieces per call held them back.
    if (left > 0) return done == offered ? Sent::kSome : Sent::kBlocked;
    for (size_t i = 0; i < queues.size(); ++i)
        if (taken[i]) queues[i]->Consume(taken[i]);
    return Sent::kSome;
}

WriteResult ClientService::Receiver::Put(const SocketWrite& write) {
    if (!ring) return WritePlainly(write);
    const WriteResult n = ring->Write(write.pieces, write.count);
    if (n > 0) unrung.store(true, std::memory_order_release);
    return n;
}

ClientService::Receiver::Sent ClientService::Receiver::SendSome() {
    if (fd < 0) return Sent::kBroken;
    if (!Gather()) return Sent::kNothing;
    return Account(Put(NextWrite()));
}

bool ClientService::Receiver::Stage(SocketWrite* write) {
    // Someone else sends: whatever it leaves is the connection thread's.
    if (sending.exchange(true, std::memory_order_acquire)) {
        WakeThread();
        return false;
    }
    if (fd < 0 || !Gather()) {
        const bool broken = fd < 0;
        sending.store(false, std::memory_order_release);
        if (broken) WakeThread();
        return false;
    }
    *write = NextWrite();
    if (!ring) return true;
    // A copy is no system call: done here, and rung when the flush is.
    Written(Put(*write));
    return false;
}

void ClientService::Receiver::Written(WriteResult result) {
    Sent sent = Account(result);
    // A few rounds at most: another producer may keep the queues full.
    for (int round = 1; round < 4 && sent == Sent::kSome; ++round) sent = SendSome();
    sending.store(false, std::memory_order_release);
    // Anything but "all sent" is the connection thread's to deal with.
    if (sent != Sent::kNothing) WakeThread();
}

void ClientService::Receiver::Wake() {
    SocketWrite write;
    if (Stage(&write)) Written(WritePlainly(write));
    RingIfUnrung();
}

int ClientService::Receiver::Share(int doorbellFd, std::string* error) {
    if (!doorbell.Map(doorbellFd, error)) {
        *error = "the doorbell sent with the request: " + *error;
        return -1;
    }
    ring = std::make_unique<wire::RingWriter>();
    const int ringFd = ring->Make(error);
    if (ringFd < 0) {
        *error = "cannot share a ring: " + *error;
        ring.reset();
    }
    return ringFd;
}

bool ClientService::Receiver::Pick(ClientService& service, int fd, const std::vector<std::string>& wanted,
                                   Sources* sources) {
    auto take = [&](MIDIEndpointRef source, const EndpointTarget& target) {
        if (std::find(sources->refs.begin(), sources->refs.end(), source) != sources->refs.end()) return;
        sources->refs.push_back(source);
        sources->targets.push_back(target);
    };
    if (wanted.empty()) {
        // Every source online now.
        for (MIDIEndpointRef source : SetupEndpoints(true)) {
            EndpointTarget target;
            if (GetEndpointTarget(source, &target) && !target.offline && service.mHub->DriverFor(target.driver))
                take(source, target);
        }
        if (sources->refs.empty()) {
            wire::WriteFrame(fd, wire::kRefused, "no source is online");
            return false;
        }
    }
    for (const std::string& name : wanted) {
        std::string error;
        const MIDIEndpointRef source = FindSource(name, &error);
        EndpointTarget target;
        if (!source || !GetEndpointTarget(source, &target)) {
            wire::WriteFrame(fd, wire::kRefused, error);
            return false;
        }
        if (target.offline || !service.mHub->DriverFor(target.driver)) {
            wire::WriteFrame(fd, wire::kRefused, "source " + Describe(target) + " is offline");
            return false;
        }
        take(source, target);
    }
    return true;
}

bool ClientService::Receiver::Prepare(int socket, const Sources& sources, bool tagged, std::string* said) {
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        wire::WriteFrame(socket, wire::kRefused, std::string("cannot receive: ") + std::strerror(errno));
        return false;
    }
    *said = "receiving from ";
    if (sources.refs.size() > 1) *said += std::to_string(sources.refs.size()) + " sources: ";
    for (size_t i = 0; i < sources.refs.size(); ++i) {
        subscriptions.push_back(std::make_unique<Subscription>(this, sources.refs[i], sources.targets[i].uniqueID,
                                                               Describe(sources.targets[i]), tagged));
        *said += (i ? ", " : "") + Describe(sources.targets[i]);
    }
    fd = socket;
    if (subscriptions.size() > 1) {
        shared = std::make_unique<FrameQueue>(kSharedBytes);
        queues.push_back(shared.get());
    }
    dirty = std::make_unique<std::atomic<uint8_t>[]>(queues.size() + subscriptions.size());
    for (auto& subscription : subscriptions) {
        subscription->MarkIn(&dirty[queues.size()]);
        if (shared) subscription->ShareInto(shared.get(), &dirty[0], &home);
        queues.push_back(&subscription->queue);
    }
    pieces.resize(2 * queues.size());
    taken.resize(queues.size());
    return true;
}

void ClientService::Receiver::Join(ClientService& service, const Sources& sources) {
    for (auto& subscription : subscriptions) {
        service.mHub->drops().Add(&subscription->drops);
        service.mHub->AddSink(subscription->source, subscription.get());
    }
    for (MIDIEndpointRef source : sources.refs) service.mHub->AddReceiver(source);
}

void ClientService::Receiver::Leave(ClientService& service, const Sources& sources) {
    for (auto& subscription : subscriptions) {
        service.mHub->RemoveSink(subscription->source, subscription.get());
        service.mHub->drops().Remove(&subscription->drops);
    }
    for (MIDIEndpointRef source : sources.refs) service.mHub->RemoveReceiver(source);
}

void ClientService::Receiver::Serve() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        Sent sent = Sent::kNothing;
        const bool busy = sending.exchange(true, std::memory_order_acquire);
        if (!busy) {
            sent = SendSome();
            sending.store(false, std::memory_order_release);
        }
        if (sent == Sent::kBroken) return;
        if (sent == Sent::kSome) {
            RingIfUnrung();
            continue;
        }
        RingIfUnrung();
        // About to sleep: say so, then look once more, so that a producer
        // either sees the word or its data is seen here. While a driver
        // thread sends, it wakes this thread for whatever it leaves.
        sleeping.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sent == Sent::kNothing && !busy) {
            bool waiting = false;
            for (size_t i = 0; i < queues.size(); ++i)
                waiting = waiting || dirty[i].load(std::memory_order_relaxed) != 0;
            if (waiting) {
                sleeping.store(false, std::memory_order_relaxed);
                continue;
            }
        }
        // A full ring's room comes as a byte from the client (POLLIN).
        fds[0].events = short(POLLIN | (sent == Sent::kBlocked && !ring ? POLLOUT : 0));
        const int ready = poll(fds, 2, -1);
        sleeping.store(false, std::memory_order_relaxed);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // The client says nothing more but the room it made in a ring;
            // readable at its end means it has gone.
            char scratch[256];
            const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
        if (fds[1].revents) {
            uint64_t ignored;
            (void)!read(wake, &ignored, sizeof ignored);
        }
    }
}

void ClientService::Receiver::StopSending() {
    // The socket is closed once the connection's thread ends, and its
    // number may come back for another.
    while (sending.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    fd = -1;
    sending.store(false, std::memory_order_release);
    if (ring) {
        ring->Close();
        doorbell.RingAlways();
    }
}

void ClientService::HandleReceive(int fd, std::vector<std::string> wanted, bool tagged, int doorbell) {
    Receiver::Sources sources;
    if (!Receiver::Pick(*this, fd, wanted, &sources)) {
        if (doorbell >= 0) close(doorbell);
        return;
    }
    auto* receiver = new Receiver;
    std::string said, error;
    int ring = -1;
    if (doorbell >= 0) {
        ring = receiver->Share(doorbell, &error);
        close(doorbell);  // mapped, or refused
        if (ring < 0) {
            wire::WriteFrame(fd, wire::kRefused, error);
            receiver->Release();
            return;
        }
    }
    if (!receiver->Prepare(fd, sources, tagged, &said)) {
        if (ring >= 0) close(ring);
        receiver->Release();
        return;
    }
    // Held until the 'O' is out: no packet may go before it.
    receiver->sending.store(true);
    receiver->Join(*this, sources);
    const bool told = ring >= 0 ? wire::WriteFrameWith(fd, wire::kDone, said.data(), said.size(), ring)
                                : wire::WriteFrame(fd, wire::kDone, said);
    if (ring >= 0) close(ring);
    receiver->sending.store(false, std::memory_order_release);
    if (told) receiver->Serve();
    receiver->StopSending();
    receiver->Leave(*this, sources);
    // Freed here, or by the driver thread whose batch still holds it.
    receiver->Release();
}

void ClientService::HandleReceiveShared(int fd, const uint8_t* payload, size_t size, int doorbell) {
    std::vector<std::string> names;
    bool tagged = false;
    std::string error;
    if (doorbell < 0) {
        error = "a shared receive needs the client's doorbell sent beside the request";
    } else if (size == 0) {
        error = "a shared receive names the request it stands for, 'R' or 'M'";
    } else if (char(payload[0]) == wire::kReceive) {
        names.emplace_back(payload + 1, payload + size);
    } else if (char(payload[0]) == wire::kReceiveMany) {
        if (wire::ParseSourceNames(payload + 1, size - 1, &names, &error)) tagged = names.size() != 1;
    } else {
        error = "a shared receive stands for 'R' or 'M', not request " + std::to_string(int(payload[0]));
    }
    if (!error.empty()) {
        if (doorbell >= 0) close(doorbell);
        wire::WriteFrame(fd, wire::kRefused, error);
        return;
    }
    HandleReceive(fd, std::move(names), tagged, doorbell);
}

}  // namespace olmar::midi
