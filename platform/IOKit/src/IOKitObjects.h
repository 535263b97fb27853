// The client side's own table of IOKit objects. Handles are names in this
// process only: a service names a registry entry of olmar-sim, an iterator
// holds entry ids, a connection owns its socket to olmar-sim.
#pragma once

#include <IOKit/IOKitLib.h>

#include "IOKitWire.h"
#include "RingWatch.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

// A port follows the registry's presence: while olmar-sim serves, the epoll
// descriptor holds the port's socket; while none does, an inotify watch on
// the runtime folder that wakes when iokit.sock appears. The run-loop source
// watches the epoll descriptor, so it stays one source throughout.
struct IONotificationPort {
    int fd = -1;  // epoll descriptor, the one the run-loop source watches
    int socket = -1;  // to olmar-sim while connected, else -1
    int watch = -1;  // inotify descriptor while not connected, else -1
    mach_port_t name = 0;  // olmar-sim's name for the port, or a local one while there is none
    uint32_t generation = 0;  // counts connections, so no subscription is sent twice on one
    std::mutex state;  // socket, watch, name and generation
    CFRunLoopSourceRef source = nullptr;
};

namespace olmar::iokit {

struct Object {
    enum Kind { kService, kIterator, kConnection };
    const Kind kind;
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
    // What the notification was registered with, to register it again with
    // the next olmar-sim.
    uint32_t subscriptionKind = 0;
    Dictionary matching;
    bool matchable = false;
    uint32_t subscribedGeneration = 0;  // the port connection it was last sent on; 0: none
    // Terminate notifications: the matching services known to be present,
    // kept up to date by a hidden publish subscription (tracker), so that
    // they can be delivered as terminated when olmar-sim goes away.
    io_iterator_t tracker = 0;
    io_iterator_t trackerOf = 0;  // on the hidden one: its terminate notification
    std::set<uint32_t> present;

    // kConnection
    int fd = -1;
    bool dead = false;
    uint32_t serverId = 0;
    uint32_t seq = 0;
    mach_port_t boundPort = 0;
    std::set<std::pair<uint64_t, uint64_t>> asyncRegistrations;  // callback, reference
    std::vector<std::unique_ptr<RingWatch>> watches;  // of the mappings made through it
    // The mappings made through it (address, bytes): they go with it, as a
    // user client's do, so that a driver started again maps afresh rather
    // than piling up a block a start.
    std::vector<std::pair<void*, size_t>> mappings;
    std::mutex io;  // one request in flight per connection; also guards watches and mappings
};

using ObjectPtr = std::shared_ptr<Object>;

std::mutex& TableLock();
io_object_t AddObject(ObjectPtr object);
// Null when the handle names nothing or an object of another kind.
ObjectPtr FindObject(io_object_t handle, Object::Kind kind);
// The object of any kind (service, iterator or connection) the handle names.
ObjectPtr FindAnyObject(io_object_t handle);
std::vector<std::pair<io_object_t, ObjectPtr>> AllObjects(Object::Kind kind);
// Whether test holds for an object of the kind; runs with TableLock() held.
bool AnyObject(Object::Kind kind, bool (*test)(const Object& object, const void* context), const void* context);
void RemoveObject(io_object_t handle);

}  // namespace olmar::iokit
