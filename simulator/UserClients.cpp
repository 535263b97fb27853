// olmar-sim's user clients of the kernel extension: the units' selectors (as
// method calls), the mapping of the MIDI block with its write watches, the
// data-received completions sent to the port a connection bound, and the
// monitors' lines of the bytes sent.
#include "UserClients.h"

#include "Json.h"
#include "WriteWatch.h"

#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

constexpr size_t kCallLogSize = 64;  // the calls the status report shows
constexpr size_t kMaxWatches = 4;  // write watches a connection may keep

}  // namespace

UserClients::UserClients(Transport& transport, Engine& engine, Device& device)
    : mTransport(transport), mEngine(engine), mDevice(device) {}

UserClients::~UserClients() {
    for (auto& s : mSessions) mTransport.Close(*s);
}

void UserClients::Add(int fd, pid_t pid, uid_t uid) {
    auto s = std::make_unique<Session>();
    s->fd = fd;
    s->pid = pid;
    s->uid = uid;
    mSessions.push_back(std::move(s));
}

void UserClients::CloseEnded() {
    for (size_t i = 0; i < mSessions.size();) {
        if (mSessions[i]->closing) {
            mTransport.Close(*mSessions[i]);
            mSessions.erase(mSessions.begin() + long(i));
        } else {
            ++i;
        }
    }
}

void UserClients::TakeRole(Session& s, const Reader& r, Session::Role role) {
    s.role = role;
    s.id = mNextId++;
    Writer w(r.header().type, r.header().seq);
    w.u32(s.id);
    mTransport.Reply(s, w);
}

Session* UserClients::PortSession(uint32_t name) {
    for (auto& s : mSessions)
        if (s->Is(Session::kPort) && s->id == name) return s.get();
    return nullptr;
}

IOReturn UserClients::HandlePortCreate(Session& s, Reader& r) {
    if (!r.atEnd() || s.role != Session::kFree) return kIOReturnBadArgument;
    TakeRole(s, r, Session::kPort);
    return kIOReturnSuccess;
}

IOReturn UserClients::HandleCall(Session& s, Reader& r) {
    if (s.role != Session::kUserClient) return kIOReturnNotOpen;
    mEngine.Wake();
    CallRequest req;
    if (!ReadCallRequest(r, &req)) return kIOReturnBadArgument;
    CallReply reply = mDevice.Call(req);
    // A connection has one data-received callback; registering again replaces it.
    if (reply.result == kIOReturnSuccess && (reply.flags & kCallRegisteredAsync))
        s.callbacks = {{req.scalarsIn[0], req.scalarsIn[1]}};
    mCalls.push_back({++mCallCount, s.id, req, reply.result});
    if (mCalls.size() > kCallLogSize) mCalls.pop_front();

    Writer w(r.header().type, r.header().seq, reply.result);
    w.u32(reply.flags);
    w.u32(uint32_t(reply.scalarsOut.size()));
    for (uint64_t v : reply.scalarsOut) w.u64(v);
    w.u32(uint32_t(reply.structOut.size()));
    w.bytes(reply.structOut.data(), reply.structOut.size());
    mTransport.Reply(s, w);
    return kIOReturnSuccess;
}

IOReturn UserClients::HandleMapMemory(Session& s, Reader& r) {
    uint32_t type = 0, options = 0;
    if (!r.u32(&type) || !r.u32(&options) || !r.atEnd()) return kIOReturnBadArgument;
    if (s.role != Session::kUserClient) return kIOReturnNotOpen;
    if (type != kMIDIMemoryType) return kIOReturnBadArgument;
    mEngine.Wake();  // a new mapping has no watch yet
    uint64_t size = mDevice.faults.mapSize ? *mDevice.faults.mapSize : kSharedMemorySize;
    if (size == 0 || size > kSharedMemorySize) size = kSharedMemorySize;
    // The whole pages that hold output rings, for the client to watch.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t watchStart = RingOffset(kDirectionOutput, 0, 0) / page * page;
    const uint64_t watchEnd = (size + page - 1) / page * page;
    const uint64_t watchLength = watchEnd > watchStart ? watchEnd - watchStart : 0;
    if (watchLength) ++s.mapped;
    const bool watchable = mEngine.WatchRefused().empty();
    Writer w(r.header().type, r.header().seq);
    w.u64(size);
    w.u64(watchable ? watchStart : 0);
    w.u64(watchable ? watchLength : 0);
    mTransport.Reply(s, w, mEngine.MemoryFd());
    return kIOReturnSuccess;
}

// A doorbell for the write watch the client keeps on its last mapping: a
// socket pair of ours, one end handed over. At most one per mapping and
// kMaxWatches per connection, so that no client runs olmar-sim out of
// descriptors.
IOReturn UserClients::HandleWatchMemory(Session& s, Reader& r) {
    if (!r.atEnd()) return kIOReturnBadArgument;
    if (s.role != Session::kUserClient) return kIOReturnNotOpen;
    if (s.doorbells.size() >= s.mapped || s.doorbells.size() >= kMaxWatches || !mEngine.WatchRefused().empty()) {
        mTransport.SayRefusal(
            s, kRefusedWatch,
            "a write watch beyond one a mapping (at most " + std::to_string(kMaxWatches) + " a connection)");
        return kIOReturnNotPermitted;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return kIOReturnNoResources;
    mEngine.Wake();  // a new watch is not armed yet
    s.doorbells.push_back({ends[0], 0});
    mTransport.Reply(s, Writer(r.header().type, r.header().seq), ends[1], true);
    return kIOReturnSuccess;
}

IOReturn UserClients::HandleSetNotificationPort(Session& s, Reader& r) {
    uint32_t type = 0, port = 0;
    uint64_t reference = 0;
    if (!r.u32(&type) || !r.u32(&port) || !r.u64(&reference) || !r.atEnd()) return kIOReturnBadArgument;
    if (s.role != Session::kUserClient) return kIOReturnNotOpen;
    if (type != kMIDINotificationType) return kIOReturnBadArgument;
    // Only a port of the same process: another one's would let a
    // client aim completions at code in a process it does not own.
    Session* p = PortSession(port);
    if (!p || p->pid != s.pid || p->uid != s.uid) return kIOReturnNotPermitted;
    s.boundPort = port;
    s.reference = reference;
    mTransport.Reply(s, Writer(r.header().type, r.header().seq));
    return kIOReturnSuccess;
}

void UserClients::PostCompletions(IOReturn result) {
    for (auto& s : mSessions) {
        if (!s->Is(Session::kUserClient) || !s->boundPort) continue;
        for (auto [callback, refcon] : s->callbacks) PostCompletion(*s, callback, refcon, result);
    }
}

void UserClients::PostCompletionsNaming(uint64_t callback, uint64_t refcon) {
    for (auto& s : mSessions)
        if (s->Is(Session::kUserClient) && s->boundPort) PostCompletion(*s, callback, refcon, kIOReturnSuccess);
}

void UserClients::PostCompletion(Session& client, uint64_t callback, uint64_t refcon, IOReturn result) {
    Session* port = PortSession(client.boundPort);
    if (!port) return;
    Writer w(kMsgAsyncCompletion, 0);
    w.u32(client.id);
    w.u64(callback);
    w.u64(refcon);
    w.u64(client.reference);
    w.i32(result);
    mTransport.Post(*port, w);
}

void UserClients::DropClosedWatches() {
    for (auto& s : mSessions)
        s->doorbells.erase(
            std::remove_if(s->doorbells.begin(), s->doorbells.end(), [](const Doorbell& d) { return d.fd < 0; }),
            s->doorbells.end());
}

bool UserClients::EveryMappingWatched() const {
    for (auto& s : mSessions)
        if (s->mapped > s->doorbells.size()) return false;
    return true;
}

// A client whose end is full is not reading: it never says it is armed, and
// the engine polls.
void UserClients::Arm(uint32_t generation) {
    for (auto& s : mSessions)
        for (Doorbell& d : s->doorbells) RingDoorbell(d.fd, kMsgWatchArm, generation);
}

bool UserClients::Armed(uint32_t generation) const {
    for (auto& s : mSessions)
        for (const Doorbell& d : s->doorbells)
            if (d.armed != generation) return false;
    return true;
}

bool UserClients::Monitored() const {
    return std::any_of(mSessions.begin(), mSessions.end(), [](const auto& s) { return s->Is(Session::kMonitor); });
}

void UserClients::ShowSent(const std::vector<SentByte>& sent) {
    if (sent.empty()) return;
    constexpr size_t kBatchText = kMaxMessage / 2;
    for (auto& s : mSessions) {
        if (!s->Is(Session::kMonitor)) continue;
        mMonitorText.clear();
        for (const SentByte& b : sent) {
            if ((s->monitorBox >= 0 && s->monitorBox != b.box) || (s->monitorPort >= 0 && s->monitorPort != b.port))
                continue;
            char hex[3] = {};
            PutHex(b.byte, hex);
            mMonitorText += JsonLine(Json{{"box", b.box},
                                          {"port", b.port},
                                          {"byte", b.byte},
                                          {"hex", hex},
                                          {"delay", b.delay},
                                          {"tick", b.startNanos / kNanosPerTick},
                                          {"nanos", b.startNanos}});
            if (mMonitorText.size() >= kBatchText) {
                PostMonitorText(*s);
                mMonitorText.clear();
            }
        }
        if (!mMonitorText.empty()) PostMonitorText(*s);
    }
}

void UserClients::PostMonitorText(Session& s) {
    Writer w(kMsgControlEvent, 0);
    w.str(mMonitorText);
    mTransport.Post(s, w);
}

}  // namespace olmar::sim
