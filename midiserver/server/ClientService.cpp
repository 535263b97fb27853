// midiserver's connections: accepting them, serving list and send
// requests, and enabling sources for their receivers. Receiving is in
// ClientReceive.cpp.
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
// the list's lock), shorter than one that waited for olmar-sim to lift a
// write watch (two wake-ups).
constexpr uint64_t kWatchedStoreNanos = 20000;

// The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107
// characters fit and 108 are refused. The copy takes size() + 1 bytes, so the terminator comes
// along from c_str().
bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string Describe(const EndpointTarget& target) {
    return "\"" + target.name + "\" (uniqueID " + std::to_string(target.uniqueID) + ")";
}

// The semaphore is set up before the thread starts, because RunOutput sleeps on it as soon as it
// finds nothing waiting. The thread starts in the body, not in an initializer, so members declared
// after mOutputThread exist by then.
ClientService::ClientService() {
    sem_init(&mOutputWake, 0, 0);
    SetReceivedHook(OnReceived, this);
    mOutputThread = std::thread([this] { RunOutput(); });
}

// Close joins the output thread, the semaphore's one waiter, so sem_destroy must stay behind it.
ClientService::~ClientService() {
    Close();
    SetReceivedHook(nullptr, nullptr);
    sem_destroy(&mOutputWake);
}

ClientService::Output::Output(MIDIEndpointRef destination, const std::string& description)
    : endpoint(destination),
      overflow(destination, description,
               "more than " + std::to_string(OutputQueue::kBound >> 10) + " KiB waited for its output"),
      stranded(destination, description, "they waited for its output when it went away") {}

bool ClientService::Listen(const std::string& socketPath, std::string* error) {
    sockaddr_un address;
    if (!FillAddress(socketPath, &address)) {
        *error = "the socket path " + socketPath + " is too long";
        return false;
    }
    // A socket file left by a server that is gone is removed; one that
    // answers belongs to a server still running.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connect that succeeds proves somebody is listening there. One that fails means either no
    // file or a leftover one.
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        close(probe);
        *error = "another midiserver is already serving " + socketPath;
        return false;
    }
    if (probe >= 0) close(probe);
    // bind fails with EADDRINUSE while the path exists, even if no process holds the old socket,
    // so the leftover goes first. A missing file is no error here.
    unlink(socketPath.c_str());

    mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is narrowed before listen: until then a connect is refused, so no client gets in
    // under the wider mode that bind may have given the file.
    if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socketPath.c_str(), 0600) != 0 || listen(mListen, 16) != 0) {
        *error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
        // The message above has already read errno, which this close could change. mListen goes
        // back to -1 so that Close does not take it for a live socket.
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
    // The count is what is left after the ended connections are joined: with 255 left the new one
    // is served, with 256 it is refused.
    if (ReapFinished() >= kMaxConnections) {
        // Past the cap a client hears why before the connection closes; the
        // socket is new, so the short refusal fits its buffer.
        std::vector<uint8_t> refusal;
        const std::string why = "midiserver serves at most " + std::to_string(kMaxConnections) +
                                " connections at once; try again when one has ended";
        wire::AppendFrame(&refusal, wire::kRefused, why.data(), why.size());
        // MSG_DONTWAIT keeps a client that does not read from holding up the accepting thread, and
        // MSG_NOSIGNAL turns a client already gone into an error instead of SIGPIPE.
        send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        close(fd);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    // Held until raw->thread is assigned. Serve may finish at once, and ReapFinished, which takes
    // the same lock, must not find `finished` set while there is no thread to join yet.
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    mConnections.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
}

// Joining under the lock is short, because setting `finished` is the last thing Serve does. The
// descriptor is closed only after the join, so its number cannot be reused while the thread might
// still touch it.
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

// Stops in dependency order: connections first, since their threads release their own notes as
// they end, then notes left by others, then the queues, then the output thread that empties those
// queues, and last the listening socket.
void ClientService::Close() {
    {
        std::lock_guard<std::mutex> lock(mConnectionsLock);
        // Shutdown, not close: it wakes a thread blocked on the socket while the descriptor stays
        // valid until that thread is joined.
        for (auto& connection : mConnections) shutdown(connection->fd, SHUT_RDWR);
    }
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mConnectionsLock);
        // Taken out of the member so that the joins below run without mConnectionsLock.
        connections.swap(mConnections);
    }
    for (auto& connection : connections) {
        connection->thread.join();
        close(connection->fd);
    }
    // What other senders (JACK) left on, then a bounded wait for the queues.
    NoteOffsAtDestinations(false);
    std::vector<Output*> outputs;
    {
        std::lock_guard<std::mutex> lock(mOutputsLock);
        for (auto& [endpoint, output] : mOutputs) outputs.push_back(output.get());
    }
    // One deadline for all outputs together, not one per output. Once it has passed, an output
    // reached later gets a single look, and whatever it still holds is counted as stranded and
    // discarded.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (Output* output : outputs) {
        for (;;) {
            {
                // Let go before the sleep below, since the output thread needs this lock to drain
                // the queue being waited for.
                std::lock_guard<std::mutex> lock(output->lock);
                if (output->queue.Empty()) break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    output->stranded.Add(output->queue.Clear());
                    mDrops.SayNow(&output->stranded);
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Only now, because the loop above relies on the output thread to empty the queues.
    StopOutput();
    if (mListen >= 0) {
        close(mListen);
        mListen = -1;
        unlink(mSocketPath.c_str());
    }
}

// Runs on the connection's own thread until the client leaves, a request is refused as malformed
// or unknown, or a receive request has run its course. Sends gather their replies in `replies`;
// other requests write theirs straight to the socket.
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
    // Clearing keeps the vector's capacity, so later batches reuse it. False means the client can
    // no longer be written to, which ends the loop.
    auto flush = [&] {
        const bool ok = replies.empty() || wire::WriteBytes(fd, replies);
        replies.clear();
        return ok;
    };
    for (;;) {
        // Next may block for more input, and the client may be waiting for these replies before it
        // sends any. Three sends that arrive in one piece are handled in three turns of the loop
        // and answered by one write.
        if (!reader.HasFrame() && !flush()) break;
        char type = 0;
        const uint8_t* payload = nullptr;
        size_t size = 0;
        if (!reader.Next(&type, &payload, &size, &error)) {
            // An empty error means there is nothing to tell the client, and the connection just
            // ends.
            if (!error.empty()) wire::WriteFrame(fd, wire::kRefused, error);
            break;
        }
        if (type == wire::kSend || type == wire::kSendHeld) {
            HandleSend(payload, size, &destinations, &reply, &replies, type == wire::kSendHeld);
            continue;
        }
        // The handlers below write to fd themselves, so replies still gathered must go first or
        // the client would get answers out of the order of its requests.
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
            for (DriverThread* driver : mDrivers) driver->Restart();
            wire::WriteFrame(
                fd, wire::kDone,
                "restarted " + std::to_string(mDrivers.size()) + (mDrivers.size() == 1 ? " driver" : " drivers"));
        } else if (type == wire::kReceive) {
            // A receive request takes over the connection: after it returns, no further request is
            // read.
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
            // One name is served like a plain kReceive, with untagged frames. With several, the
            // client needs the source's unique ID in the frames to tell them apart.
            const bool tagged = names.size() != 1;
            HandleReceive(fd, std::move(names), tagged);
            break;
        } else {
            wire::WriteFrame(fd, wire::kRefused, std::string("unknown request ") + std::to_string(type));
            break;
        }
    }
    // The cache lives on this thread's stack, so the notes it holds must be let go of before Serve
    // returns.
    NoteOffsOfConnection(&destinations);
    // Its sender hears at once that it ended (one still writing a request
    // refused as too long has its write fail), not at the next accept.
    shutdown(fd, SHUT_RDWR);
    // Must stay last: from here ReapFinished may join this thread while holding mConnectionsLock,
    // and work added after this would stall accepting.
    connection->finished = true;
}

// Uses a fresh entry instead of the connection's cache, so the name is resolved against the setup
// as it is now. Whichever step fails, Resolve or Panic, leaves its reason in destination.error.
void ClientService::HandlePanic(int fd, const std::string& wanted) {
    Destination destination;
    Resolve(wanted, &destination);
    uint64_t discarded = 0;
    if (!destination.output || !Panic(destination.endpoint, &destination.error, &discarded))
        wire::WriteFrame(fd, wire::kRefused, destination.error);
    else
        wire::WriteFrame(fd, wire::kDone,
                         "all notes off on " + destination.description +
                             (discarded ? "; discarded " + std::to_string(discarded) + " packets that waited" : ""));
}

void ClientService::HandleDestinationInfo(int fd, const std::string& wanted) {
    Destination destination;
    Resolve(wanted, &destination);
    // A null output covers both an unknown destination and an offline one, so this request is
    // answered only for a destination that can be sent to.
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

// Exactly "json" selects JSON; any other payload, an empty one included, gets the tree. The limit
// counts one byte besides the text, so a text of kMaxListReply - 1 bytes still goes and one of
// kMaxListReply is refused.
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

// Reads mDrivers without a lock, which holds only because drivers are added before any connection
// is served. A null reference matches no driver.
DriverThread* ClientService::DriverFor(MIDIDriverRef driver) {
    for (DriverThread* thread : mDrivers)
        if (driver && thread->driver() == driver) return thread;
    return nullptr;
}

// Outputs are made on first use and not erased while the service runs, and the map holds them by
// pointer. That is why callers may keep an Output* after mOutputsLock is released, as Destination
// does, and why mDrops may keep the counters' addresses.
ClientService::Output* ClientService::OutputOf(MIDIEndpointRef destination) {
    std::lock_guard<std::mutex> lock(mOutputsLock);
    auto& slot = mOutputs[destination];
    if (!slot) {
        EndpointTarget target;
        GetEndpointTarget(destination, &target);
        slot = std::make_unique<Output>(destination, Describe(target));
        mDrops.Add(&slot->overflow);
        mDrops.Add(&slot->stranded);
    }
    return slot.get();
}

namespace {

// Follows the first `count` packets of a list.
void Follow(HeldNotes* held, const MIDIPacketList* list, uint32_t count) {
    const MIDIPacket* packet = &list->packet[0];
    for (uint32_t i = 0; i < count; ++i, packet = MIDIPacketNext(packet)) held->Follow(packet->data, packet->length);
}

}  // namespace

// The caller holds output->lock. Say a list has 10 packets, the ring takes 6 and the queue 3 of
// the other 4: `taken` becomes 9, and the caller reports the last one as dropped.
ClientService::Delivery ClientService::Deliver(Output* output, const Target& target, const MIDIPacketList* list,
                                               HeldNotes* sender, Overflow overflow) {
    Delivery delivery;
    const uint32_t count = list->numPackets;
    output->target = target;
    const MIDIPacket* rest = &list->packet[0];
    // Straight to the driver only while nothing waits. Otherwise these packets would overtake
    // earlier ones, so the whole list goes behind them.
    if (output->queue.Empty()) {
        const OSStatus status = target.driver->Send(list, target.refCon1, target.refCon2);
        UInt32 sent = count;
        // A cut is not a failure: it tells how many packets the ring took, and the rest may be
        // queued. Any other nonzero status means the list was refused outright, so nothing is
        // queued or followed.
        if (status != 0 && !MIDIStatusIsPacketsCut(status, &sent)) {
            delivery.status = status;
            return delivery;
        }
        // Clamped so that the walk below cannot step past the list's last packet.
        delivery.taken = sent < count ? sent : count;
        for (uint32_t i = 0; i < delivery.taken; ++i) rest = MIDIPacketNext(rest);
    }
    if (delivery.taken < count && overflow != Overflow::kNoQueue) {
        const uint32_t queued = output->queue.Append(rest, count - delivery.taken, overflow == Overflow::kReserve);
        // The flag keeps an output in the inbox or on the thread's list once at most, which
        // nextArrival, a single link, depends on.
        if (queued != 0 && !output->waiting) {
            // The output thread's from now on, until it finds the queue empty.
            output->waiting = true;
            // Pushes onto a lock-free stack. A failed exchange reloads `head`, so the link is set
            // again on each try, and the release order makes the link visible to the thread that
            // takes the stack.
            Output* head = mArrivals.load(std::memory_order_relaxed);
            do {
                output->nextArrival = head;
            } while (
                !mArrivals.compare_exchange_weak(head, output, std::memory_order_release, std::memory_order_relaxed));
            // Only the push that finds the stack empty wakes the thread. If something was there,
            // the sender that put it there does the waking, and one wake-up collects the whole
            // stack.
            if (head == nullptr) sem_post(&mOutputWake);
        }
        delivery.taken += queued;
    }
    // Only packets that were taken count: a note-on that was dropped never sounded and needs no
    // note-off later.
    if (sender) Follow(sender, list, delivery.taken);
    Follow(&output->held, list, delivery.taken);
    // Counted on the queue's running total. If nothing had to be queued, the mark is one the queue
    // has already reached, and a flush returns at once.
    delivery.mark = output->queue.Appended();
    return delivery;
}

// `waiting` belongs to this thread alone. An output enters it from the inbox and stays until its
// queue is empty; with no output left the thread sleeps with no timeout, otherwise for one period
// at most.
void ClientService::RunOutput() {
    // Drain every this often while anything waits: the wire takes about 12
    // bytes in that time, a ring holds 1023, so a ring that waits is never
    // far from full, and a queue costs a Send call per period, not per byte.
    constexpr auto kPeriod = std::chrono::milliseconds(4);
    std::vector<Output*> waiting;
    waiting.reserve(256);
    while (!mOutputQuit.load(std::memory_order_acquire)) {
        // Takes the whole stack in one exchange. The links can be followed without a lock because
        // `waiting` stays true on these outputs, so no sender pushes them again and rewrites
        // nextArrival. They come out newest first, which does no harm as the outputs are
        // independent.
        for (Output* output = mArrivals.exchange(nullptr, std::memory_order_acquire); output;) {
            Output* next = output->nextArrival;
            waiting.push_back(output);
            output = next;
        }
        if (waiting.empty()) {
            while (sem_wait(&mOutputWake) != 0 && errno == EINTR) {}
            continue;
        }
        for (size_t i = 0; i < waiting.size();) {
            Output* output = waiting[i];
            bool done;
            {
                std::lock_guard<std::mutex> lock(output->lock);
                const Target& target = output->target;
                const OSStatus status = output->queue.Drain([&](const MIDIPacketList* list) {
                    return target.driver->Send(list, target.refCon1, target.refCon2);
                });
                UInt32 sent;
                // A cut only means the ring is full again, so the rest stays queued for the next
                // period.
                if (status != 0 && !MIDIStatusIsPacketsCut(status, &sent))
                    output->stranded.Add(output->queue.Clear());  // the driver takes nothing more
                // Stored after a Clear as well, so that HandleFlush does not go on waiting for
                // packets that were discarded.
                output->handed.store(output->queue.Handed(), std::memory_order_release);
                done = output->queue.Empty();
                // Changed under the same lock as the emptiness test. A sender that appends right
                // afterwards sees false and pushes the output again, so no queue is left without a
                // thread to drain it.
                if (done) output->waiting = false;
            }
            if (done) {
                // The last entry fills the gap and `i` stays put, so the moved one is looked at
                // next: when A of [A, B, C] is done, the list is [C, B] and C follows.
                waiting[i] = waiting.back();
                waiting.pop_back();
            } else {
                ++i;
            }
        }
        if (waiting.empty()) continue;
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += std::chrono::nanoseconds(kPeriod).count();
        // sem_clockwait rejects a tv_nsec of a full second or more, so the excess is carried:
        // 998,000,000 + 4,000,000 becomes one more second and 2,000,000. The deadline is absolute,
        // so a retry after EINTR does not lengthen the wait.
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        // A new arrival wakes it early, so a queue that just began goes at once.
        while (sem_clockwait(&mOutputWake, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {}
    }
}

// The joinable test makes a second call do nothing, as when the destructor follows an explicit
// Close. The flag is set before the post, so the thread that wakes finds it.
void ClientService::StopOutput() {
    if (!mOutputThread.joinable()) return;
    mOutputQuit.store(true, std::memory_order_release);
    sem_post(&mOutputWake);
    mOutputThread.join();
}

void ClientService::SendNoteOffsLocked(Output* output, HeldNotes* held, Overflow overflow) {
    uint8_t offs[HeldNotes::kMaxReleaseBytes];
    // Released before the driver is checked, so the notes are forgotten even when there is nowhere
    // to send them.
    const size_t size = held->Release(offs);
    if (size == 0 || !output->target.driver) return;
    alignas(8) uint8_t buffer[sizeof(UInt32) + wire::kPacketHeader + HeldNotes::kMaxReleaseBytes + 48];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), 0, size, offs);
    // No sender is passed because *held has just been emptied. Deliver still follows the note-offs
    // in output->held, so notes released for one sender leave the destination's set too.
    Deliver(output, output->target, list, nullptr, overflow);
}

void ClientService::NoteOffsOfConnection(DestinationCache* destinations) {
    for (auto& [name, destination] : destinations->entries) {
        if (!destination.output || !destination.held.Any()) continue;
        std::lock_guard<std::mutex> lock(destination.output->lock);
        // An existing target is kept, since another sender may have stored a newer one. This
        // connection's copy only fills in when there is none.
        if (!destination.output->target.driver) destination.output->target = destination.target;
        SendNoteOffsLocked(destination.output, &destination.held, Overflow::kReserve);
    }
}

bool ClientService::TargetOf(MIDIEndpointRef endpoint, Target* where, std::string* description, std::string* error) {
    EndpointTarget target;
    if (!GetEndpointTarget(endpoint, &target)) {
        *error = "no such destination";
        return false;
    }
    *description = Describe(target);
    where->driver = DriverFor(target.driver);
    // A destination whose driver is not among mDrivers is treated as offline too, since nobody
    // could take its packets.
    if (target.offline || !where->driver) {
        *error = "destination " + *description + " is offline";
        return false;
    }
    where->refCon1 = target.refCon1;
    where->refCon2 = target.refCon2;
    return true;
}

// Sends the note-offs and the all notes off under one hold of the output's lock, so no sender's
// packets come between them.
bool ClientService::Panic(MIDIEndpointRef endpoint, std::string* error, uint64_t* discarded) {
    Target target;
    std::string description;
    if (!TargetOf(endpoint, &target, &description, error)) return false;
    // One three-byte message per channel, with no running status: channel 0 fills bytes 0 to 2,
    // channel 15 bytes 45 to 47. All 48 go in a single packet.
    uint8_t allOff[16 * 3];
    for (unsigned channel = 0; channel < 16; ++channel) {
        allOff[channel * 3] = ChannelStatus(kControlChange, channel);
        allOff[channel * 3 + 1] = kAllNotesOff;
        allOff[channel * 3 + 2] = 0;
    }
    alignas(8) uint8_t buffer[sizeof(UInt32) + wire::kPacketHeader + sizeof allOff];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), 0, sizeof allOff, allOff);
    Output* output = OutputOf(endpoint);
    std::lock_guard<std::mutex> lock(output->lock);
    // Silence now, not after what waits: a panic goes ahead of it.
    *discarded = output->queue.Clear();
    // The discarded packets count as dealt with, which frees a client waiting for them in
    // HandleFlush.
    output->handed.store(output->queue.Handed(), std::memory_order_release);
    output->target = target;
    SendNoteOffsLocked(output, &output->held, Overflow::kReserve);
    const Delivery delivery = Deliver(output, target, list, nullptr, Overflow::kReserve);
    // The list holds one packet and kReserve has room for it, so anything but 1 means the driver
    // refused it, and delivery.status says how.
    if (delivery.taken == 1) return true;
    *error = "the driver refused all notes off for " + description + ": " + std::to_string(delivery.status);
    return false;
}

void ClientService::SendNoteOffs(MIDIEndpointRef destination, HeldNotes* held) {
    if (!held->Any()) return;
    Target target;
    std::string description, error;
    if (!TargetOf(destination, &target, &description, &error)) {
        // Gone or offline: whatever it held there is let go of with it.
        uint8_t offs[HeldNotes::kMaxReleaseBytes];
        // The bytes are thrown away; the call is made to empty *held.
        held->Release(offs);
        return;
    }
    Output* output = OutputOf(destination);
    std::lock_guard<std::mutex> lock(output->lock);
    output->target = target;
    SendNoteOffsLocked(output, held, Overflow::kReserve);
}

// mLastGeneration has no lock, hence the rule of calling this on one thread. The generation is
// stored before the walk, so a change during the walk still differs at the next call.
void ClientService::SetupMayHaveChanged() {
    const uint64_t generation = SetupGeneration();
    if (generation == mLastGeneration) return;
    mLastGeneration = generation;
    NoteOffsAtDestinations(true);
}

void ClientService::NoteOffsAtDestinations(bool offlineOnly) {
    std::vector<Output*> outputs;
    {
        // Only the pointers are gathered under this lock, so finding an output elsewhere does not
        // wait while a driver takes the note-offs below.
        std::lock_guard<std::mutex> lock(mOutputsLock);
        for (auto& [endpoint, output] : mOutputs) outputs.push_back(output.get());
    }
    for (Output* output : outputs) {
        EndpointTarget target;
        // An endpoint that no longer exists is passed over in both modes, as is one in the other
        // state.
        if (!GetEndpointTarget(output->endpoint, &target) || target.offline != offlineOnly) continue;
        std::lock_guard<std::mutex> lock(output->lock);
        output->target = {DriverFor(target.driver), target.refCon1, target.refCon2};
        if (offlineOnly) {
            // Nothing waits for it any more; the driver may still take the
            // note-offs, and if not they are forgotten all the same.
            output->stranded.Add(output->queue.Clear());
            output->handed.store(output->queue.Handed(), std::memory_order_release);
        }
        SendNoteOffsLocked(output, &output->held, offlineOnly ? Overflow::kNoQueue : Overflow::kReserve);
    }
}

// entry->output is the result: null means it cannot be sent to and entry->error says why. The
// entry's held notes and mark are left alone, so a connection does not lose track of its notes
// when the setup changes.
void ClientService::Resolve(const std::string& wanted, Destination* entry) {
    entry->output = nullptr;
    entry->error.clear();
    entry->endpoint = FindDestination(wanted, &entry->error);
    if (!entry->endpoint) {
        if (entry->error.empty()) entry->error = "no such destination";
        return;
    }
    if (!TargetOf(entry->endpoint, &entry->target, &entry->description, &entry->error)) return;
    entry->output = OutputOf(entry->endpoint);
}

// Tries the guess left by the previous request, then the previous destination itself, then the
// map. For a client that goes round A, B, C, the first two rounds' links are A to B, B to C and C
// to A, after which each request takes one comparison.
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
            // Starting over bounds the memory one client can take: with 1024 names kept, a new one
            // empties the cache. The notes held there are released first, since the entries are
            // the record of them, and `last` is reset because it points into the map.
            if (entries.size() >= 1024) {  // a client that names ever new destinations
                NoteOffsOfConnection(cache);
                entries.clear();
                cache->last = nullptr;
            }
            it = entries.emplace(std::string(wanted), Destination{}).first;
            // Differs from the setup's generation, so the test below resolves the new entry at
            // once.
            it->second.generation = ~uint64_t(0);
            // Views the map's own key, which stays in place for as long as the entry does.
            it->second.name = it->first;
        }
        found = &it->second;
    }
    if (cache->last) cache->last->next = found;
    cache->last = found;
    // Read before Resolve, so if the setup changes meanwhile the entry carries the older number
    // and is resolved again at the next request.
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
    const auto* packets = reinterpret_cast<const MIDIPacketList*>(request.list);
    const uint32_t count = packets->numPackets;
    const uint64_t started = MonotonicNanos();
    // With `hold`, the notes are not recorded for this connection and survive its end. Deliver
    // still records them for the destination, so a panic releases them.
    const Delivery delivery =
        SendFrom(destination.output, destination.target, packets, hold ? nullptr : &destination.held);
    // A Send this slow waited in the kernel for olmar-sim to lift the write
    // watch on the rings (the first store after a quiet spell). The kernel
    // often wakes us on olmar-sim's processor, where it waits for this very
    // store to show: let it have the processor now, so that the bytes go
    // before our reply rather than after it (about 40 µs sooner). Rare: once
    // per quiet spell, or after being preempted inside Send.
    if (MonotonicNanos() - started > kWatchedStoreNanos) sched_yield();
    // An outright refusal leaves 0 here. It can only happen with an empty queue, so a later flush
    // has nothing to wait for.
    destination.mark = delivery.mark;
    if (delivery.status != 0) return refuse(Refusal(destination.description, delivery.status));
    // Taken packets are a prefix of the list, so the reply's two numbers tell the client where the
    // cut fell: 9 taken of 10 gives 1 dropped out of 10.
    if (delivery.taken < count) {
        destination.output->overflow.Add(count - delivery.taken);
        const std::string why = "more than " + std::to_string(OutputQueue::kBound >> 10) +
                                " KiB waited for the output of " + destination.description + " (send more slowly)";
        wire::AppendCut(replies, {count - delivery.taken, count, why});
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
    // Rarely asked, and only by a sender that waits: a look every 2 ms, and
    // none once the client has gone.
    Output* output = destination.output;
    // With a mark of 120 and 100 handed over, the client waits for 20 more. A destination it has
    // not sent to has a mark of 0 and is answered at once.
    while (output->handed.load(std::memory_order_acquire) < destination.mark) {
        pollfd peer{fd, POLLIN, 0};
        if (poll(&peer, 1, 2) <= 0) continue;
        char scratch;
        // Readable can mean more requests or a closed socket. Peeking tells them apart and leaves
        // the byte for the FrameReader.
        if (recv(fd, &scratch, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;  // gone
        // With input pending, poll returns immediately, so without this sleep the loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // its next request, already there
    }
    wire::WriteFrame(fd, wire::kDone, "on its way to " + destination.description);
}

// True does not mean that all packets went: the caller compares *taken with the list's count, and
// counts the drops itself. *taken is left untouched when the destination is unknown or offline.
bool ClientService::SendToDestination(MIDIEndpointRef endpoint, const MIDIPacketList* list, HeldNotes* held,
                                      uint32_t* taken, std::string* error) {
    Target target;
    std::string description;
    if (!TargetOf(endpoint, &target, &description, error)) return false;
    const Delivery delivery = SendFrom(OutputOf(endpoint), target, list, held);
    *taken = delivery.taken;
    if (delivery.status == 0) return true;
    *error = Refusal(description, delivery.status);
    return false;
}

ClientService::Delivery ClientService::SendFrom(Output* output, const Target& target, const MIDIPacketList* list,
                                                HeldNotes* held) {
    std::lock_guard<std::mutex> lock(output->lock);
    return Deliver(output, target, list, held, Overflow::kBound);
}

std::string ClientService::Refusal(const std::string& description, OSStatus status) {
    return "the driver refused the packet list for " + description + ": " + std::to_string(status);
}

void ClientService::AddReceiver(MIDIEndpointRef source) {
    // Held through EnableSource, so that a first receiver arriving while the last one leaves
    // cannot have its enabling overtaken by the other's disabling.
    std::lock_guard<std::mutex> enable(mEnableLock);
    // A source not in the map starts at 0, so the first receiver goes on to enable it and a second
    // only raises the count to 2.
    if (mReceiverCounts[source]++ != 0) return;
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, true);
}

void ClientService::RemoveReceiver(MIDIEndpointRef source) {
    std::lock_guard<std::mutex> enable(mEnableLock);
    auto it = mReceiverCounts.find(source);
    // An unknown source is ignored. From 2 receivers the count drops to 1 and the source stays
    // enabled; from 1 it reaches 0, and the entry goes and the source is disabled.
    if (it == mReceiverCounts.end() || --it->second != 0) return;
    mReceiverCounts.erase(it);
    EndpointTarget target;
    if (GetEndpointTarget(source, &target))
        if (DriverThread* driver = DriverFor(target.driver)) driver->EnableSource(source, false);
}

}  // namespace olmar::midi
