// olmar-sim's user client of the kernel extension: the units' selectors (as
// method calls), the mapping of the MIDI block with its write watches, and
// the data-received completions sent to the port a connection bound.
#include "Server.h"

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

IOReturn Server::HandleCall(Session& s, Reader& r) {
    if (s.role != Session::kUserClient) return kIOReturnNotOpen;
    Wake();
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
    Reply(s, w);
    return kIOReturnSuccess;
}

IOReturn Server::HandleMapMemory(Session& s, Reader& r) {
    uint32_t type = 0, options = 0;
    if (!r.u32(&type) || !r.u32(&options) || !r.atEnd()) return kIOReturnBadArgument;
    if (s.role != Session::kUserClient) return kIOReturnNotOpen;
    if (type != kMIDIMemoryType) return kIOReturnBadArgument;
    Wake();  // a new mapping has no watch yet
    uint64_t size = mDevice.faults.mapSize ? *mDevice.faults.mapSize : kSharedMemorySize;
    if (size == 0 || size > kSharedMemorySize) size = kSharedMemorySize;
    // The whole pages that hold output rings, for the client to watch.
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t watchStart = RingOffset(kDirectionOutput, 0, 0) / page * page;
    const uint64_t watchEnd = (size + page - 1) / page * page;
    const uint64_t watchLength = watchEnd > watchStart ? watchEnd - watchStart : 0;
    if (watchLength) ++s.mapped;
    Writer w(r.header().type, r.header().seq);
    w.u64(size);
    w.u64(mWatchRefused.empty() ? watchStart : 0);
    w.u64(mWatchRefused.empty() ? watchLength : 0);
    Reply(s, w, mMemoryFd);
    return kIOReturnSuccess;
}

// A doorbell for the write watch the client keeps on its last mapping: a
// socket pair of ours, one end handed over. At most one per mapping and
// kMaxWatches per connection, so that no client runs olmar-sim out of
// descriptors.
IOReturn Server::HandleWatchMemory(Session& s, Reader& r) {
    if (!r.atEnd()) return kIOReturnBadArgument;
    if (s.role != Session::kUserClient) return kIOReturnNotOpen;
    if (s.doorbells.size() >= s.mapped || s.doorbells.size() >= kMaxWatches || !mWatchRefused.empty()) {
        SayRefusal(s, kRefusedWatch,
                   "a write watch beyond one a mapping (at most " + std::to_string(kMaxWatches) + " a connection)");
        return kIOReturnNotPermitted;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return kIOReturnNoResources;
    Wake();  // a new watch is not armed yet
    s.doorbells.push_back({ends[0], 0});
    Reply(s, Writer(r.header().type, r.header().seq), ends[1], true);
    return kIOReturnSuccess;
}

IOReturn Server::HandleSetNotificationPort(Session& s, Reader& r) {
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
    Reply(s, Writer(r.header().type, r.header().seq));
    return kIOReturnSuccess;
}

void Server::PostCompletions(IOReturn result) {
    for (auto& s : mSessions) {
        if (s->role != Session::kUserClient || s->closing || !s->boundPort) continue;
        for (auto [callback, refcon] : s->callbacks) PostCompletion(*s, callback, refcon, result);
    }
}

void Server::PostCompletion(Session& client, uint64_t callback, uint64_t refcon, IOReturn result) {
    Session* port = PortSession(client.boundPort);
    if (!port) return;
    Writer w(kMsgAsyncCompletion, 0);
    w.u32(client.id);
    w.u64(callback);
    w.u64(refcon);
    w.u64(client.reference);
    w.i32(result);
    Post(*port, w);
}

}  // namespace olmar::sim
