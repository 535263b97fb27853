#include "ClientService.h"

#include "MIDIWire.h"
#include "OlmarRuntime.h"

#include <CoreMIDI/MIDIServer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace olmar::midi {

struct ClientService::Receiver {
    int wake = -1;  // eventfd: packets are waiting
    std::string name;
    std::mutex lock;
    std::deque<std::vector<uint8_t>> packets;
    size_t bytes = 0;
    uint64_t dropped = 0;
};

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
    for (;;) {
        char type = 0;
        std::vector<uint8_t> payload;
        std::string error;
        if (!wire::ReadFrame(fd, &type, &payload, &error)) {
            if (!error.empty()) wire::WriteFrame(fd, wire::kRefused, error);
            break;
        }
        if (type == wire::kList) {
            HandleList(fd, payload);
        } else if (type == wire::kSend) {
            HandleSend(fd, payload);
        } else if (type == wire::kReceive) {
            HandleReceive(fd, payload);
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
    wire::WriteFrame(fd, wire::kDone, form == "json" ? FormatSetupJSON() : FormatSetupTree());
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

void ClientService::HandleSend(int fd, const std::vector<uint8_t>& payload) {
    if (payload.size() < 2) {
        wire::WriteFrame(fd, wire::kRefused, "a send request without a destination");
        return;
    }
    const size_t nameLength = payload[0] | payload[1] << 8;
    if (payload.size() - 2 < nameLength) {
        wire::WriteFrame(fd, wire::kRefused, "a send request whose destination runs past its end");
        return;
    }
    const std::string wanted(payload.begin() + 2, payload.begin() + 2 + static_cast<long>(nameLength));
    // The driver's Send trusts the list, so nothing unchecked gets there.
    std::vector<uint8_t> list(payload.begin() + 2 + static_cast<long>(nameLength), payload.end());
    std::string error;
    if (!wire::CheckPacketList(list.data(), list.size(), &error)) {
        wire::WriteFrame(fd, wire::kRefused, "bad packet list: " + error);
        return;
    }
    const MIDIEndpointRef destination = FindDestination(wanted, &error);
    if (!destination || !SendToDestination(destination, reinterpret_cast<const MIDIPacketList*>(list.data()), &error)) {
        wire::WriteFrame(fd, wire::kRefused, error);
        return;
    }
    uint32_t count;
    std::memcpy(&count, list.data(), sizeof count);
    EndpointTarget target;
    GetEndpointTarget(destination, &target);
    wire::WriteFrame(fd, wire::kDone, "sent " + std::to_string(count) + " packets to " + Describe(target));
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

void ClientService::SetReceivedListener(void (*listener)(MIDIEndpointRef, const MIDIPacketList*, void*),
                                        void* context) {
    std::lock_guard<std::mutex> lock(mReceiversLock);
    mListener = listener;
    mListenerContext = context;
}

void ClientService::HandleReceive(int fd, const std::vector<uint8_t>& payload) {
    const std::string wanted(payload.begin(), payload.end());
    std::string error;
    const MIDIEndpointRef source = FindSource(wanted, &error);
    EndpointTarget target;
    if (!source || !GetEndpointTarget(source, &target)) {
        wire::WriteFrame(fd, wire::kRefused, error);
        return;
    }
    DriverThread* driver = DriverFor(target.driver);
    if (target.offline || !driver) {
        wire::WriteFrame(fd, wire::kRefused, "source " + Describe(target) + " is offline");
        return;
    }
    auto receiver = std::make_shared<Receiver>();
    receiver->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    receiver->name = Describe(target);
    if (receiver->wake < 0) {
        wire::WriteFrame(fd, wire::kRefused, std::string("cannot receive: ") + std::strerror(errno));
        return;
    }

    {
        std::lock_guard<std::mutex> lock(mReceiversLock);
        mReceivers.emplace(source, receiver);
    }
    RetainSource(source);

    if (wire::WriteFrame(fd, wire::kDone, "receiving from " + Describe(target))) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {receiver->wake, POLLIN, 0}};
        bool open = true;
        while (open) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) {
                // The client says nothing more; readable means it has gone.
                char scratch[256];
                const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            }
            if (fds[1].revents) {
                uint64_t ignored;
                (void)!read(receiver->wake, &ignored, sizeof ignored);
                std::deque<std::vector<uint8_t>> packets;
                uint64_t dropped;
                {
                    std::lock_guard<std::mutex> lock(receiver->lock);
                    packets.swap(receiver->packets);
                    receiver->bytes = 0;
                    dropped = receiver->dropped;
                    receiver->dropped = 0;
                }
                if (dropped)
                    std::fprintf(stderr, "midiserver: a client receiving from %s fell behind; dropped %llu packets\n",
                                 receiver->name.c_str(), static_cast<unsigned long long>(dropped));
                // One write for everything waiting.
                std::vector<uint8_t> frames;
                for (const auto& packet : packets) wire::AppendFrame(&frames, wire::kPacket, packet.data(), packet.size());
                if (!frames.empty() && !wire::WriteBytes(fd, frames)) open = false;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(mReceiversLock);
        for (auto [it, end] = mReceivers.equal_range(source); it != end; ++it) {
            if (it->second == receiver) {
                mReceivers.erase(it);
                break;
            }
        }
    }
    ReleaseSource(source);
    close(receiver->wake);
}

void ClientService::OnReceived(MIDIEndpointRef source, const MIDIPacketList* list, void* context) {
    auto* self = static_cast<ClientService*>(context);
    std::lock_guard<std::mutex> lock(self->mReceiversLock);
    if (self->mListener) self->mListener(source, list, self->mListenerContext);
    auto [first, end] = self->mReceivers.equal_range(source);
    if (first == end) return;
    const MIDIPacket* packet = &list->packet[0];
    std::vector<std::vector<uint8_t>> copies;
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
        copies.emplace_back(bytes, bytes + 10 + packet->length);
    }
    for (auto it = first; it != end; ++it) {
        Receiver& receiver = *it->second;
        {
            std::lock_guard<std::mutex> queue(receiver.lock);
            for (const auto& copy : copies) {
                if (receiver.packets.size() >= kMaxQueuedPackets || receiver.bytes + copy.size() > kMaxQueuedBytes) {
                    ++receiver.dropped;
                    continue;
                }
                receiver.packets.push_back(copy);
                receiver.bytes += copy.size();
            }
        }
        const uint64_t one = 1;
        (void)!write(receiver.wake, &one, sizeof one);
    }
}

}  // namespace olmar::midi
