// Notification ports: a socket to olmar-sim on which it posts matching
// events and asynchronous completions, read by a run-loop source.
//
// On the platform the registry is always there; here olmar-sim may start
// after the client, stop and start again. So a port follows it: without a
// registry it waits for iokit.sock to appear in the runtime folder (inotify,
// no polling), then connects and registers every matching notification of
// the port again. Units present then are delivered as published: they are new
// to this client, as hot-plugged ones are. When olmar-sim goes away, the
// units it served are delivered as terminated, as the platform terminates the
// services of a kernel extension that unloads, and the port waits again.
// Completions belong to a user-client connection, which dies with its
// olmar-sim and is not renewed here.
#include <IOKit/IOKitLib.h>

#include "IOKitObjects.h"
#include "IOKitWire.h"
#include "OlmarRuntime.h"

#include <cstring>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace olmar::iokit;

namespace olmar::iokit {
IOReturn Transact(int fd, const Writer& request, std::vector<uint8_t>* reply, int* fdReceived);
IOReturn OneOff(const Writer& request, std::vector<uint8_t>* reply);
bool SerializeMatching(CFDictionaryRef matching, Dictionary* out);
bool ReadEntries(const std::vector<uint8_t>& reply, std::deque<uint32_t>* entries);
}  // namespace olmar::iokit

namespace {

// Local names for ports while no olmar-sim runs; the server's own names
// count up from 1, these down from the top. Guarded by TableLock().
mach_port_t gNextLocalName = 0xFFFFFF00;

// A callback owed to an armed notification, made once no lock is held (the
// callback may well register or release notifications itself).
struct Call {
    IOServiceMatchingCallback callback;
    void* refcon;
    io_iterator_t iterator;
};

void MakeCalls(const std::vector<Call>& calls) {
    for (const Call& c : calls) c.callback(c.refcon, c.iterator);
}

// Queues services on a notification; TableLock() held. As on the platform:
// one call, then none until the callback has drained the iterator again.
void Queue(Object& it, io_iterator_t handle, const std::deque<uint32_t>& entries, bool front,
           std::vector<Call>* calls) {
    if (entries.empty()) return;
    it.entries.insert(front ? it.entries.begin() : it.entries.end(), entries.begin(), entries.end());
    if (it.armed && it.callback) {
        it.armed = false;
        calls->push_back({it.callback, it.refcon, handle});
    }
}

void DeliverServiceEvent(IONotificationPortRef port, uint32_t subscription, uint32_t kind, uint32_t entryId) {
    ObjectPtr it = FindObject(subscription, Object::kIterator);
    if (!it) return;
    ObjectPtr owner = it->trackerOf ? FindObject(it->trackerOf, Object::kIterator) : nullptr;
    std::vector<Call> calls;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        if (it->port != port) return;
        if (it->trackerOf) {
            if (owner && owner->port == port && owner->tracker == subscription) owner->present.insert(entryId);
            return;
        }
        if (!it->notification) return;
        if (kind == kSubscribeTerminate) it->present.erase(entryId);
        Queue(*it, subscription, {entryId}, false, &calls);
    }
    MakeCalls(calls);
}

void DeliverCompletion(IONotificationPortRef port, uint32_t connectionId, uint64_t callback, uint64_t refcon,
                       IOReturn result) {
    mach_port_t name;
    {
        std::lock_guard<std::mutex> lock(port->state);
        name = port->name;
    }
    // One look at the table, under its lock, with nothing copied.
    const auto isRegistered = [&](const Object& conn) {
        return conn.serverId == connectionId && conn.boundPort == name &&
               conn.asyncRegistrations.count({callback, refcon}) != 0;
    };
    const bool registered = AnyObject(
        Object::kConnection,
        [](const Object& conn, const void* test) { return (*static_cast<const decltype(isRegistered)*>(test))(conn); },
        &isRegistered);
    // Any other address is not something this process asked to be called at.
    if (!registered || callback == 0) return;
    reinterpret_cast<IOAsyncCallback0>(uintptr_t(callback))(reinterpret_cast<void*>(uintptr_t(refcon)), result);
}

// Asks olmar-sim for one subscription of the port; the services that match
// now, or false. port->state held.
bool SendSubscribe(IONotificationPortRef port, io_iterator_t id, uint32_t kind, const Dictionary& matching,
                   std::deque<uint32_t>* entries) {
    Writer w(kMsgSubscribe, 1);
    w.u32(port->name);
    w.u32(id);
    w.u32(kind);
    w.dict(matching);
    std::vector<uint8_t> reply;
    if (OneOff(w, &reply) != kIOReturnSuccess || reinterpret_cast<const Header*>(reply.data())->result != 0)
        return false;
    return ReadEntries(reply, entries);
}

// Registers one notification on the port's current connection. A terminate
// notification also gets a hidden publish subscription with the same
// dictionary, which keeps its set of present services. port->state held.
void Subscribe(IONotificationPortRef port, io_iterator_t handle, const ObjectPtr& it, std::vector<Call>* calls) {
    uint32_t kind;
    Dictionary matching;
    io_iterator_t tracker;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        if (it->subscribedGeneration == port->generation || it->port != port) return;
        it->subscribedGeneration = port->generation;
        kind = it->subscriptionKind;
        matching = it->matching;
        tracker = it->tracker;
    }
    std::deque<uint32_t> entries;
    // Without an answer the notification simply stays silent.
    if (!SendSubscribe(port, handle, kind, matching, &entries)) return;
    if (kind == kSubscribeTerminate) {
        if (!tracker) {
            auto hidden = std::make_shared<Object>(Object::kIterator);
            hidden->port = port;
            hidden->trackerOf = handle;
            tracker = AddObject(hidden);
            std::lock_guard<std::mutex> lock(TableLock());
            it->tracker = tracker;
        }
        std::deque<uint32_t> present;
        if (!SendSubscribe(port, tracker, kSubscribePublish, matching, &present)) return;
        std::lock_guard<std::mutex> lock(TableLock());
        it->present.insert(present.begin(), present.end());
        return;
    }
    std::lock_guard<std::mutex> lock(TableLock());
    // Events may already have come in on the port; existing ones go first.
    Queue(*it, handle, entries, true, calls);
}

// Every notification of the port not yet registered on this connection.
void SubscribeAll(IONotificationPortRef port, std::vector<Call>* calls) {
    for (auto& [handle, it] : AllObjects(Object::kIterator)) {
        bool wanted;
        {
            std::lock_guard<std::mutex> lock(TableLock());
            wanted = it->port == port && it->notification && it->matchable;
        }
        if (wanted) Subscribe(port, handle, it, calls);
    }
}

void StopWatching(IONotificationPortRef port) {
    if (port->watch < 0) return;
    epoll_ctl(port->fd, EPOLL_CTL_DEL, port->watch, nullptr);
    close(port->watch);
    port->watch = -1;
}

// Watches the runtime folder for iokit.sock: its creation, a rename into
// place, and the change of mode olmar-sim makes once it listens (a connect
// between bind and listen is refused). port->state held.
void StartWatching(IONotificationPortRef port) {
    if (port->watch >= 0) return;
    std::string dir = olmar::RuntimeDir();
    if (dir.empty()) return;  // no usable folder: a port on which nothing arrives
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0 ||
        epoll_ctl(port->fd, EPOLL_CTL_ADD, watch, &ev) != 0) {
        close(watch);
        return;
    }
    port->watch = watch;
}

// Connects the port to olmar-sim if one serves. port->state held.
bool TryConnect(IONotificationPortRef port) {
    int fd = ConnectToRegistry();
    if (fd < 0) return false;
    Writer w(kMsgPortCreate, 1);
    std::vector<uint8_t> reply;
    uint32_t name = 0;
    if (Transact(fd, w, &reply, nullptr) == kIOReturnSuccess) {
        Reader r(reply.data(), reply.size());
        if (r.header().result != kIOReturnSuccess || !r.u32(&name)) name = 0;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (name == 0 || epoll_ctl(port->fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return false;
    }
    StopWatching(port);
    port->socket = fd;
    port->name = name;
    // Never 0, which every subscription starts from.
    if (++port->generation == 0) port->generation = 1;
    return true;
}

// Connects if it can, else watches; on connecting registers everything
// again. port->state held.
void Follow(IONotificationPortRef port, std::vector<Call>* calls) {
    // The watch goes first, so that a socket made just after a failed
    // connect still wakes the port.
    StartWatching(port);
    if (TryConnect(port)) SubscribeAll(port, calls);
}

// olmar-sim has gone: every service that terminate notifications knew as
// present is terminated. port->state held.
void HangUp(IONotificationPortRef port, std::vector<Call>* calls) {
    epoll_ctl(port->fd, EPOLL_CTL_DEL, port->socket, nullptr);
    close(port->socket);
    port->socket = -1;
    for (auto& [handle, it] : AllObjects(Object::kIterator)) {
        std::lock_guard<std::mutex> lock(TableLock());
        if (it->port != port || !it->notification || it->subscriptionKind != kSubscribeTerminate) continue;
        std::deque<uint32_t> gone(it->present.begin(), it->present.end());
        it->present.clear();
        Queue(*it, handle, gone, false, calls);
    }
}

// One packet a call: the source is level-triggered, so the next one comes
// with the next turn of the run loop, and a turn that found one packet
// makes no second call only to learn that there is no other.
void ReadEvents(IONotificationPortRef port) {
    thread_local uint8_t packet[kMaxMessage + 1];
    {
        // Only this thread changes the socket, so it is read without the lock.
        long n = ReceivePacketInto(port->socket, packet, sizeof packet, nullptr);
        if (n < 0) return;
        if (n == 0) {
            std::vector<Call> calls;
            {
                std::lock_guard<std::mutex> lock(port->state);
                HangUp(port, &calls);
                Follow(port, &calls);
            }
            MakeCalls(calls);
            return;
        }
        Reader r(packet, size_t(n));
        if (!r.ok()) return;
        if (r.header().type == kMsgServiceEvent) {
            uint32_t subscription = 0, kind = 0, entry = 0;
            if (r.u32(&subscription) && r.u32(&kind) && r.u32(&entry) && r.atEnd())
                DeliverServiceEvent(port, subscription, kind, entry);
        } else if (r.header().type == kMsgAsyncCompletion) {
            uint32_t connection = 0;
            uint64_t callback = 0, refcon = 0, reference = 0;
            int32_t result = 0;
            if (r.u32(&connection) && r.u64(&callback) && r.u64(&refcon) && r.u64(&reference) && r.i32(&result) &&
                r.atEnd())
                DeliverCompletion(port, connection, callback, refcon, result);
        }
    }
}

void ReadWatch(IONotificationPortRef port) {
    alignas(inotify_event) char buffer[4096];
    bool wake = false, lost = false;
    for (;;) {
        ssize_t n = read(port->watch, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t pos = 0; pos < n;) {
            auto* ev = reinterpret_cast<const inotify_event*>(buffer + pos);
            if (ev->mask & IN_IGNORED) lost = true;
            if ((ev->mask & IN_Q_OVERFLOW) || (ev->len && strcmp(ev->name, kSocketName) == 0)) wake = true;
            pos += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    if (lost) {
        // The folder itself was removed: connecting would make it again
        // behind whoever removed it, so the port goes quiet instead.
        std::lock_guard<std::mutex> lock(port->state);
        StopWatching(port);
        return;
    }
    if (!wake) return;
    std::vector<Call> calls;
    {
        std::lock_guard<std::mutex> lock(port->state);
        if (TryConnect(port)) SubscribeAll(port, &calls);
    }
    MakeCalls(calls);
}

void PortReadable(int, void* info) {
    auto* port = static_cast<IONotificationPortRef>(info);
    if (port->socket >= 0)
        ReadEvents(port);
    else if (port->watch >= 0)
        ReadWatch(port);
}

}  // namespace

extern "C" {

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    auto* port = new IONotificationPort;
    port->fd = fd;
    {
        std::lock_guard<std::mutex> lock(port->state);
        std::vector<Call> none;  // a new port has no notifications yet
        Follow(port, &none);
        if (port->socket < 0) {
            std::lock_guard<std::mutex> table(TableLock());
            port->name = gNextLocalName--;
        }
    }
    port->source = CFRunLoopSourceCreateWithDescriptor(kCFAllocatorDefault, fd, PortReadable, port);
    return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
    if (!notify) return;
    if (notify->source) {
        CFRunLoopSourceInvalidate(notify->source);
        CFRelease(notify->source);
    }
    for (auto& [handle, it] : AllObjects(Object::kIterator)) {
        bool hidden = false;
        {
            std::lock_guard<std::mutex> lock(TableLock());
            if (it->port == notify) {
                it->port = nullptr;
                it->callback = nullptr;
                hidden = it->trackerOf != 0;
            }
        }
        if (hidden) RemoveObject(handle);
    }
    StopWatching(notify);
    if (notify->socket >= 0) close(notify->socket);
    close(notify->fd);
    delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    return notify ? notify->source : nullptr;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify) {
    if (!notify) return 0;
    std::lock_guard<std::mutex> lock(notify->state);
    return notify->name;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification) {
    if (!matching) return kIOReturnBadArgument;
    Dictionary dict;
    bool matchable = SerializeMatching(matching, &dict);
    CFRelease(matching);
    if (!notifyPort || !notificationType || !notification) return kIOReturnBadArgument;
    std::string type = notificationType;
    uint32_t kind;
    if (type == kIOPublishNotification)
        kind = kSubscribePublish;
    else if (type == kIOFirstPublishNotification)
        kind = kSubscribeFirstPublish;
    else if (type == kIOTerminatedNotification)
        kind = kSubscribeTerminate;
    else
        return kIOReturnBadArgument;

    auto it = std::make_shared<Object>(Object::kIterator);
    it->notification = true;
    it->port = notifyPort;
    it->callback = callback;
    it->refcon = refCon;
    it->subscriptionKind = kind;
    it->matching = std::move(dict);
    it->matchable = matchable;
    io_iterator_t handle = AddObject(it);
    if (matchable) {
        std::lock_guard<std::mutex> lock(notifyPort->state);
        // Not armed before its first drain, so nothing is called here. With
        // no registry now, it is registered once one appears.
        std::vector<Call> none;
        if (notifyPort->socket >= 0) Subscribe(notifyPort, handle, it, &none);
    }
    *notification = handle;
    return KERN_SUCCESS;
}

}  // extern "C"
