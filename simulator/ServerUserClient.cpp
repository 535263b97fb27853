// olmar-sim's user client of the kernel extension: the units' selectors (as
// method calls), the mapping of the MIDI block with its write watches, and
// the data-received completions sent to the port a connection bound.
#include "Server.h"

#include <fcntl.h>
#include <unistd.h>

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

constexpr size_t kCallLogSize = 64;  // the calls the status report shows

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

IOReturn Server::HandleWatchMemory(Session& s, Reader& r, int fdReceived) {
    uint64_t address = 0, length = 0;
    if (!r.u64(&address) || !r.u64(&length) || !r.atEnd() || fdReceived < 0 || !length) return kIOReturnBadArgument;
    if (s.role != Session::kUserClient || s.watches.size() >= s.mapped) return kIOReturnNotPermitted;
    int fd = fcntl(fdReceived, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return kIOReturnNoResources;
    auto watch = std::make_unique<WriteWatch>(fd, address, length);
    // Lifting a protection that is not there proves the descriptor is a
    // watch over that range.
    if (!watch->Protect(false)) return kIOReturnBadArgument;
    s.watches.push_back(std::move(watch));
    Reply(s, Writer(r.header().type, r.header().seq));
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
