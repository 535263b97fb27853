// midiserver's receive path: what drivers hand to MIDIReceived, on to the
// sinks of its source, into each receiving client's queues, and out to the
// client in one write per pass.
#include "ClientService.h"

#include "MIDIWire.h"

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

    // Whoever holds `sending`: what one look at the queues found and has not
    // yet sent, pieces [first, first + left), `taken` bytes of each queue.
    std::vector<FrameQueue*> queues;
    // A bit per queue that got frames since it was last looked at.
    std::unique_ptr<std::atomic<uint64_t>[]> dirty;
    size_t dirtyWords = 0;
    std::vector<iovec> pieces;
    std::vector<size_t> taken;
    size_t first = 0, left = 0;

    Sent SendSome();
    void Wake() override;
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

void SourceQueue::Take(const MIDIPacketList* list) {
    const MIDIPacket* packet = &list->packet[0];
    bool wrote = false;
    uint64_t lost = 0;
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const size_t bytes = 10 + size_t(packet->length);
        const size_t payload = bytes + (mTagged ? sizeof mUniqueID : 0);
        if (!queue.Fits(wire::kFrameHeader + payload)) {
            ++lost;
            continue;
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
            queue.Write(frame, size_t(at - frame) + bytes);
        } else {
            queue.Write(frame, size_t(at - frame));
            queue.Write(packet, bytes);
        }
        wrote = true;
    }
    if (wrote) {
        queue.Publish();
        if (mDirtyWord) mDirtyWord->fetch_or(mDirtyBit, std::memory_order_release);
    }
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

ClientService::Receiver::Sent ClientService::Receiver::SendSome() {
    if (fd < 0) return Sent::kBroken;
    if (left == 0) {
        std::fill(taken.begin(), taken.end(), 0);
        for (size_t w = 0; w < dirtyWords; ++w) {
            for (uint64_t bits = dirty[w].exchange(0, std::memory_order_acq_rel); bits; bits &= bits - 1) {
                const size_t i = w * 64 + size_t(__builtin_ctzll(bits));
                int n = 0;
                taken[i] = queues[i]->Peek(pieces.data() + left, &n);
                left += size_t(n);
            }
        }
        first = 0;
        if (left == 0) return Sent::kNothing;
    }
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = std::min(left, wire::kMaxPiecesPerWrite);
    ssize_t n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EINTR) return Sent::kSome;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kBlocked : Sent::kBroken;
    }
    const size_t offered = message.msg_iovlen;
    size_t done = 0;
    for (; n > 0 && left > 0; ++first, --left, ++done) {
        if (size_t(n) < pieces[first].iov_len) {
            pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + n;
            pieces[first].iov_len -= size_t(n);
            break;
        }
        n -= ssize_t(pieces[first].iov_len);
    }
    // Pieces left over: the socket is full, unless only the cap on pieces per call held them back.
    if (left > 0) return done == offered ? Sent::kSome : Sent::kBlocked;
    for (size_t i = 0; i < queues.size(); ++i)
        if (taken[i]) queues[i]->Consume(taken[i]);
    return Sent::kSome;
}

void ClientService::Receiver::Wake() {
    Sent sent = Sent::kBlocked;
    if (!sending.exchange(true, std::memory_order_acquire)) {
        // A few rounds at most: another producer may keep the queues full.
        for (int round = 0; round < 4; ++round)
            if ((sent = SendSome()) != Sent::kSome) break;
        sending.store(false, std::memory_order_release);
    }
    // Anything but "all sent" is the connection thread's to deal with.
    if (sent != Sent::kNothing) WakeThread();
}

void ClientService::AddSink(MIDIEndpointRef source, Sink* sink) {
    Route* route;
    {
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
    route->count.store(route->sinks.size(), std::memory_order_relaxed);
}

void ClientService::RemoveSink(MIDIEndpointRef source, Sink* sink) {
    Route* route = mRoutes.Load(source);
    if (!route) return;
    // Once the lock is ours no receiving thread is inside the sink, and none
    // finds it again.
    std::lock_guard<std::mutex> lock(route->lock);
    route->sinks.erase(std::remove(route->sinks.begin(), route->sinks.end(), sink), route->sinks.end());
    route->count.store(route->sinks.size(), std::memory_order_relaxed);
}

void ClientService::OnReceived(MIDIEndpointRef source, const MIDIPacketList* list, void* context) {
    auto* self = static_cast<ClientService*>(context);
    Route* route = self->mRoutes.Load(source);
    if (!route || route->count.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(route->lock);
    for (Sink* sink : route->sinks) sink->Take(list);
}

void ClientService::HandleReceive(int fd, std::vector<std::string> wanted, bool tagged) {
    std::string error;
    std::vector<MIDIEndpointRef> sources;
    std::vector<EndpointTarget> targets;
    auto take = [&](MIDIEndpointRef source, const EndpointTarget& target) {
        if (std::find(sources.begin(), sources.end(), source) != sources.end()) return;
        sources.push_back(source);
        targets.push_back(target);
    };
    if (wanted.empty()) {
        // Every source online now.
        for (MIDIEndpointRef source : SetupEndpoints(true)) {
            EndpointTarget target;
            if (GetEndpointTarget(source, &target) && !target.offline && DriverFor(target.driver)) take(source, target);
        }
        if (sources.empty()) {
            wire::WriteFrame(fd, wire::kRefused, "no source is online");
            return;
        }
    }
    for (const std::string& name : wanted) {
        const MIDIEndpointRef source = FindSource(name, &error);
        EndpointTarget target;
        if (!source || !GetEndpointTarget(source, &target)) {
            wire::WriteFrame(fd, wire::kRefused, error);
            return;
        }
        if (target.offline || !DriverFor(target.driver)) {
            wire::WriteFrame(fd, wire::kRefused, "source " + Describe(target) + " is offline");
            return;
        }
        take(source, target);
    }

    auto* receiver = new Receiver;
    receiver->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (receiver->wake < 0) {
        wire::WriteFrame(fd, wire::kRefused, std::string("cannot receive: ") + std::strerror(errno));
        receiver->Release();
        return;
    }
    std::string said = "receiving from ";
    if (sources.size() > 1) said += std::to_string(sources.size()) + " sources: ";
    for (size_t i = 0; i < sources.size(); ++i) {
        receiver->subscriptions.push_back(
            std::make_unique<Subscription>(receiver, sources[i], targets[i].uniqueID, Describe(targets[i]), tagged));
        said += (i ? ", " : "") + Describe(targets[i]);
    }
    // Everything sending needs, made before the first packet.
    receiver->fd = fd;
    receiver->dirtyWords = (receiver->subscriptions.size() + 63) / 64;
    receiver->dirty = std::make_unique<std::atomic<uint64_t>[]>(receiver->dirtyWords);
    for (size_t i = 0; i < receiver->subscriptions.size(); ++i) {
        receiver->queues.push_back(&receiver->subscriptions[i]->queue);
        receiver->subscriptions[i]->MarkIn(&receiver->dirty[i / 64], uint64_t(1) << (i % 64));
    }
    receiver->pieces.resize(2 * receiver->queues.size());
    receiver->taken.resize(receiver->queues.size());
    // Held until the 'O' is out: no packet may go before it.
    receiver->sending.store(true);

    for (auto& subscription : receiver->subscriptions) {
        mDrops.Add(&subscription->drops);
        AddSink(subscription->source, subscription.get());
    }
    for (MIDIEndpointRef source : sources) RetainSource(source);

    const bool told = wire::WriteFrame(fd, wire::kDone, said);
    receiver->sending.store(false, std::memory_order_release);
    using Sent = Receiver::Sent;
    if (told) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {receiver->wake, POLLIN, 0}};
        for (;;) {
            Sent sent = Sent::kNothing;
            const bool busy = receiver->sending.exchange(true, std::memory_order_acquire);
            if (!busy) {
                sent = receiver->SendSome();
                receiver->sending.store(false, std::memory_order_release);
            }
            if (sent == Sent::kBroken) break;
            if (sent == Sent::kSome) continue;
            // About to sleep: say so, then look once more, so that a producer
            // either sees the word or its data is seen here. While a driver
            // thread sends, it wakes this thread for whatever it leaves.
            receiver->sleeping.store(true, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (sent == Sent::kNothing && !busy) {
                bool waiting = false;
                for (size_t w = 0; w < receiver->dirtyWords; ++w)
                    waiting = waiting || receiver->dirty[w].load(std::memory_order_relaxed) != 0;
                if (waiting) {
                    receiver->sleeping.store(false, std::memory_order_relaxed);
                    continue;
                }
            }
            fds[0].events = short(POLLIN | (sent == Sent::kBlocked ? POLLOUT : 0));
            const int ready = poll(fds, 2, -1);
            receiver->sleeping.store(false, std::memory_order_relaxed);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                // The client says nothing more; readable means it has gone.
                char scratch[256];
                const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            }
            if (fds[1].revents) {
                uint64_t ignored;
                (void)!read(receiver->wake, &ignored, sizeof ignored);
            }
        }
    }
    // No driver thread may send on this socket from now on: it is closed
    // once this thread ends, and its number may come back for another.
    while (receiver->sending.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    receiver->fd = -1;
    receiver->sending.store(false, std::memory_order_release);

    for (auto& subscription : receiver->subscriptions) {
        RemoveSink(subscription->source, subscription.get());
        mDrops.Remove(&subscription->drops);
    }
    for (MIDIEndpointRef source : sources) ReleaseSource(source);
    // Freed here, or by the driver thread whose batch still holds it.
    receiver->Release();
}

}  // namespace olmar::midi
