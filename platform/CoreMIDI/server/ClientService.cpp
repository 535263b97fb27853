#include "ClientService.h"

#include "FrameQueue.h"
#include "MIDIWire.h"
#include "OlmarRuntime.h"
#include "Wakeups.h"

#include <CoreMIDI/MIDIServer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace olmar::midi {

// The sinks of one source. Its lock is taken by whoever receives for the
// source (one driver thread, in practice) and by subscriptions to it: no
// two sources, and no sender, ever wait on each other here.
struct ClientService::Route {
    std::mutex lock;
    std::vector<Sink*> sinks;
    std::atomic<size_t> count{0};  // a quick look for sources nobody hears
};

// A receiving connection. Whoever holds `sending` sends what waits in its
// queues to the client, without blocking: the driver's thread itself when it
// flushes its wake-ups (so a pass costs the client one write and no thread
// switch in this process), or the connection's thread, which sleeps on
// `wake` and takes over when the socket is full, a drop is to be reported,
// or the client goes away.
struct ClientService::Receiver final : Wakeable {
    enum class Sent { kNothing, kSome, kBlocked, kBroken };

    int fd = -1;    // the client's socket; -1 once the connection has ended
    int wake = -1;  // eventfd
    // Set by the connection thread before it sleeps; a producer that finds
    // it set writes the eventfd. Both sides fence between their store and
    // their look at the other's word, so a wake-up is never missed.
    std::atomic<bool> sleeping{false};
    std::atomic<bool> dropped{false};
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
    bool wrote = false, lost = false;
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const size_t bytes = 10 + size_t(packet->length);
        const size_t payload = bytes + (mTagged ? sizeof mUniqueID : 0);
        if (!queue.Fits(wire::kFrameHeader + payload)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            lost = true;
            continue;
        }
        uint8_t head[wire::kFrameHeader];
        wire::FrameHeader(mTagged ? wire::kTaggedPacket : wire::kPacket, payload, head);
        queue.Write(head, sizeof head);
        if (mTagged) queue.Write(&mUniqueID, sizeof mUniqueID);
        queue.Write(packet, bytes);
        wrote = true;
    }
    if (wrote) {
        queue.Publish();
        if (mDirtyWord) mDirtyWord->fetch_or(mDirtyBit, std::memory_order_release);
    }
    if (lost) mAnyDropped->store(true, std::memory_order_relaxed);
    if (wrote || lost) WakeSoon(mOwner);
}

// One source of a receiving connection.
struct ClientService::Subscription final : SourceQueue {
    Subscription(Receiver* receiver, MIDIEndpointRef source, SInt32 uniqueID, std::string name, bool tagged)
        : SourceQueue(receiver, &receiver->dropped, uniqueID, tagged), source(source), name(std::move(name)) {}
    const MIDIEndpointRef source;
    const std::string name;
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
    if (sent != Sent::kNothing || dropped.load(std::memory_order_relaxed)) WakeThread();
}

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string Describe(const EndpointTarget& target) {
    return "\"" + target.name + "\" (uniqueID " + std::to_string(target.uniqueID) + ")";
}

}  // namespace

ClientService::ClientService(std::vector<DriverThread*> drivers) : mDrivers(std::move(drivers)) {
    SetReceivedHook(OnReceived, this);
}

ClientService::~ClientService() {
    Close();
    SetReceivedHook(nullptr, nullptr);
}

bool ClientService::Listen(const std::string& socketPath, std::string* error) {
    sockaddr_un address;
    if (!FillAddress(socketPath, &address)) {
        *error = "the socket path " + socketPath + " is too long";
        return false;
    }
    // A socket file left by a server that is gone is removed; one that
    // answers belongs to a server still running.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        close(probe);
        *error = "another midiserver is already serving " + socketPath;
        return false;
    }
    if (probe >= 0) close(probe);
    unlink(socketPath.c_str());

    mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socketPath.c_str(), 0600) != 0 || listen(mListen, 16) != 0) {
        *error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
        if (mListen >= 0) close(mListen);
        mListen = -1;
        return false;
    }
    mSocketPath = socketPath;
    return true;
}

void ClientService::AcceptOne() {
    const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!PeerIsTrusted(fd)) {
        close(fd);
        return;
    }
    ReapFinished();
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    mConnections.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
}

void ClientService::ReapFinished() {
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            close((*it)->fd);
            it = mConnections.erase(it);
        } else {
            ++it;
        }
    }
}

void ClientService::Close() {
    {
        std::lock_guard<std::mutex> lock(mConnectionsLock);
        for (auto& connection : mConnections) shutdown(connection->fd, SHUT_RDWR);
    }
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mConnectionsLock);
        connections.swap(mConnections);
    }
    for (auto& connection : connections) {
        connection->thread.join();
        close(connection->fd);
    }
    if (mListen >= 0) {
        close(mListen);
        mListen = -1;
        unlink(mSocketPath.c_str());
    }
}

void ClientService::Serve(Connection* connection) {
    const int fd = connection->fd;
    // Kept across requests, so that a connection that sends again and again
    // allocates nothing once it is warm. Requests that came together are
    // answered together: replies wait in `replies` until no whole request
    // is left to read.
    wire::FrameReader reader(fd);
    std::vector<uint8_t> replies;
    std::string error, reply;
    DestinationCache destinations;
    auto flush = [&] {
        const bool ok = replies.empty() || wire::WriteBytes(fd, replies);
        replies.clear();
        return ok;
    };
    for (;;) {
        if (!reader.HasFrame() && !flush()) break;
        char type = 0;
        const uint8_t* payload = nullptr;
        size_t size = 0;
        if (!reader.Next(&type, &payload, &size, &error)) {
            if (!error.empty()) wire::WriteFrame(fd, wire::kRefused, error);
            break;
        }
        if (type == wire::kSend) {
            HandleSend(payload, size, &destinations, &reply, &replies);
            continue;
        }
        if (!flush()) break;
        if (type == wire::kList) {
            HandleList(fd, std::vector<uint8_t>(payload, payload + size));
        } else if (type == wire::kReceive) {
            HandleReceive(fd, {std::string(payload, payload + size)}, false);
            break;
        } else if (type == wire::kReceiveMany) {
            std::vector<std::string> names;
            if (!wire::ParseSourceNames(payload, size, &names, &error)) {
                wire::WriteFrame(fd, wire::kRefused, error);
                break;
            }
            const bool tagged = names.size() != 1;
            HandleReceive(fd, std::move(names), tagged);
            break;
        } else {
            wire::WriteFrame(fd, wire::kRefused, std::string("unknown request ") + std::to_string(type));
            break;
        }
    }
    connection->finished = true;
}

void ClientService::HandleList(int fd, const std::vector<uint8_t>& payload) {
    const std::string form(payload.begin(), payload.end());
    const std::string text = form == "json" ? FormatSetupJSON() : FormatSetupTree();
    if (text.size() + 1 > wire::kMaxListReply)
        wire::WriteFrame(fd, wire::kRefused, "the setup's listing is " + std::to_string(text.size()) +
                                                 " bytes, more than the " + std::to_string(wire::kMaxListReply - 1) +
                                                 " a reply may carry");
    else
        wire::WriteFrame(fd, wire::kDone, text.data(), text.size(), wire::kMaxListReply);
}

DriverThread* ClientService::DriverFor(MIDIDriverRef driver) {
    for (DriverThread* thread : mDrivers)
        if (driver && thread->driver() == driver) return thread;
    return nullptr;
}

std::mutex* ClientService::DestinationLock(MIDIEndpointRef destination) {
    std::lock_guard<std::mutex> lock(mDestinationLocksLock);
    auto& slot = mDestinationLocks[destination];
    if (!slot) slot = std::make_unique<std::mutex>();
    return slot.get();
}

void ClientService::Resolve(const std::string& wanted, Destination* entry) {
    entry->lock = nullptr;
    entry->error.clear();
    entry->endpoint = FindDestination(wanted, &entry->error);
    EndpointTarget target;
    if (!entry->endpoint || !GetEndpointTarget(entry->endpoint, &target)) {
        if (entry->error.empty()) entry->error = "no such destination";
        return;
    }
    entry->description = Describe(target);
    entry->driver = DriverFor(target.driver);
    if (target.offline || !entry->driver) {
        entry->error = "destination " + entry->description + " is offline";
        return;
    }
    entry->refCon1 = target.refCon1;
    entry->refCon2 = target.refCon2;
    entry->lock = DestinationLock(entry->endpoint);
}

void ClientService::HandleSend(const uint8_t* payload, size_t size, DestinationCache* cache, std::string* reply,
                               std::vector<uint8_t>* replies) {
    auto refuse = [&](const std::string& why) { wire::AppendFrame(replies, wire::kRefused, why.data(), why.size()); };
    if (size < 2) return refuse("a send request without a destination");
    const size_t nameLength = payload[0] | payload[1] << 8;
    if (size - 2 < nameLength) return refuse("a send request whose destination runs past its end");
    const std::string_view wanted(reinterpret_cast<const char*>(payload) + 2, nameLength);
    // The driver's Send trusts the list, so nothing unchecked gets there.
    // It is checked, and sent, where it lies in the request.
    const uint8_t* list = payload + 2 + nameLength;
    const size_t listSize = size - 2 - nameLength;
    std::string error;
    if (!wire::CheckPacketList(list, listSize, &error)) return refuse("bad packet list: " + error);

    auto it = cache->find(wanted);
    if (it == cache->end()) {
        if (cache->size() >= 1024) cache->clear();  // a client that names ever new destinations
        it = cache->emplace(std::string(wanted), Destination{}).first;
        it->second.generation = ~uint64_t(0);
    }
    Destination& destination = it->second;
    if (const uint64_t generation = SetupGeneration(); destination.generation != generation) {
        Resolve(it->first, &destination);
        destination.generation = generation;
    }
    if (!destination.lock) return refuse(destination.error);
    OSStatus status;
    {
        std::lock_guard<std::mutex> lock(*destination.lock);
        status = destination.driver->Send(reinterpret_cast<const MIDIPacketList*>(list), destination.refCon1,
                                          destination.refCon2);
    }
    if (status != 0)
        return refuse("the driver refused the packet list for " + destination.description + ": " +
                      std::to_string(status));
    uint32_t count;
    std::memcpy(&count, list, sizeof count);
    char number[16];
    std::snprintf(number, sizeof number, "%u", count);
    reply->assign("sent ");
    reply->append(number);
    reply->append(" packets to ");
    reply->append(destination.description);
    wire::AppendFrame(replies, wire::kDone, reply->data(), reply->size());
}

bool ClientService::SendToDestination(MIDIEndpointRef destination, const MIDIPacketList* list, std::string* error) {
    EndpointTarget target;
    if (!GetEndpointTarget(destination, &target)) {
        *error = "no such destination";
        return false;
    }
    DriverThread* driver = DriverFor(target.driver);
    if (target.offline || !driver) {
        *error = "destination " + Describe(target) + " is offline";
        return false;
    }
    OSStatus status;
    {
        std::lock_guard<std::mutex> lock(*DestinationLock(destination));
        status = driver->Send(list, target.refCon1, target.refCon2);
    }
    if (status != 0) {
        *error = "the driver refused the packet list for " + Describe(target) + ": " + std::to_string(status);
        return false;
    }
    return true;
}

void ClientService::RetainSource(MIDIEndpointRef source) {
    std::lock_guard<std::mutex> enable(mEnableLock);
    if (mReceiverCounts[source]++ != 0) return;
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, true);
}

void ClientService::ReleaseSource(MIDIEndpointRef source) {
    std::lock_guard<std::mutex> enable(mEnableLock);
    auto it = mReceiverCounts.find(source);
    if (it == mReceiverCounts.end() || --it->second != 0) return;
    mReceiverCounts.erase(it);
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, false);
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
            if (GetEndpointTarget(source, &target) && !target.offline && DriverFor(target.driver))
                take(source, target);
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

    for (auto& subscription : receiver->subscriptions) AddSink(subscription->source, subscription.get());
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
            if (receiver->dropped.exchange(false, std::memory_order_relaxed)) {
                for (auto& subscription : receiver->subscriptions)
                    if (const uint64_t dropped = subscription->dropped.exchange(0, std::memory_order_relaxed))
                        std::fprintf(stderr, "midiserver: a client receiving from %s fell behind; dropped %llu packets\n",
                                     subscription->name.c_str(), static_cast<unsigned long long>(dropped));
            }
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

    for (auto& subscription : receiver->subscriptions) RemoveSink(subscription->source, subscription.get());
    for (MIDIEndpointRef source : sources) ReleaseSource(source);
    // Freed here, or by the driver thread whose batch still holds it.
    receiver->Release();
}

}  // namespace olmar::midi
