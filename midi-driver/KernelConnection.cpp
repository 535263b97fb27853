// The user-client connection to the kernel extension: open, version check,
// MIDI information and shared memory, the data-received notification.
#include "Vade1394REZIDriver.h"

#include <cstring>

// Tries the matching services in turn and keeps the first whose user client opens. On success
// mConnection is nonzero, which the other methods test before they use it; with no match, or none
// that opens, the result is false.
bool Vade1394REZIDriver::ConnectToDriver() {
    mach_port_t masterPort = 0;
    if (IOMasterPort(MACH_PORT_NULL, &masterPort) != kIOReturnSuccess) return false;

    io_iterator_t iterator = 0;
    // The call consumes the matching dictionary, so only the iterator is left to release.
    if (IOServiceGetMatchingServices(masterPort, IOServiceMatching(Kestrane::kServiceClassName), &iterator) !=
        kIOReturnSuccess)
        return false;

    while (io_service_t service = IOIteratorNext(iterator)) {
        const kern_return_t result = IOServiceOpen(service, mach_task_self(), Kestrane::kUserClientType, &mConnection);
        // Released whether or not the open succeeded: the connection does not need this reference.
        IOObjectRelease(service);
        if (result == kIOReturnSuccess) {
            IOObjectRelease(iterator);
            return true;
        }
        mConnection = 0;
    }
    IOObjectRelease(iterator);
    return false;
}

// The match is exact, so a newer kernel extension is refused just as an older one is.
bool Vade1394REZIDriver::IsVersionCompatible() {
    if (mConnection == 0) return false;
    io_user_scalar_t version = 0;
    const kern_return_t result =
        IOConnectMethodScalarIScalarO(mConnection, Kestrane::kSelectorGetVersion, 0, 1, &version);
    return result == kIOReturnSuccess && version == Kestrane::kRequiredVersion;
}

bool Vade1394REZIDriver::GetMIDIInfo() {
    if (mConnection == 0) return false;
    std::memset(&mMIDIInfo, 0, sizeof mMIDIInfo);
    // Goes in as the room available and comes back as the bytes returned.
    IOByteCount size = sizeof mMIDIInfo;
    if (IOConnectMethodScalarIStructureO(mConnection, Kestrane::kSelectorGetMIDIInfo, 0, &size, &mMIDIInfo) !=
        kIOReturnSuccess)
        return false;

    // Null until the new map has passed its size check: MIDIDataReceived and Send return early on
    // null.
    mSharedMemory = nullptr;
    vm_address_t address = 0;
    vm_size_t mappedSize = Kestrane::kSharedMemorySize;
    if (IOConnectMapMemory(mConnection, Kestrane::kMIDIMemoryType, mach_task_self(), &address, &mappedSize,
                           kIOMapAnywhere) != kIOReturnSuccess)
        return false;
    // Every ring must lie inside the map, or the rings past its end would be
    // read and written out of bounds.
    if (address == 0 || mappedSize < Kestrane::kSharedMemorySize) return false;
    mSharedMemory = reinterpret_cast<void*>(address);
    return true;
}

// Notifications arrive on the run loop of the thread that calls this, so that loop must run in the
// default mode.
bool Vade1394REZIDriver::SetMIDIDataReceivedNotification() {
    // A repeated call starts afresh instead of leaving the earlier port and source behind.
    ReleaseNotificationPort();

    mach_port_t masterPort = 0;
    if (IOMasterPort(MACH_PORT_NULL, &masterPort) != kIOReturnSuccess) return false;
    mNotifyPort = IONotificationPortCreate(masterPort);
    if (mNotifyPort == nullptr) return false;
    // The port owns this source, so it is never released by itself.
    mRunLoopSource = IONotificationPortGetRunLoopSource(mNotifyPort);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), mRunLoopSource, kCFRunLoopDefaultMode);

    if (IOConnectSetNotificationPort(mConnection, Kestrane::kMIDINotificationType,
                                     IONotificationPortGetMachPort(mNotifyPort), 0) != kIOReturnSuccess) {
        ReleaseNotificationPort();
        return false;
    }

    const io_user_scalar_t callback = reinterpret_cast<io_user_scalar_t>(&MIDIDataReceivedHandler);
    // Comes back as the handler's refcon, so the object must outlive the notifications.
    const io_user_scalar_t reference = reinterpret_cast<io_user_scalar_t>(this);
    return IOConnectMethodScalarIScalarO(mConnection, Kestrane::kSelectorSetMIDICallback, 2, 0, callback, reference) ==
           kIOReturnSuccess;
}

void Vade1394REZIDriver::Disconnect() {
    if (mConnection == 0) return;
    ReleaseNotificationPort();
    IOServiceClose(mConnection);
    mConnection = 0;
}

// Must run on the thread that registered, since it removes the source from the current run loop.
// The source goes before the port that owns it, and the nulled pointers make a second call
// harmless.
void Vade1394REZIDriver::ReleaseNotificationPort() {
    if (mRunLoopSource) {
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), mRunLoopSource, kCFRunLoopDefaultMode);
        mRunLoopSource = nullptr;
    }
    if (mNotifyPort) {
        IONotificationPortDestroy(mNotifyPort);
        mNotifyPort = nullptr;
    }
}

void Vade1394REZIDriver::MIDIDataReceivedHandler(void* refcon, IOReturn) {
    static_cast<Vade1394REZIDriver*>(refcon)->MIDIDataReceived();
}
