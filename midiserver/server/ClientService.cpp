// midiserver's connections: accepting them and serving list, send, flush
// and panic requests. Receiving is in ClientReceive.cpp.
#include "ClientService.h"
#include <MIDIStatus.h>

#include "MIDIWire.h"
#include "SharedStream.h"
#include "OlmarClock.h"
#include "OlmarRuntime.h"

#include "MIDIServer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace olmar::midi {

namespace {

// Longer than a Send takes unless it waited in the kernel (a few µs with
// the list's lock), shorter than one whose store met the write watch and
// waited for our watch's thread to lift it (two wake-ups).
constexpr uint64_t kWatchedStoreNanos = 20000;

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

ClientService::ClientService(Hub* hub) : mHub(hub) {}

ClientService::~ClientService() { Close(); }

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
    if (ReapFinished() >= kMaxConnections) {
        // Past the cap a client hears why before the connection closes; the
        // socket is new, so the short refusal fits its buffer.
        std::vector<uint8_t> refusal;
        const std::string why = "midiserver serves at most " + std::to_string(kMaxConnections) +
                                " connections at once; try again when one has ended";
        wire::AppendFrame(&refusal, wire::kRefused, why.data(), why.size());
        send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        close(fd);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    mConnections.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
}

size_t ClientService::ReapFinished() {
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
    return mConnections.size();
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
        if (type == wire::kSend || type == wire::kSendHeld) {
            HandleSend(payload, size, &destinations, &reply, &replies, type == wire::kSendHeld);
            continue;
        }
        if (!flush()) break;
        if (type == wire::kList) {
            HandleList(fd, std::vector<uint8_t>(payload, payload + size));
        } else if (type == wire::kFlush) {
            HandleFlush(fd, std::string(payload, payload + size), &destinations);
        } else if (type == wire::kPanic) {
            HandlePanic(fd, std::string(payload, payload + size));
        } else if (type == wire::kDestinationInfo) {
            HandleDestinationInfo(fd, std::string(payload, payload + size));
        } else if (type == wire::kRestart) {
            const std::vector<DriverThread*>& drivers = mHub->drivers();
            for (DriverThread* driver : drivers) driver->Restart();
            wire::WriteFrame(
                fd, wire::kDone,
                "restarted " + std::to_string(drivers.size()) + (drivers.size() == 1 ? " driver" : " drivers"));
        } else if (type == wire::kReceive) {
            HandleReceive(fd, {std::string(payload, payload + size)}, false);
            break;
        } else if (type == wire::kReceiveShared) {
            HandleReceiveShared(fd, payload, size, reader.TakeDescriptor());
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
    CloseLanes(&destinations);
    // Its sender hears at once that it ended (one still writing a request
    // refused as too long has its write fail), not at the next accept.
    shutdown(fd, SHUT_RDWR);
    connection->finished = true;
}

void ClientService::HandlePanic(int fd, const std::string& wanted) {
    Destination destination;
    Resolve(wanted, &destination);
    uint64_t discarded = 0;
    if (!destination.output || !mHub->Panic(destination.endpoint, &destination.error, &discarded))
        wire::WriteFrame(fd, wire::kRefused, destination.error);
    else
        wire::WriteFrame(fd, wire::kDone,
                         "all notes off on " + destination.description +
                             (discarded ? "; discarded " + std::to_string(discarded) + " packets that waited" : ""));
}

void ClientService::HandleDestinationInfo(int fd, const std::string& wanted) {
    Destination destination;
    Resolve(wanted, &destination);
    if (!destination.output) {
        wire::WriteFrame(fd, wire::kRefused, destination.error);
        return;
    }
    EndpointTarget target;
    GetEndpointTarget(destination.endpoint, &target);
    wire::WriteFrame(fd, wire::kDone,
                     "uniqueID " + std::to_string(target.uniqueID) + " sysExSpeed " +
                         std::to_string(target.sysExSpeed) + " " + destination.description);
}

void ClientService::HandleList(int fd, const std::vector<uint8_t>& payload) {
    const std::string form(payload.begin(), payload.end());
    const std::string text = form == "json" ? FormatSetupJSON() : FormatSetupTree();
    if (text.size() + 1 > wire::kMaxListReply)
        wire::WriteFrame(fd, wire::kRefused,
                         "the setup's listing is " + std::to_string(text.size()) + " bytes, more than the " +
                             std::to_string(wire::kMaxListReply - 1) + " a reply may carry");
    else
        wire::WriteFrame(fd, wire::kDone, text.data(), text.size(), wire::kMaxListReply);
}

void ClientService::Resolve(const std::string& wanted, Destination* entry) {
    entry->output = nullptr;
    entry->error.clear();
    entry->endpoint = FindDestination(wanted, &entry->error);
    if (!entry->endpoint) {
        if (entry->error.empty()) entry->error = "no such destination";
        return;
    }
    if (!mHub->TargetOf(entry->endpoint, &entry->target, &entry->description, &entry->error)) return;
    entry->output = mHub->OutputOf(entry->endpoint);
    if (entry->lane && entry->laneOutput != entry->output) {
        mHub->CloseLane(entry->laneOutput, entry->lane);
        entry->lane = nullptr;
    }
}

void ClientService::CloseLanes(DestinationCache* destinations) {
    for (auto& [name, destination] : destinations->entries)
        if (destination.lane) {
            mHub->CloseLane(destination.laneOutput, destination.lane);
            destination.lane = nullptr;
        }
}

ClientService::Destination& ClientService::Lookup(std::string_view wanted, DestinationCache* cache) {
    Destination* found = nullptr;
    if (Destination* last = cache->last) {
        if (last->next && last->next->name == wanted)
            found = last->next;
        else if (last->name == wanted)
            found = last;
    }
    if (!found) {
        auto& entries = cache->entries;
        auto it = entries.find(wanted);
        if (it == entries.end()) {
            if (entries.size() >= 1024) {  // a client that names ever new destinations
                CloseLanes(cache);
                entries.clear();
                cache->last = nullptr;
            }
            it = entries.emplace(std::string(wanted), Destination{}).first;
            it->second.generation = ~uint64_t(0);
            it->second.name = it->first;
        }
        found = &it->second;
    }
    if (cache->last) cache->last->next = found;
    cache->last = found;
    if (const uint64_t generation = SetupGeneration(); found->generation != generation) {
        Resolve(std::string(found->name), found);
        found->generation = generation;
    }
    return *found;
}

void ClientService::HandleSend(const uint8_t* payload, size_t size, DestinationCache* cache, std::string* reply,
                               std::vector<uint8_t>* replies, bool hold) {
    auto refuse = [&](const std::string& why) { wire::AppendFrame(replies, wire::kRefused, why.data(), why.size()); };
    // The driver's Send trusts the list, so nothing unchecked gets there.
    // It is checked, and sent, where it lies in the request.
    wire::SendRequestView request;
    std::string error;
    if (!wire::ParseSendRequest(payload, size, &request, &error)) return refuse(error);
    Destination& destination = Lookup(request.destination, cache);
    if (!destination.output) return refuse(destination.error);
    if (!destination.lane) {
        destination.lane = mHub->OpenLane(destination.output, false);
        destination.laneOutput = destination.output;
    }
    const auto* packets = reinterpret_cast<const MIDIPacketList*>(request.list);
    const uint32_t count = packets->numPackets;
    const uint64_t started = MonotonicNanos();
    uint32_t taken = 0;
    const bool sent = mHub->Send(destination.output, destination.target, destination.lane, packets, !hold, &taken,
                                 &error, &destination.mark);
    // A Send this slow waited in the kernel for the write watch on the rings
    // to be lifted (the first store after a quiet spell), and olmar-sim,
    // rung meanwhile, may be waiting on our processor for this very store to
    // show: let it have the processor now, so that the bytes go before our
    // reply rather than after it. Rare: once per quiet spell, or after being
    // preempted inside Send.
    if (MonotonicNanos() - started > kWatchedStoreNanos) sched_yield();
    Lane* lane = destination.lane;
    destination.cuts = lane->cuts.load(std::memory_order_acquire);
    destination.gones = destination.output->gones.load(std::memory_order_acquire);
    if (!sent) return refuse(error);
    if (taken < count) {
        destination.output->overflow.Add(count - taken);
        const std::string why = "more than " + std::to_string(Merger::kBound >> 10) + " KiB waited for the output of " +
                                destination.description + " (send more slowly)";
        wire::AppendCut(replies, {count - taken, count, why});
        return;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%u", count);
    reply->assign("sent ");
    reply->append(number);
    reply->append(" packets to ");
    reply->append(destination.description);
    wire::AppendFrame(replies, wire::kDone, reply->data(), reply->size());
}

void ClientService::HandleFlush(int fd, const std::string& wanted, DestinationCache* cache) {
    Destination& destination = Lookup(wanted, cache);
    if (!destination.output) {
        wire::WriteFrame(fd, wire::kRefused, destination.error);
        return;
    }
    Lane* lane = destination.lane;
    Merger* output = destination.output;
    // Ended for it (a panic, a quiet sysex) or its unit gone since its last send.
    auto ended = [&] {
        return lane->cuts.load(std::memory_order_acquire) != destination.cuts ||
               output->gones.load(std::memory_order_acquire) != destination.gones;
    };
    // Rarely asked, and only by a sender that waits: a look every 2 ms, and
    // none once the client has gone.
    while (lane && lane->handed.load(std::memory_order_acquire) < destination.mark && !ended()) {
        pollfd peer{fd, POLLIN, 0};
        if (poll(&peer, 1, 2) <= 0) continue;
        char scratch;
        if (recv(fd, &scratch, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;  // gone
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // its next request, already there
    }
    if (lane && ended()) {
        std::string why;
        {
            std::lock_guard<std::mutex> lock(output->lock);
            why = output->gones.load() != destination.gones ? output->goneWhy : lane->cutWhy;
        }
        destination.cuts = lane->cuts.load(std::memory_order_acquire);
        destination.gones = output->gones.load(std::memory_order_acquire);
        wire::WriteFrame(fd, wire::kRefused, why);
        return;
    }
    wire::WriteFrame(fd, wire::kDone, "on its way to " + destination.description);
}

}  // namespace olmar::midi
