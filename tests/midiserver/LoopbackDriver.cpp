// A test driver: one device "Olmar Loopback" with two entities; what is sent
// to an entity's destination comes back from its source, through the
// driver's run loop, while that source is enabled. It reports each call on
// standard error so that tests can follow it. OLMAR_LOOPBACK_NAME renames
// the device it publishes (to show a remembered device left offline), and
// OLMAR_LOOPBACK_PORT_NAME gives both its entities that one name. A
// lone F0 7D 01 F7 sent to port 1 takes port 2's endpoints offline, F0 7D 00
// F7 brings them back (the setup changing under a running server).
#include <CoreMIDI/MIDIDriver.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Also the number of entities a remembered device must have to be taken over.
constexpr int kPorts = 2;

// The constant UUID is not released by its users. The factory and Release both call this, so that
// the instance is added and removed under the same ID.
CFUUIDRef LoopbackFactoryID() {
    // 5D1A4C0E-7B3F-4E55-9A61-0C2B8E4F7D13
    return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x5D, 0x1A, 0x4C, 0x0E, 0x7B, 0x3F, 0x4E, 0x55, 0x9A, 0x61, 0x0C,
                                          0x2B, 0x8E, 0x4F, 0x7D, 0x13);
}

// The caller owns the returned string and must release it.
CFStringRef Text(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// A variable that is set but empty counts as unset, so the name is never empty. Start relies on
// that when it compares names.
std::string DeviceName() {
    const char* name = std::getenv("OLMAR_LOOPBACK_NAME");
    return name && *name ? name : "Olmar Loopback";
}

std::string EntityName(int port) {
    const char* name = std::getenv("OLMAR_LOOPBACK_PORT_NAME");
    return name && *name ? name : "Loopback Port " + std::to_string(port);
}

// Lives by its reference count: the factory hands it out with one reference and Release deletes it
// at zero. Start fills in the run loop, source and endpoints, and Stop takes only the run loop
// source away again.
struct Loopback {
    MIDIDriverInterface* mFunctionTable;  // first, so the driver reference is the object's address
    UInt32 mReferenceCount = 1;
    std::thread::id mStartThread;
    // The run loop Start was called on. Kept because Send has to wake it from other threads and
    // Stop has to remove the source from it.
    CFRunLoopRef mLoop = nullptr;
    // Owned from Start to Stop. Null means not running, and Send then refuses packets.
    CFRunLoopSourceRef mEcho = nullptr;
    MIDIEndpointRef mSources[kPorts] = {};
    MIDIEndpointRef mDestinations[kPorts] = {};
    // Set by EnableSource on the driver thread, read by Send on the senders' threads.
    std::atomic<bool> mEnabled[kPorts] = {};
    std::mutex mPendingLock;
    std::deque<std::pair<int, std::vector<Byte>>> mPending;  // port, packet list

    static Loopback* From(void* self) { return static_cast<Loopback*>(self); }
    const char* Where() const { return std::this_thread::get_id() == mStartThread ? "start thread" : "other thread"; }
};

// Runs on the driver's run loop: hands what was sent back through MIDIReceived.
void Echo(void* info) {
    Loopback* self = static_cast<Loopback*>(info);
    // Signals sent before the source fires are merged into one call, so one call has to empty the
    // queue and not just take one item.
    for (;;) {
        std::pair<int, std::vector<Byte>> item;
        {
            // Held only to take an item out. MIDIReceived runs without the lock, so senders are
            // not held up by the delivery.
            std::lock_guard<std::mutex> lock(self->mPendingLock);
            if (self->mPending.empty()) return;
            item = std::move(self->mPending.front());
            self->mPending.pop_front();
        }
        MIDIReceived(self->mSources[item.first], reinterpret_cast<const MIDIPacketList*>(item.second.data()));
    }
}

// Answers for the version 2 driver interface and for IUnknown. On success the caller gets a
// reference of its own and has to give it back through Release.
HRESULT QueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, iid);
    const bool known = CFEqual(asked, kMIDIDriverInterface2ID) || CFEqual(asked, IUnknownUUID);
    CFRelease(asked);
    if (!known) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    Loopback::From(self)->mReferenceCount++;
    *ppv = self;
    return S_OK;
}

ULONG AddRef(void* self) { return ++Loopback::From(self)->mReferenceCount; }

ULONG Release(void* self) {
    Loopback* driver = Loopback::From(self);
    // Kept in a local because the object may be gone by the time the count is returned.
    const ULONG count = --driver->mReferenceCount;
    if (count == 0) {
        std::fprintf(stderr, "Loopback: released\n");
        delete driver;
        CFPlugInRemoveInstanceForFactory(LoopbackFactoryID());
    }
    return count;
}

OSStatus FindDevices(MIDIDriverRef, MIDIDeviceListRef) { return 0; }

// Adds the echo source to the calling thread's run loop, then takes over the first remembered
// device with the right name and number of entities, or creates one. Both ways meet in the last
// loop, which collects the endpoints.
OSStatus Start(MIDIDriverRef ref, MIDIDeviceListRef devices) {
    Loopback* self = Loopback::From(ref);
    self->mStartThread = std::this_thread::get_id();
    self->mLoop = CFRunLoopGetCurrent();
    CFRunLoopSourceContext context{};
    // No retain callback is given, so the source does not keep the driver alive; Stop must run
    // before the last Release.
    context.info = self;
    context.perform = Echo;
    self->mEcho = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(self->mLoop, self->mEcho, kCFRunLoopDefaultMode);

    const std::string name = DeviceName();
    const ItemCount remembered = MIDIDeviceListGetNumberOfDevices(devices);
    std::fprintf(stderr, "Loopback: Start with %lu remembered devices\n", remembered);
    MIDIDeviceRef device = 0;
    for (ItemCount i = 0; i < remembered && !device; ++i) {
        MIDIDeviceRef candidate = MIDIDeviceListGetDevice(devices, i);
        CFStringRef candidateName = nullptr;
        // Stays empty when the device has no name, and an empty text never equals the wanted name.
        char text[128] = "";
        if (MIDIObjectGetStringProperty(candidate, kMIDIPropertyName, &candidateName) == 0) {
            CFStringGetCString(candidateName, text, sizeof text, kCFStringEncodingUTF8);
            CFRelease(candidateName);
        }
        if (name == text && MIDIDeviceGetNumberOfEntities(candidate) == kPorts) device = candidate;
    }
    SInt32 id = 0;
    if (device) {
        MIDIObjectGetIntegerProperty(device, kMIDIPropertyUniqueID, &id);
        std::fprintf(stderr, "Loopback: took over device %d\n", id);
    } else {
        CFStringRef deviceName = Text(name), manufacturer = Text("Olmar Test"), model = Text("Loopback");
        MIDIDeviceCreate(ref, deviceName, manufacturer, model, &device);
        CFRelease(deviceName);
        CFRelease(manufacturer);
        CFRelease(model);
        CFStringRef ports = Text("LoopbackPorts"), note = Text("LoopbackNote"), noteText = Text("echoes what it gets");
        MIDIObjectSetIntegerProperty(device, ports, kPorts);
        MIDIObjectSetStringProperty(device, note, noteText);
        CFRelease(ports);
        CFRelease(note);
        CFRelease(noteText);
        for (int port = 1; port <= kPorts; ++port) {
            CFStringRef entityName = Text(EntityName(port));
            MIDIEntityRef entity;
            MIDIDeviceAddEntity(device, entityName, false, 1, 1, &entity);
            CFRelease(entityName);
        }
        // Added only when its entities are complete, so that the setup receives the finished
        // device.
        MIDISetupAddDevice(device);
        MIDIObjectGetIntegerProperty(device, kMIDIPropertyUniqueID, &id);
        std::fprintf(stderr, "Loopback: created device %d\n", id);
    }
    for (int port = 0; port < kPorts; ++port) {
        MIDIEntityRef entity = MIDIDeviceGetEntity(device, static_cast<ItemCount>(port));
        // The port index, from 0, travels as the second constant and comes back to Send as
        // refCon2.
        MIDIEndpointSetRefCons(MIDIEntityGetDestination(entity, 0), nullptr,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(port)));
        self->mSources[port] = MIDIEntityGetSource(entity, 0);
        self->mDestinations[port] = MIDIEntityGetDestination(entity, 0);
        self->mEnabled[port] = false;
    }
    // A device taken over may have been marked offline while no driver was running it.
    MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 0);
    return 0;
}

OSStatus Stop(MIDIDriverRef ref) {
    Loopback* self = Loopback::From(ref);
    std::fprintf(stderr, "Loopback: Stop on the %s\n", self->Where());
    if (self->mEcho) {
        // Removal needs the source still valid and the loop it was added to, so it comes before
        // the release. The null afterwards makes a second Stop skip this block.
        CFRunLoopRemoveSource(self->mLoop, self->mEcho, kCFRunLoopDefaultMode);
        CFRunLoopSourceInvalidate(self->mEcho);
        CFRelease(self->mEcho);
        self->mEcho = nullptr;
    }
    return 0;
}

OSStatus Configure(MIDIDriverRef, MIDIDeviceRef) { return 0; }

// Runs on the sender's thread and only queues a copy; Echo does the delivery later on the driver's
// run loop.
OSStatus Send(MIDIDriverRef ref, const MIDIPacketList* list, void*, void* refCon2) {
    Loopback* self = Loopback::From(ref);
    const uintptr_t port = reinterpret_cast<uintptr_t>(refCon2);
    if (port >= kPorts || !self->mEcho) return kMIDIUnknownEndpoint;
    const MIDIPacket& first = list->packet[0];
    // Looked at before the enabled check, so it works while the sources are off, and it is not
    // echoed. The third byte is itself the new offline value, 1 or 0.
    if (port == 0 && list->numPackets == 1 && first.length == 4 && first.data[0] == 0xF0 && first.data[1] == 0x7D &&
        first.data[2] <= 1 && first.data[3] == 0xF7) {
        MIDIObjectSetIntegerProperty(self->mSources[1], kMIDIPropertyOffline, first.data[2]);
        MIDIObjectSetIntegerProperty(self->mDestinations[1], kMIDIPropertyOffline, first.data[2]);
        std::fprintf(stderr, "Loopback: port 2 %s\n", first.data[2] ? "offline" : "online");
        return 0;
    }
    // Dropping is reported on standard error but returns success, so the sender sees no failure.
    if (!self->mEnabled[port]) {
        std::fprintf(stderr, "Loopback: port %lu is disabled; dropped %u packets\n",
                     static_cast<unsigned long>(port + 1), list->numPackets);
        return 0;
    }
    const MIDIPacket* packet = &list->packet[0];
    // Stepping past the last packet gives the end of the list, and with it the number of bytes to
    // copy. The copy is needed because the sender's list may be gone when Echo runs.
    for (UInt32 i = 0; i < list->numPackets; ++i) packet = MIDIPacketNext(packet);
    const Byte* begin = reinterpret_cast<const Byte*>(list);
    {
        std::lock_guard<std::mutex> lock(self->mPendingLock);
        self->mPending.emplace_back(static_cast<int>(port),
                                    std::vector<Byte>(begin, reinterpret_cast<const Byte*>(packet)));
    }
    // Signalling only marks the source as ready; a sleeping loop has to be woken as well. The item
    // is queued before this, so Echo finds it.
    CFRunLoopSourceSignal(self->mEcho);
    CFRunLoopWakeUp(self->mLoop);
    return 0;
}

// Finds the port by its source reference. An unknown source changes nothing and still returns
// success.
OSStatus EnableSource(MIDIDriverRef ref, MIDIEndpointRef source, Boolean enabled) {
    Loopback* self = Loopback::From(ref);
    for (int port = 0; port < kPorts; ++port) {
        if (self->mSources[port] != source) continue;
        self->mEnabled[port] = enabled != 0;
        std::fprintf(stderr, "Loopback: EnableSource port %d %s on the %s\n", port + 1, enabled ? "on" : "off",
                     self->Where());
    }
    return 0;
}

// Packets already queued for the echo are not taken back by this.
OSStatus Flush(MIDIDriverRef, MIDIEndpointRef, void*, void*) { return 0; }
OSStatus Monitor(MIDIDriverRef, MIDIEndpointRef, const MIDIPacketList*) { return 0; }

// The entries must keep the order of the interface's fields, since callers reach them by position.
// The leading null fills the reserved slot.
MIDIDriverInterface gLoopbackTable = {
    nullptr, QueryInterface, AddRef, Release, FindDevices, Start, Stop, Configure, Send, EnableSource, Flush, Monitor,
};

}  // namespace

// Makes a driver only for the MIDI driver type. The reference count of 1 belongs to the caller,
// and the instance added here is removed when Release reaches zero.
extern "C" __attribute__((visibility("default"))) void* LoopbackDriverFactory(CFAllocatorRef, CFUUIDRef typeID) {
    if (!CFEqual(typeID, kMIDIDriverTypeID)) return nullptr;
    Loopback* driver = new Loopback;
    driver->mFunctionTable = &gLoopbackTable;
    CFPlugInAddInstanceForFactory(LoopbackFactoryID());
    // The table pointer is the first member, so this is also the object's own address, which From
    // casts back.
    return &driver->mFunctionTable;
}

// For the bundle whose factory makes nothing.
extern "C" __attribute__((visibility("default"))) void* NullDriverFactory(CFAllocatorRef, CFUUIDRef) { return nullptr; }
