// Notification ports: a socket to olmar-sim on which it posts matching
// events and asynchronous completions, read by a run-loop source.
#include <IOKit/IOKitLib.h>

#include "IOKitObjects.h"
#include "IOKitWire.h"

#include <sys/eventfd.h>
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

// Local names for ports made while no olmar-sim runs; the server's own
// names count up from 1, these down from the top.
mach_port_t gNextLocalName = 0xFFFFFF00;

void DeliverServiceEvent(IONotificationPortRef port, uint32_t subscription, uint32_t entryId) {
    ObjectPtr it = FindObject(subscription, Object::kIterator);
    IOServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        if (!it || !it->notification || it->port != port) return;
        it->entries.push_back(entryId);
        // As on the platform: one call, then none until the callback has
        // drained the iterator again.
        if (it->armed && it->callback) {
            it->armed = false;
            callback = it->callback;
            refcon = it->refcon;
        }
    }
    if (callback) callback(refcon, subscription);
}

void DeliverCompletion(IONotificationPortRef port, uint32_t connectionId, uint64_t callback, uint64_t refcon,
                       IOReturn result) {
    bool registered = false;
    for (auto& [handle, conn] : AllObjects(Object::kConnection)) {
        std::lock_guard<std::mutex> lock(TableLock());
        if (conn->serverId == connectionId && conn->boundPort == port->name &&
            conn->asyncRegistrations.count({callback, refcon}))
            registered = true;
    }
    // Any other address is not something this process asked to be called at.
    if (!registered || callback == 0) return;
    reinterpret_cast<IOAsyncCallback0>(uintptr_t(callback))(reinterpret_cast<void*>(uintptr_t(refcon)), result);
}

void PortReadable(int fd, void* info) {
    auto* port = static_cast<IONotificationPortRef>(info);
    std::vector<uint8_t> packet;
    for (int i = 0; i < 256; ++i) {
        long n = ReceivePacket(fd, &packet, nullptr, 0);
        if (n < 0) return;
        if (n == 0) {
            // olmar-sim has gone: keep the descriptor number (the run-loop
            // source watches it) but make it one that never wakes again.
            int quiet = eventfd(0, EFD_CLOEXEC);
            if (quiet >= 0) {
                dup2(quiet, fd);
                close(quiet);
            }
            return;
        }
        Reader r(packet.data(), packet.size());
        if (!r.ok()) continue;
        if (r.header().type == kMsgServiceEvent) {
            uint32_t subscription = 0, kind = 0, entry = 0;
            if (r.u32(&subscription) && r.u32(&kind) && r.u32(&entry) && r.atEnd())
                DeliverServiceEvent(port, subscription, entry);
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

}  // namespace

extern "C" {

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
    auto* port = new IONotificationPort;
    int fd = ConnectToRegistry();
    if (fd >= 0) {
        Writer w(kMsgPortCreate, 1);
        std::vector<uint8_t> reply;
        uint32_t name = 0;
        if (Transact(fd, w, &reply, nullptr) == kIOReturnSuccess) {
            Reader r(reply.data(), reply.size());
            if (r.header().result == kIOReturnSuccess && r.u32(&name) && name != 0) port->name = name;
        }
        if (port->name == 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        // No registry: a port on which nothing ever arrives.
        fd = eventfd(0, EFD_CLOEXEC);
        std::lock_guard<std::mutex> lock(TableLock());
        port->name = gNextLocalName--;
    }
    port->fd = fd;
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
        std::lock_guard<std::mutex> lock(TableLock());
        if (it->port == notify) {
            it->port = nullptr;
            it->callback = nullptr;
        }
    }
    if (notify->fd >= 0) close(notify->fd);
    delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    return notify ? notify->source : nullptr;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify) { return notify ? notify->name : 0; }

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
    io_iterator_t handle = AddObject(it);
    if (matchable) {
        Writer w(kMsgSubscribe, 1);
        w.u32(notifyPort->name);
        w.u32(handle);
        w.u32(kind);
        w.dict(dict);
        std::vector<uint8_t> reply;
        // Without a registry the notification simply never fires.
        if (OneOff(w, &reply) == kIOReturnSuccess && reinterpret_cast<const Header*>(reply.data())->result == 0) {
            std::deque<uint32_t> entries;
            ReadEntries(reply, &entries);
            std::lock_guard<std::mutex> lock(TableLock());
            // Events may already have come in on the port; existing ones go first.
            it->entries.insert(it->entries.begin(), entries.begin(), entries.end());
        }
    }
    *notification = handle;
    return KERN_SUCCESS;
}

}  // extern "C"
