// The client side's own table of IOKit objects. Handles are names in this
// process only: a service names a registry entry of olmar-sim, an iterator
// holds entry ids, a connection owns its socket to olmar-sim.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

struct IONotificationPort {
    int fd = -1;                 // readable end; a quiet descriptor once olmar-sim has gone
    mach_port_t name = 0;        // olmar-sim's name for the port; 0 when there was no server
    CFRunLoopSourceRef source = nullptr;
};

namespace olmar::iokit {

struct Object {
    enum Kind { kService, kIterator, kConnection } kind;
    explicit Object(Kind k) : kind(k) {}
    int refs = 1;

    // kService
    uint32_t entryId = 0;

    // kIterator
    std::deque<uint32_t> entries;
    bool notification = false;
    bool armed = false;
    IONotificationPortRef port = nullptr;
    IOServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;

    // kConnection
    int fd = -1;
    bool dead = false;
    uint32_t serverId = 0;
    uint32_t seq = 0;
    mach_port_t boundPort = 0;
    std::set<std::pair<uint64_t, uint64_t>> asyncRegistrations;  // callback, reference
    std::mutex io;               // one request in flight per connection
};

using ObjectPtr = std::shared_ptr<Object>;

std::mutex& TableLock();
io_object_t AddObject(ObjectPtr object);
// Null when the handle names nothing or an object of another kind.
ObjectPtr FindObject(io_object_t handle, Object::Kind kind);
std::vector<std::pair<io_object_t, ObjectPtr>> AllObjects(Object::Kind kind);
void RemoveObject(io_object_t handle);

}  // namespace olmar::iokit
