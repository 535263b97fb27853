// midiserver's connections: accepting them, serving list and send
// requests, and enabling sources for their receivers. Receiving is in
// ClientReceive.cpp.
#include "ClientService.h"

#include "MIDIWire.h"
#include "OlmarRuntime.h"

#include <CoreMIDI/MIDIServer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace olmar::midi {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // Equal length fails too, as the terminating null needs a place.
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string Describe(const EndpointTarget& target) {
    return "\"" + target.name + "\" (uniqueID " + std::to_string(target.uniqueID) + ")";
}

// The driver threads are borrowed and must outlive this object. The hook keeps a pointer to the
// object until the destructor clears it.
ClientService::ClientService(std::vector<DriverThread*> drivers) : mDrivers(std::move(drivers)) {
    SetReceivedHook(OnReceived, this);
}

ClientService::~ClientService() {
    // Joins the connection threads first, since they use this object's members.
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
    // A successful connect proves that a server is listening. A leftover file without a listener
    // refuses it, and is then unlinked because bind fails on a path that exists.
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        close(probe);
        *error = "another midiserver is already serving " + socketPath;
        return false;
    }
    if (probe >= 0) close(probe);
    unlink(socketPath.c_str());

    mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is set between bind and listen, because until listen a connect is refused: nobody
    // gets in while the file still has the mode that the umask gave it.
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
    // Takes mConnectionsLock itself, so it has to run before the lock is taken below; the mutex is
    // not recursive.
    ReapFinished();
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    // Held until the thread is stored, so that ReapFinished cannot meet a finished connection
    // whose thread member is still unset. The raw pointer stays valid when the vector grows, as
    // the vector moves the owning pointers and not the connections.
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    mConnections.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
}

// Joins connections whose Serve is done. Their sockets are closed here or in Close, while Serve
// merely shuts them down; the descriptor number therefore cannot be reused while a listed
// connection still refers to it.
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
        // Wakes threads blocked on their sockets, so that the joins below can finish.
        for (auto& connection : mConnections) shutdown(connection->fd, SHUT_RDWR);
    }
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mConnectionsLock);
        // Moved out so that the joins, which may wait for a request in progress, run without the
        // lock.
        connections.swap(mConnections);
    }
    for (auto& connection : connections) {
        connection->thread.join();
        close(connection->fd);
    }
    // What other senders (JACK) left on.
    LetGoOfEverything();
    // A second call finds mListen at -1 and leaves the path alone, which by then may belong to
    // another server.
    if (mListen >= 0) {
        close(mListen);
        mListen = -1;
        unlink(mSocketPath.c_str());
    }
}

// Runs on the connection's own thread until the peer leaves, a request is refused as malformed or
// unknown, or a receive ends. Sends append their replies to a buffer, while other requests write
// theirs directly.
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
        // Three sends that arrive together are answered with one write. The flush has to come
        // before Next, which would otherwise wait for a client that is itself waiting for its
        // reply.
        if (!reader.HasFrame() && !flush()) break;
        char type = 0;
        const uint8_t* payload = nullptr;
        size_t size = 0;
        if (!reader.Next(&type, &payload, &size, &error)) {
            // An empty error means that the connection ended without anything to refuse.
            if (!error.empty()) wire::WriteFrame(fd, wire::kRefused, error);
            break;
        }
        if (type == wire::kSend || type == wire::kSendHeld) {
            HandleSend(payload, size, &destinations, &reply, &replies, type == wire::kSendHeld);
            continue;
        }
        // The handlers below write to the socket themselves, so waiting send replies go first to
        // keep replies in the order of the requests.
        if (!flush()) break;
        if (type == wire::kList) {
            HandleList(fd, std::vector<uint8_t>(payload, payload + size));
        } else if (type == wire::kPanic) {
            Destination destination;
            Resolve(std::string(payload, payload + size), &destination);
            // Resolve leaves lock null and sets error when the destination cannot be used; Panic
            // fills the same error, so one refusal serves both cases.
            if (!destination.lock || !Panic(destination.endpoint, &destination.error))
                wire::WriteFrame(fd, wire::kRefused, destination.error);
            else
                wire::WriteFrame(fd, wire::kDone, "all notes off on " + destination.description);
        } else if (type == wire::kDestinationInfo) {
            Destination destination;
            Resolve(std::string(payload, payload + size), &destination);
            if (!destination.lock) {
                wire::WriteFrame(fd, wire::kRefused, destination.error);
            } else {
                EndpointTarget target;
                GetEndpointTarget(destination.endpoint, &target);
                wire::WriteFrame(fd, wire::kDone,
                                 "uniqueID " + std::to_string(target.uniqueID) + " sysExSpeed " +
                                     std::to_string(target.sysExSpeed) + " " + destination.description);
            }
        } else if (type == wire::kReceive) {
            // Receiving takes over the connection: when it returns, no further request is read.
            HandleReceive(fd, {std::string(payload, payload + size)}, false);
            break;
        } else if (type == wire::kReceiveMany) {
            std::vector<std::string> names;
            if (!wire::ParseSourceNames(payload, size, &names, &error)) {
                wire::WriteFrame(fd, wire::kRefused, error);
                break;
            }
            // No names (all sources) or several need a tag to tell the packets apart; a single
            // name does not.
            const bool tagged = names.size() != 1;
            HandleReceive(fd, std::move(names), tagged);
            break;
        } else {
            wire::WriteFrame(fd, wire::kRefused, std::string("unknown request ") + std::to_string(type));
            break;
        }
    }
    // Ends the notes that this connection left sounding, before its record of them goes away with
    // the cache.
    LetGoOf(&destinations);
    // Its sender hears at once that it ended (one still writing a request
    // refused as too long has its write fail), not at the next accept.
    shutdown(fd, SHUT_RDWR);
    // Set last, as it lets ReapFinished join this thread and destroy the connection.
    connection->finished = true;
}

void ClientService::HandleList(int fd, const std::vector<uint8_t>& payload) {
    const std::string form(payload.begin(), payload.end());
    // Any form other than "json" gets the tree.
    const std::string text = form == "json" ? FormatSetupJSON() : FormatSetupTree();
    // One byte of the limit is not available to the text, so the longest listing sent is
    // kMaxListReply - 1 bytes.
    if (text.size() + 1 > wire::kMaxListReply)
        wire::WriteFrame(fd, wire::kRefused,
                         "the setup's listing is " + std::to_string(text.size()) + " bytes, more than the " +
                             std::to_string(wire::kMaxListReply - 1) + " a reply may carry");
    else
        wire::WriteFrame(fd, wire::kDone, text.data(), text.size(), wire::kMaxListReply);
}

// Null both for a null driver and for one that has no thread here; callers treat either as a
// destination or source that cannot be reached.
DriverThread* ClientService::DriverFor(MIDIDriverRef driver) {
    for (DriverThread* thread : mDrivers)
        if (driver && thread->driver() == driver) return thread;
    return nullptr;
}

// Makes the state on first use. The map owns it through a pointer, so the address handed out stays
// valid as the map grows and can be kept in a Destination. mDestinationLocksLock covers the map
// alone; the state has its own lock.
ClientService::DestinationState* ClientService::DestinationLock(MIDIEndpointRef destination) {
    std::lock_guard<std::mutex> lock(mDestinationLocksLock);
    auto& slot = mDestinationLocks[destination];
    if (!slot) slot = std::make_unique<DestinationState>();
    return slot.get();
}

namespace {

// Follows the first `count` packets of a list.
void Follow(HeldNotes* held, const MIDIPacketList* list, uint32_t count) {
    // The count may be smaller than the list's own: of a list cut after 3 of 5 packets, the first
    // 3 are followed. Packets are packed, so one with 3 data bytes is followed by the next 13
    // bytes on.
    const MIDIPacket* packet = &list->packet[0];
    for (uint32_t i = 0; i < count; ++i, packet = MIDIPacketNext(packet)) held->Follow(packet->data, packet->length);
}

// Sends `bytes` as one packet stamped now; the destination's lock held.
OSStatus SendNow(DriverThread* driver, void* refCon1, void* refCon2, const uint8_t* bytes, size_t size) {
    // Room for the list's count (4 bytes), one packet header (10) and the data, which is at most
    // kMaxReleaseBytes from LetGo or 48 bytes from Panic.
    alignas(8) uint8_t buffer[4 + 10 + HeldNotes::kMaxReleaseBytes + 48];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), 0, size, bytes);
    return driver->Send(list, refCon1, refCon2);
}

}  // namespace

void ClientService::LetGo(DriverThread* driver, void* refCon1, void* refCon2, DestinationState* state,
                          HeldNotes* held) {
    uint8_t offs[HeldNotes::kMaxReleaseBytes];
    // Covers both the release and the send, so that no other send to this destination comes
    // between them. Callers must not hold this lock already.
    std::lock_guard<std::mutex> lock(state->lock);
    const size_t size = held->Release(offs);
    if (size == 0) return;
    HeldNotes* shared = &state->held;
    // A sender's notes are also in the destination's shared record. Without this the shared record
    // would still hold them, and a later release would send their note-offs again.
    if (held != shared) shared->Follow(offs, size);
    // The status is not looked at: the notes are forgotten even if the driver does not take the
    // note-offs.
    SendNow(driver, refCon1, refCon2, offs, size);
}

void ClientService::LetGoOf(DestinationCache* destinations) {
    for (auto& [name, destination] : *destinations)
        if (destination.lock && destination.held.Any())
            LetGo(destination.driver, destination.refCon1, destination.refCon2, destination.lock, &destination.held);
}

// Works in two steps: note-offs for the notes known to be held, then an all notes off message on
// each of the 16 channels, which also reaches notes that were never followed here.
bool ClientService::Panic(MIDIEndpointRef endpoint, std::string* error) {
    EndpointTarget target;
    DriverThread* driver = GetEndpointTarget(endpoint, &target) ? DriverFor(target.driver) : nullptr;
    if (!driver || target.offline) {
        *error = "destination " + Describe(target) + " is offline";
        return false;
    }
    DestinationState* state = DestinationLock(endpoint);
    // Takes and releases the state's lock itself, which is why the lock is taken here only
    // afterwards.
    LetGo(driver, target.refCon1, target.refCon2, state, &state->held);
    uint8_t allOff[16 * 3];
    for (unsigned channel = 0; channel < 16; ++channel) {
        // Channel index 9, for example, gives the bytes B9 7B 00.
        allOff[channel * 3] = uint8_t(0xB0 | channel);
        allOff[channel * 3 + 1] = 0x7B;  // all notes off
        allOff[channel * 3 + 2] = 0;
    }
    std::lock_guard<std::mutex> lock(state->lock);
    state->held.Follow(allOff, sizeof allOff);
    const OSStatus status = SendNow(driver, target.refCon1, target.refCon2, allOff, sizeof allOff);
    // The 48 bytes went as one packet, hence the count of 1.
    if (status != 0) *error = SendFailure(endpoint, Describe(target), 1, status);
    return status == 0;
}

// Covers destinations that are online; those that went offline are handled by SetupMayHaveChanged.
void ClientService::LetGoOfEverything() { LetGoWhere(false); }

// For a sender that keeps its own record of notes. Without a driver to send to, Release is called
// just to empty the record and its bytes are dropped.
void ClientService::LetGoOf(MIDIEndpointRef destination, HeldNotes* held) {
    if (!held->Any()) return;
    EndpointTarget target;
    DriverThread* driver = GetEndpointTarget(destination, &target) ? DriverFor(target.driver) : nullptr;
    if (!driver) {
        uint8_t offs[HeldNotes::kMaxReleaseBytes];
        held->Release(offs);
        return;
    }
    LetGo(driver, target.refCon1, target.refCon2, DestinationLock(destination), held);
}

void ClientService::SetupMayHaveChanged() {
    // Read before the pass over the destinations, so a change made during the pass gives a
    // different number at the next call and is not missed.
    const uint64_t generation = SetupGeneration();
    if (generation == mLastGeneration) return;
    mLastGeneration = generation;
    LetGoWhere(true);
}

void ClientService::LetGoWhere(bool offlineOnly) {
    std::vector<std::pair<MIDIEndpointRef, DestinationState*>> states;
    {
        std::lock_guard<std::mutex> lock(mDestinationLocksLock);
        // The pointers are copied so that the sends below do not hold the map's lock, which
        // DestinationLock needs for other senders.
        for (auto& [endpoint, state] : mDestinationLocks) states.emplace_back(endpoint, state.get());
    }
    for (auto [endpoint, state] : states) {
        EndpointTarget target;
        // Skips destinations that are gone from the setup and those in the other state: with
        // offlineOnly true, an online one keeps its notes.
        if (!GetEndpointTarget(endpoint, &target) || target.offline != offlineOnly) continue;
        if (DriverThread* driver = DriverFor(target.driver)) {
            // Offline, the driver may still take the note-offs; if not, they are forgotten all the same.
            LetGo(driver, target.refCon1, target.refCon2, state, &state->held);
        } else {
            // No driver is left to take the note-offs, so they are written to a scratch buffer and
            // the record is emptied.
            uint8_t offs[HeldNotes::kMaxReleaseBytes];
            std::lock_guard<std::mutex> lock(state->lock);
            state->held.Release(offs);
        }
    }
}

void ClientService::Resolve(const std::string& wanted, Destination* entry) {
    // A cached entry can be resolved again, so the old outcome is cleared first. lock doubles as
    // the sign of success and is set last; held is left alone, so notes already followed survive a
    // change of the setup.
    entry->lock = nullptr;
    entry->error.clear();
    entry->endpoint = FindDestination(wanted, &entry->error);
    EndpointTarget target;
    if (!entry->endpoint || !GetEndpointTarget(entry->endpoint, &target)) {
        // Covers an endpoint that was found but has no target any more, where no reason has been
        // given yet.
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

// The payload is a 2-byte name length, the name and a packet list. Each path appends exactly one
// reply to replies; Serve writes them out. With hold set, the notes are not tied to this
// connection.
void ClientService::HandleSend(const uint8_t* payload, size_t size, DestinationCache* cache, std::string* reply,
                               std::vector<uint8_t>* replies, bool hold) {
    auto refuse = [&](const std::string& why) { wire::AppendFrame(replies, wire::kRefused, why.data(), why.size()); };
    if (size < 2) return refuse("a send request without a destination");
    // Low byte first: 05 00 means a name of 5 bytes. The size test above keeps size - 2 below from
    // wrapping.
    const size_t nameLength = size_t(payload[0]) | size_t(payload[1]) << 8;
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
        if (cache->size() >= 1024) {  // a client that names ever new destinations
            // Must come before the clear, which destroys the records of the notes this connection
            // holds.
            LetGoOf(cache);
            cache->clear();
        }
        it = cache->emplace(std::string(wanted), Destination{}).first;
        // A number that the setup's generation is not expected to have, so the test below resolves
        // the new entry.
        it->second.generation = ~uint64_t(0);
    }
    Destination& destination = it->second;
    // While the setup is unchanged, the cached result is reused, failures included. The number is
    // read before Resolve, so a change during the lookup makes the next request look again.
    if (const uint64_t generation = SetupGeneration(); destination.generation != generation) {
        Resolve(it->first, &destination);
        destination.generation = generation;
    }
    if (!destination.lock) return refuse(destination.error);
    uint32_t count;
    // Copied because the list follows a name of any length and may be unaligned.
    std::memcpy(&count, list, sizeof count);
    OSStatus status;
    {
        const auto* packets = reinterpret_cast<const MIDIPacketList*>(list);
        // Held over the send and the bookkeeping, so that the records see notes in the order in
        // which the driver got them.
        std::lock_guard<std::mutex> lock(destination.lock->lock);
        status = destination.driver->Send(packets, destination.refCon1, destination.refCon2);
        // The notes that went out, as this sender and as the destination hold them.
        UInt32 sent = status == 0 ? count : 0;
        // For a cut list the status itself carries the count: kMIDIPacketsCut - 3 sets sent to 3.
        // Any other failure leaves both records untouched.
        if (status == 0 || MIDIStatusIsPacketsCut(status, &sent)) {
            // Held notes go into the destination's record alone, so they outlast the connection
            // but can still be ended by Panic or LetGoOfEverything.
            if (!hold) Follow(&destination.held, packets, sent);
            Follow(&destination.lock->held, packets, sent);
        }
    }
    if (status != 0) return refuse(SendFailure(destination.endpoint, destination.description, count, status));
    char number[16];
    std::snprintf(number, sizeof number, "%u", count);
    reply->assign("sent ");
    reply->append(number);
    reply->append(" packets to ");
    reply->append(destination.description);
    wire::AppendFrame(replies, wire::kDone, reply->data(), reply->size());
}

// Looks the destination up on each call and does not check the list, which must be well formed.
// Notes go into the destination's record only; a sender that wants its own released keeps a
// HeldNotes and passes it to LetGoOf.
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
        DestinationState* state = DestinationLock(destination);
        std::lock_guard<std::mutex> lock(state->lock);
        status = driver->Send(list, target.refCon1, target.refCon2);
        UInt32 sent = status == 0 ? list->numPackets : 0;
        if (status == 0 || MIDIStatusIsPacketsCut(status, &sent)) Follow(&state->held, list, sent);
    }
    if (status != 0) {
        *error = SendFailure(destination, Describe(target), list->numPackets, status);
        return false;
    }
    return true;
}

// Besides wording the failure it adds the lost packets to the endpoint's count, so it must be
// called once per failed send.
std::string ClientService::SendFailure(MIDIEndpointRef destination, const std::string& description, uint32_t count,
                                       OSStatus status) {
    UInt32 sent = 0;
    if (!MIDIStatusIsPacketsCut(status, &sent))
        return "the driver refused the packet list for " + description + ": " + std::to_string(status);
    // 7 sent of 10 makes 3 dropped. The comparison keeps the unsigned subtraction from wrapping
    // should the status claim more than the list had.
    const uint32_t dropped = sent < count ? count - sent : 0;
    CountDropped(destination, dropped);
    return "dropped " + std::to_string(dropped) + " of " + std::to_string(count) + " packets: the output of " +
           description + " was full (send less at a time, or more slowly)";
}

void ClientService::RetainSource(MIDIEndpointRef source) {
    std::lock_guard<std::mutex> enable(mEnableLock);
    // Only the first receiver turns the source on. mEnableLock stays held through the driver call,
    // so that enables and disables reach the driver in the order in which the counts changed.
    if (mReceiverCounts[source]++ != 0) return;
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, true);
}

void ClientService::ReleaseSource(MIDIEndpointRef source) {
    std::lock_guard<std::mutex> enable(mEnableLock);
    auto it = mReceiverCounts.find(source);
    // With two receivers the first release leaves 1 and returns; the second reaches 0 and turns
    // the source off. A release without a matching retain is ignored.
    if (it == mReceiverCounts.end() || --it->second != 0) return;
    // Removed at zero, so the map holds just the sources in use and the next RetainSource starts
    // again from 0.
    mReceiverCounts.erase(it);
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, false);
}

}  // namespace olmar::midi
