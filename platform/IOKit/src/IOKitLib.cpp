// Finding services, opening user clients, method calls and memory mapping,
// each a request to olmar-sim over a Unix-domain socket.
#include <IOKit/IOKitLib.h>

#include "IOKitObjects.h"
#include "IOKitWire.h"
#include "OlmarClock.h"
#include "RingWatch.h"
#include "WriteWatch.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace olmar::iokit;

namespace olmar::iokit {

namespace {
// Turns the C calls of IOKit into packets for olmar-sim and keeps the process-wide table that maps
// handles to shared objects. Matching and opening start on a fresh socket; an open keeps its
// socket in a connection object, and later calls on that handle go through ConnectionRequest,
// Transact and a Reader over the reply. Two locks share the work: TableLock() guards the table and
// the fields read across threads, while a connection's io lock admits one request at a time. Where
// both are needed, io is taken first. Closing a connection takes its watches, mappings and socket
// with it.
std::mutex gTableLock;
std::map<io_object_t, ObjectPtr> gObjects;
// The step comes before the first use, so the first handle given out is 0x1007, the next 0x100b.
io_object_t gNextHandle = 0x1003;
}  // namespace

// Not recursive: AddObject, the Find functions, AnyObject, AllObjects and RemoveObject lock it
// themselves, so calling one of them with it held would deadlock.
std::mutex& TableLock() { return gTableLock; }

// The table takes one shared reference, and the object's own refs, 1 from the start, belongs to
// whoever receives the handle.
io_object_t AddObject(ObjectPtr object) {
    std::lock_guard<std::mutex> lock(gTableLock);
    do {
        gNextHandle += 4;
        // After a wrap-around counting resumes at 0x1003, which keeps 0 free: IOIteratorNext
        // returns 0 for "no more". The loop then steps over handles still in use.
        if (gNextHandle < 0x1003) gNextHandle = 0x1003;
    } while (gObjects.count(gNextHandle));
    gObjects[gNextHandle] = std::move(object);
    return gNextHandle;
}

// Hands out a shared reference, so the object outlives a RemoveObject on another thread. The lock
// covers the lookup alone; the caller must lock again before touching fields that change.
ObjectPtr FindAnyObject(io_object_t handle) {
    std::lock_guard<std::mutex> lock(gTableLock);
    auto it = gObjects.find(handle);
    return it == gObjects.end() ? nullptr : it->second;
}

ObjectPtr FindObject(io_object_t handle, Object::Kind kind) {
    ObjectPtr o = FindAnyObject(handle);
    // kind is const, so it can be read here after the table lock has been dropped.
    return o && o->kind == kind ? o : nullptr;
}

// Stops at the first match and copies no ObjectPtr. test must not call a function that takes the
// table lock, since it is already held.
bool AnyObject(Object::Kind kind, bool (*test)(const Object& object, const void* context), const void* context) {
    std::lock_guard<std::mutex> lock(gTableLock);
    for (auto& [h, o] : gObjects)
        if (o->kind == kind && test(*o, context)) return true;
    return false;
}

// A snapshot: callers can add or remove objects while walking it, but an entry may have left the
// table by then, and its fields still need the lock.
std::vector<std::pair<io_object_t, ObjectPtr>> AllObjects(Object::Kind kind) {
    std::lock_guard<std::mutex> lock(gTableLock);
    std::vector<std::pair<io_object_t, ObjectPtr>> out;
    for (auto& [h, o] : gObjects)
        if (o->kind == kind) out.emplace_back(h, o);
    return out;
}

// Drops only the table's reference; a call already holding an ObjectPtr keeps the object alive
// until it finishes. An unknown handle is ignored.
void RemoveObject(io_object_t handle) {
    std::lock_guard<std::mutex> lock(gTableLock);
    gObjects.erase(handle);
}

// Sends a request and waits, up to kReplyTimeoutMs, for its reply. On
// success *reply holds the packet (its result in the header). A silent peer
// gives kIOReturnNotResponding (its late answer is passed over by the next
// request), a vanished one kIOReturnNotOpen, a malformed answer
// kIOReturnIPCError. fdToPass (>= 0) rides along.
IOReturn TransactPassing(int fd, const Writer& request, int fdToPass, std::vector<uint8_t>* reply, int* fdReceived) {
    if (fdReceived) *fdReceived = -1;
    if (!request.ok()) return kIOReturnBadArgument;
    if (!SendPacket(fd, request.data(), fdToPass))
        return errno == EAGAIN || errno == EWOULDBLOCK ? kIOReturnNotResponding : kIOReturnNotOpen;
    const Header& sent = *reinterpret_cast<const Header*>(request.data().data());
    // One deadline for the whole exchange, so that a run of stray packets cannot extend the wait.
    const uint64_t until = MonotonicNanos() + uint64_t(kReplyTimeoutMs) * 1000000u;
    for (;;) {
        const uint64_t now = MonotonicNanos();
        if (now >= until) return kIOReturnNotResponding;
        int got = -1;
        // The remaining time is rounded up to whole milliseconds: 400000 ns left gives 1399999 /
        // 1000000 = 1, not 0, so the last fraction is still a real wait.
        long n = ReceivePacket(fd, reply, &got, int((until - now + 999999) / 1000000));
        if (n == 0) return kIOReturnNotOpen;
        if (n < 0) return errno == ETIMEDOUT ? kIOReturnNotResponding : kIOReturnIPCError;
        Reader r(reply->data(), reply->size());
        // Type and sequence number must both match. After a timeout the socket stays in use, and
        // the late answer to request 5 must not be taken for that to request 6.
        if (r.ok() && r.header().type == sent.type && r.header().seq == sent.seq) {
            // A descriptor that came with the reply now belongs to the caller; if the caller gave
            // no place for it, it is closed here rather than leaked.
            if (fdReceived)
                *fdReceived = got;
            else if (got >= 0)
                close(got);
            return kIOReturnSuccess;
        }
        if (got >= 0) close(got);  // a stray packet, or an answer that came too late
    }
}

IOReturn Transact(int fd, const Writer& request, std::vector<uint8_t>* reply, int* fdReceived) {
    return TransactPassing(fd, request, -1, reply, fdReceived);
}

namespace {

bool ToString(const void* value, std::string* s) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return false;
    CFStringRef str = static_cast<CFStringRef>(value);
    // The extra byte is for the terminating null. If the maximum size cannot be expressed,
    // CoreFoundation returns -1, which makes this 0, and the next line still allocates one byte.
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(size_t(size > 0 ? size : 1));
    if (!CFStringGetCString(str, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8)) return false;
    s->assign(buffer.data());
    return true;
}

struct SerializeContext {
    Dictionary* out;
    bool ok;
};

// CFDictionaryApplyFunction cannot be stopped early, so a bad pair only clears ok, and later pairs
// are still added. The dictionary is meaningful only if ok is still true at the end.
void AddPair(const void* key, const void* value, void* context) {
    auto* c = static_cast<SerializeContext*>(context);
    std::string k, v;
    if (!ToString(key, &k) || !ToString(value, &v)) {
        c->ok = false;
        return;
    }
    (*c->out)[k] = v;
}

}  // namespace

// A dictionary as strings; false when a key or value is not a string, which
// no service property can equal.
bool SerializeMatching(CFDictionaryRef matching, Dictionary* out) {
    SerializeContext context{out, true};
    CFDictionaryApplyFunction(matching, AddPair, &context);
    // A dictionary without the provider class counts as unmatchable too. Callers then hand out an
    // empty iterator instead of an error.
    return context.ok && out->count(kProviderClassKey);
}

// The entry ids of a matching or subscribe reply.
bool ReadEntries(const std::vector<uint8_t>& reply, std::deque<uint32_t>* entries) {
    Reader r(reply.data(), reply.size());
    uint32_t n = 0;
    // The count is checked against kMaxServices before the loop, so a wrong count cannot make it
    // grow the queue without limit.
    if (!r.u32(&n) || n > kMaxServices) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = 0;
        if (!r.u32(&id)) return false;
        // Ids are appended as they are read, so a reply that ends early returns false with the ids
        // before the break already in *entries.
        entries->push_back(id);
    }
    return true;
}

// A connection to olmar-sim, or why there is none: not there, or not
// letting us in.
IOReturn Connect(int* fd) {
    *fd = ConnectToRegistry();
    // Depends on the errno left by ConnectToRegistry, so nothing that could change errno may come
    // between the two lines.
    return *fd >= 0 ? kIOReturnSuccess : errno == ETIMEDOUT ? kIOReturnNotResponding : kIOReturnNotOpen;
}

// One request on a short-lived socket of its own.
IOReturn OneOff(const Writer& request, std::vector<uint8_t>* reply) {
    // A new socket has no earlier requests, which is why callers can number theirs 1 every time.
    // The socket is closed whether or not the reply arrived.
    int fd = -1;
    if (IOReturn kr = Connect(&fd); kr != kIOReturnSuccess) return kr;
    IOReturn kr = Transact(fd, request, reply, nullptr);
    close(fd);
    return kr;
}

}  // namespace olmar::iokit

namespace {

// Only a task equal to this value is accepted by IOServiceOpen and IOConnectMapMemory; callers get
// it from mach_task_self.
constexpr mach_port_t kOwnTask = 0x103;

// Reads the header unchecked, so it may be used only after Transact succeeded, which has already
// validated the packet. That success means an answer came; this is whether olmar-sim granted the
// request.
IOReturn ResultOf(const std::vector<uint8_t>& reply) { return reinterpret_cast<const Header*>(reply.data())->result; }

// A request on a connection (conn.io held). One whose peer went or spoke out
// of turn leaves the connection dead; one only not answered in time does not.
IOReturn Request(Object& conn, const Writer& w, std::vector<uint8_t>* reply, int* fdReceived) {
    const IOReturn kr = Transact(conn.fd, w, reply, fdReceived);
    if (kr != kIOReturnSuccess && kr != kIOReturnNotResponding) conn.dead = true;
    return kr;
}

// One request on the open connection a handle names: its io lock held while
// this lives (one request in flight), the request begun with the next
// sequence number. result() says when there is none: no such connection
// (kIOReturnBadArgument), or one that has gone (kIOReturnNotOpen).
class ConnectionRequest {
public:
    ConnectionRequest(io_connect_t connect, uint32_t type) : mConn(FindObject(connect, Object::kConnection)) {
        if (!mConn) return;
        // dead is looked at only once the lock is held: IOServiceClose sets it under the same
        // lock, so a thread that waited here behind a close finds no writer and reports
        // kIOReturnNotOpen.
        mIo = std::unique_lock<std::mutex>(mConn->io);
        if (!mConn->dead) mWriter.emplace(type, ++mConn->seq);
    }
    IOReturn result() const { return !mConn ? kIOReturnBadArgument : !mWriter ? kIOReturnNotOpen : kIOReturnSuccess; }
    // This and w() may be used only after result() gave kIOReturnSuccess; otherwise there is no
    // object or no writer to refer to.
    Object& conn() { return *mConn; }
    Writer& w() { return *mWriter; }
    // Request's outcome: the answer is in *reply, its own result in its header.
    IOReturn Send(std::vector<uint8_t>* reply, int* fdReceived) { return Request(*mConn, *mWriter, reply, fdReceived); }

private:
    // Declared before mIo on purpose. Members are destroyed in reverse order, so the lock is
    // released before the last reference to the object that contains the mutex can go.
    ObjectPtr mConn;
    std::unique_lock<std::mutex> mIo;
    std::optional<Writer> mWriter;
};

// The pages olmar-sim asks a mapping at p of `size` bytes to watch (the rest
// of its map reply r), so that it can sleep while nothing is written: a
// watch of our own, its faults handled by a thread of ours, and the doorbell
// olmar-sim hands over. Without one olmar-sim polls instead. conn.io held.
void WatchMapping(Object& conn, uint8_t* p, uint64_t size, Reader& r) {
    uint64_t offset = 0, length = 0;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    // The mapping covers whole pages: with 4096-byte pages a size of 5000 gives 8192.
    const uint64_t mapped = (size + page - 1) / page * page;
    // offset is tested against mapped before the subtraction, which therefore cannot wrap, and no
    // sum of offset and length can overflow. With mapped 8192, offset 4096 and length 8192, 8192 >
    // 4096 and the range is refused. A reply without a range, or with length 0, also means no
    // watch.
    if (!r.u64(&offset) || !r.u64(&length) || !length || offset % page || length % page || offset >= mapped ||
        length > mapped - offset)
        return;
    std::string why;
    const int uffd = RegisterWriteWatch(p + offset, size_t(length), &why);
    if (uffd < 0) return;
    // Built directly on conn because the caller's ConnectionRequest already holds io; a second one
    // would wait for itself.
    Writer w(kMsgWatchMemory, ++conn.seq);
    std::vector<uint8_t> reply;
    int doorbell = -1;
    // A refused request may still have brought a doorbell, so both descriptors are closed. The
    // mapping itself stays usable.
    if (Request(conn, w, &reply, &doorbell) != kIOReturnSuccess || ResultOf(reply) != kIOReturnSuccess ||
        doorbell < 0) {
        if (doorbell >= 0) close(doorbell);
        close(uffd);
        return;
    }
    if (auto watch = RingWatch::Start(uffd, doorbell, reinterpret_cast<uintptr_t>(p) + offset, length))
        conn.watches.push_back(std::move(watch));
}

// A method call on a connection: request out, reply in, outputs copied.
struct CallOutputs {
    // The number of scalars the caller has room for. A null pointer among them is allowed, and its
    // value is read and dropped.
    uint32_t scalarCount = 0;
    io_user_scalar_t* scalars[kMaxScalars] = {};
    void* structure = nullptr;
    // Capacity on entry, bytes received on return; null stands for a capacity of 0.
    IOByteCount* structureSize = nullptr;
};

// Checks sizes and pointers before it looks for the connection, so a bad argument uses up no
// sequence number. scalarsIn must hold scalarInCount values; the callers cap that count at
// kMaxScalars.
IOReturn CallMethod(io_connect_t connect, uint32_t selector, CallForm form, uint32_t scalarInCount,
                    const uint64_t* scalarsIn, const void* structIn, uint32_t structInSize, const CallOutputs& out) {
    uint32_t capacity = out.structureSize ? *out.structureSize : 0;
    if (structInSize > kMaxStructure || capacity > kMaxStructure) return kIOReturnBadArgument;
    if (structInSize && !structIn) return kIOReturnBadArgument;
    if (capacity && !out.structure) return kIOReturnBadArgument;

    // Holds the connection's io lock until this function returns, so other calls and
    // IOServiceClose on the same connection wait for the reply or the timeout.
    ConnectionRequest request(connect, kMsgCall);
    if (request.result() != kIOReturnSuccess) return request.result();
    Writer& w = request.w();
    w.u32(selector);
    w.u32(form);
    w.u32(scalarInCount);
    for (uint32_t i = 0; i < scalarInCount; ++i) w.u64(scalarsIn[i]);
    w.u32(out.scalarCount);
    w.u32(structInSize);
    w.bytes(structIn, structInSize);
    w.u32(capacity);
    std::vector<uint8_t> reply;
    IOReturn kr = request.Send(&reply, nullptr);
    if (kr != kIOReturnSuccess) return kr;
    Reader r(reply.data(), reply.size());
    IOReturn result = r.header().result;
    uint32_t flags = 0, scalarOutCount = 0;
    // Bounds the index into out.scalars below. Fewer values than requested are accepted, and the
    // remaining outputs stay untouched.
    if (!r.u32(&flags) || !r.u32(&scalarOutCount) || scalarOutCount > out.scalarCount) return kIOReturnIPCError;
    for (uint32_t i = 0; i < scalarOutCount; ++i) {
        uint64_t v = 0;
        if (!r.u64(&v)) return kIOReturnIPCError;
        if (out.scalars[i]) *out.scalars[i] = io_user_scalar_t(v);
    }
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (!r.bytes(&bytes, &size, capacity)) return kIOReturnIPCError;
    // Skipped for an empty result, when out.structure may be null.
    if (size) memcpy(out.structure, bytes, size);
    if (out.structureSize) *out.structureSize = size;
    // The first two input scalars are taken as callback address and reference. DeliverCompletion
    // calls an address only if it finds this pair on the connection, so nothing is recorded for a
    // failed or unflagged call.
    if (result == kIOReturnSuccess && (flags & kCallRegisteredAsync) && scalarInCount >= 2) {
        // What is recorded is what this process sent, never what came back.
        std::lock_guard<std::mutex> lock(TableLock());
        request.conn().asyncRegistrations = {{scalarsIn[0], scalarsIn[1]}};
    }
    return result;
}

}  // namespace

extern "C" {

const mach_port_t kIOMasterPortDefault = 0;

mach_port_t mach_task_self(void) { return kOwnTask; }

kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort) {
    if (!masterPort) return KERN_INVALID_ARGUMENT;
    *masterPort = kIOMasterPortDefault;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRetain(io_object_t object) {
    ObjectPtr o = FindAnyObject(object);
    if (!o) return KERN_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(TableLock());
    ++o->refs;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object) {
    ObjectPtr o = FindAnyObject(object);
    if (!o) return KERN_INVALID_ARGUMENT;
    // A connection is closed at once, without consulting refs.
    if (o->kind == Object::kConnection) return IOServiceClose(object);
    bool last;
    io_iterator_t tracker;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        // The count and the tracker are read under one lock, but removal waits until it is
        // released, since RemoveObject takes it again. Retained once, refs goes from 1 to 2, and
        // the second release removes the object.
        last = --o->refs <= 0;
        tracker = o->tracker;
    }
    if (last) {
        RemoveObject(object);
        // The hidden subscription of a terminate notification has no handle the client knows, so
        // it has to go along with its owner.
        if (tracker) RemoveObject(tracker);
    }
    return KERN_SUCCESS;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    ObjectPtr it = FindObject(iterator, Object::kIterator);
    if (!it) return 0;
    uint32_t entry;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        if (it->entries.empty()) {
            // Draining a notification is what arms it: until this point is reached Queue only
            // stores services and makes no callback. Plain iterators have notification false and
            // stay unarmed.
            it->armed = it->notification;
            return 0;
        }
        entry = it->entries.front();
        it->entries.pop_front();
    }
    // Each step makes a new service object with its own handle, which the caller must release,
    // even if the same entry was returned before.
    auto service = std::make_shared<Object>(Object::kService);
    service->entryId = entry;
    return AddObject(service);
}

CFMutableDictionaryRef IOServiceMatching(const char* className) {
    if (!className) return nullptr;
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, className, kCFStringEncodingUTF8);
    if (!name) return nullptr;
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, kProviderClassKey, kCFStringEncodingUTF8);
    CFDictionaryAddValue(dict, key, name);
    // The dictionary's callbacks retained key and name, so the references from their creation are
    // given up here.
    CFRelease(key);
    CFRelease(name);
    return dict;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing) {
    if (!matching) return kIOReturnBadArgument;
    Dictionary dict;
    bool matchable = SerializeMatching(matching, &dict);
    // Consumes the caller's reference, even when existing is null, so the dictionary must not be
    // used after this call. It comes after SerializeMatching, which still reads it.
    CFRelease(matching);
    if (!existing) return kIOReturnBadArgument;
    auto it = std::make_shared<Object>(Object::kIterator);
    if (matchable) {
        Writer w(kMsgMatch, 1);
        w.dict(dict);
        std::vector<uint8_t> reply;
        // No registry: nothing matches. One that does not answer in time:
        // the caller hears so, rather than that there is nothing.
        const IOReturn kr = OneOff(w, &reply);
        if (kr == kIOReturnNotResponding) {
            *existing = IO_OBJECT_NULL;
            return kr;
        }
        if (kr == kIOReturnSuccess && ResultOf(reply) == kIOReturnSuccess) ReadEntries(reply, &it->entries);
    }
    *existing = AddObject(it);
    return KERN_SUCCESS;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t* connect) {
    ObjectPtr s = FindObject(service, Object::kService);
    if (!s || !connect || owningTask != kOwnTask) return kIOReturnBadArgument;
    int fd = -1;
    if (IOReturn kr = Connect(&fd); kr != kIOReturnSuccess) return kr;
    Writer w(kMsgOpen, 1);
    w.u32(s->entryId);
    w.u32(type);
    std::vector<uint8_t> reply;
    IOReturn kr = Transact(fd, w, &reply, nullptr);
    // First whether an answer came, then what it said. Any failure up to the check below closes
    // the socket, as no object owns it yet.
    if (kr == kIOReturnSuccess) kr = ResultOf(reply);
    uint32_t serverId = 0;
    if (kr == kIOReturnSuccess) {
        Reader r(reply.data(), reply.size());
        if (!r.u32(&serverId)) kr = kIOReturnIPCError;
    }
    if (kr != kIOReturnSuccess) {
        close(fd);
        return kr;
    }
    auto c = std::make_shared<Object>(Object::kConnection);
    c->fd = fd;
    c->serverId = serverId;
    // The open request was number 1 on this socket, so the first ConnectionRequest sends 2.
    c->seq = 1;
    *connect = AddObject(c);
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
    ObjectPtr c = FindObject(connect, Object::kConnection);
    if (!c) return kIOReturnBadArgument;
    // Out of the table first, so no new call finds it; then the io lock waits for a request in
    // flight. A second close of the handle gets kIOReturnBadArgument.
    RemoveObject(connect);
    std::lock_guard<std::mutex> io(c->io);
    c->watches.clear();  // their protection lifted before olmar-sim hears we went
    // After the watches: their threads no longer touch the pages.
    for (const auto& [address, size] : c->mappings) munmap(address, size);
    c->mappings.clear();
    close(c->fd);
    c->fd = -1;
    c->dead = true;
    return kIOReturnSuccess;
}

kern_return_t IOConnectMethodScalarIScalarO(io_connect_t connect, uint32_t selector, IOItemCount scalarInputCount,
                                            IOItemCount scalarOutputCount, ...) {
    if (scalarInputCount > kMaxScalars || scalarOutputCount > kMaxScalars) return kIOReturnBadArgument;
    uint64_t in[kMaxScalars] = {};
    CallOutputs out;
    va_list args;
    va_start(args, scalarOutputCount);
    // Arguments are read with the exact type io_user_scalar_t, so callers must pass that width.
    // Inputs come first, then the output pointers, and the counts were checked above against the
    // array sizes.
    for (uint32_t i = 0; i < scalarInputCount; ++i) in[i] = va_arg(args, io_user_scalar_t);
    for (uint32_t i = 0; i < scalarOutputCount; ++i) out.scalars[i] = va_arg(args, io_user_scalar_t*);
    va_end(args);
    out.scalarCount = scalarOutputCount;
    return CallMethod(connect, selector, kFormScalarIScalarO, scalarInputCount, in, nullptr, 0, out);
}

kern_return_t IOConnectMethodScalarIStructureO(io_connect_t connect, uint32_t selector, IOItemCount scalarInputCount,
                                               IOByteCount* structureSize, ...) {
    if (scalarInputCount > kMaxScalars) return kIOReturnBadArgument;
    uint64_t in[kMaxScalars] = {};
    CallOutputs out;
    va_list args;
    va_start(args, structureSize);
    for (uint32_t i = 0; i < scalarInputCount; ++i) in[i] = va_arg(args, io_user_scalar_t);
    // The one output pointer follows the last scalar, so a wrong scalarInputCount would make this
    // read the wrong argument.
    out.structure = va_arg(args, void*);
    va_end(args);
    out.structureSize = structureSize;
    return CallMethod(connect, selector, kFormScalarIStructureO, scalarInputCount, in, nullptr, 0, out);
}

kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, uint32_t selector,
                                                  IOItemCount structureInputSize, IOByteCount* structureOutputSize,
                                                  void* inputStructure, void* outputStructure) {
    CallOutputs out;
    out.structure = outputStructure;
    out.structureSize = structureOutputSize;
    return CallMethod(connect, selector, kFormStructureIStructureO, 0, nullptr, inputStructure, structureInputSize,
                      out);
}

kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t intoTask,
                                 vm_address_t* atAddress, vm_size_t* ofSize, IOOptionBits options) {
    if (!atAddress || !ofSize || intoTask != kOwnTask) return kIOReturnBadArgument;
    ConnectionRequest request(connect, kMsgMapMemory);
    if (request.result() != kIOReturnSuccess) return request.result();
    request.w().u32(memoryType);
    request.w().u32(options);
    std::vector<uint8_t> reply;
    int fd = -1;
    IOReturn kr = request.Send(&reply, &fd);
    if (kr != kIOReturnSuccess) return kr;
    kr = ResultOf(reply);
    Reader r(reply.data(), reply.size());
    uint64_t size = 0;
    struct stat st {};
    if (kr == kIOReturnSuccess && (!r.u64(&size) || fd < 0 || fstat(fd, &st) != 0 || size == 0)) kr = kIOReturnIPCError;
    // Never map past the end of what the descriptor holds.
    if (kr == kIOReturnSuccess && size > uint64_t(st.st_size)) size = uint64_t(st.st_size);
    void* p = MAP_FAILED;
    if (kr == kIOReturnSuccess && size > 0) {
        p = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) kr = kIOReturnNoMemory;
    }
    // The mapping keeps the memory alive without the descriptor, which is closed on success and
    // failure alike.
    if (fd >= 0) close(fd);
    if (kr != kIOReturnSuccess) return kr;
    // Recorded under the io lock so that IOServiceClose unmaps it; the address handed to the
    // caller is invalid from then on.
    request.conn().mappings.emplace_back(p, size_t(size));
    // r stands just after the size, where the range to watch begins. No outcome of the watch is
    // reported, since the mapping works without it.
    WatchMapping(request.conn(), static_cast<uint8_t*>(p), size, r);
    *atAddress = reinterpret_cast<vm_address_t>(p);
    *ofSize = vm_size_t(size);
    return kIOReturnSuccess;
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port, uintptr_t reference) {
    ConnectionRequest request(connect, kMsgSetNotificationPort);
    if (request.result() != kIOReturnSuccess) return request.result();
    request.w().u32(type);
    request.w().u32(port);
    request.w().u64(reference);
    std::vector<uint8_t> reply;
    IOReturn kr = request.Send(&reply, nullptr);
    if (kr != kIOReturnSuccess) return kr;
    kr = ResultOf(reply);
    if (kr == kIOReturnSuccess) {
        // Taken inside io, an order to keep: taking io while holding TableLock() could deadlock
        // against this. DeliverCompletion compares boundPort with its port's name under the table
        // lock, so completions get through only after this is set.
        std::lock_guard<std::mutex> lock(TableLock());
        request.conn().boundPort = port;
    }
    return kr;
}

}  // extern "C"
