// The plug-in's entry, the driver object's life, Start and Stop.
#include "Vade1394REZIDriver.h"

#include <cstdio>
#include <cstring>
#include <new>

// Start sets up the kernel connection in a chain where each step runs only if the one before it
// succeeded, and publishing the devices comes last; Stop undoes it by disconnecting first and
// clearing the handles afterwards. A step that fails is told on standard error alone, as Start
// returns 0 on every path. The entry point hands out a driver only for kMIDIDriverTypeID and
// returns null for another type, a null type or a failed allocation. The count methods cap the
// kernel's numbers at the size of the tables, so that loops bounded by them stay inside the
// arrays.
extern "C" void* NewVade1394REZIDriver(CFAllocatorRef, CFUUIDRef typeID) {
    if (typeID == nullptr || !CFEqual(typeID, kMIDIDriverTypeID)) return nullptr;
    Vade1394REZIDriver* driver = new (std::nothrow) Vade1394REZIDriver;
    return driver ? driver->Self() : nullptr;
}

Vade1394REZIDriver::Vade1394REZIDriver() : MIDIDriver(kVade1394REZIDriverFactoryID) {
    mConnection = 0;
    mRunLoopSource = nullptr;
    mNotifyPort = nullptr;
    std::memset(&mMIDIInfo, 0, sizeof mMIDIInfo);
    mSharedMemory = nullptr;
    for (int box = 0; box < kBoxes; ++box) {
        mDevices[box] = 0;
        for (int port = 0; port < kPorts; ++port) {
            mEntities[box][port] = 0;
            mSources[box][port] = 0;
        }
    }
    // Start writes these before they are read; zero keeps them deterministic.
    std::memset(mSourceEnabled, 0, sizeof mSourceEnabled);
    std::memset(mParserState, 0, sizeof mParserState);
}

// The connection is Stop's to close.
Vade1394REZIDriver::~Vade1394REZIDriver() {}

OSStatus Vade1394REZIDriver::Start(MIDIDeviceListRef devList) {
    const ItemCount count = MIDIDeviceListGetNumberOfDevices(devList);
    // Remembered devices stay offline unless publishing takes them over.
    if (mInterfaceVersion > 1) {
        for (ItemCount i = 0; i < count; ++i)
            MIDIObjectSetIntegerProperty(MIDIDeviceListGetDevice(devList, i), kMIDIPropertyOffline, 1);
    }
    // The connection's steps in order, each with what Start says if it fails.
    static constexpr struct {
        bool (Vade1394REZIDriver::*step)();
        const char* failure;
    } kSteps[] = {
        {&Vade1394REZIDriver::ConnectToDriver, "Could not connect to the Kext."},
        {&Vade1394REZIDriver::IsVersionCompatible, "Incompatible Kext version."},
        {&Vade1394REZIDriver::GetMIDIInfo, "Unable to retrieve MIDI info. from Kext."},
        {&Vade1394REZIDriver::SetMIDIDataReceivedNotification, "Unable to set MIDI data received notification."},
    };
    for (const auto& s : kSteps) {
        if (!(this->*s.step)()) {
            fprintf(stderr, "Vade1394REZI: %s\n", s.failure);
            return 0;
        }
    }
    if (!CreateRequiredMIDIDevices(devList)) fprintf(stderr, "Vade1394REZI: Unable to create MIDI devices.\n");
    return 0;
}

OSStatus Vade1394REZIDriver::Stop() {
    Disconnect();
    // The whole table is cleared, not just the counted boxes and ports, so no old reference
    // survives whatever the counts say.
    for (int box = 0; box < kBoxes; ++box) {
        for (int port = 0; port < kPorts; ++port) {
            mEntities[box][port] = 0;
            mSources[box][port] = 0;
            mSourceEnabled[box][port] = 0;
        }
        mDevices[box] = 0;
    }
    // The mapping may go with the connection; a late Send must not find it.
    mSharedMemory = nullptr;
    return 0;
}

UInt32 Vade1394REZIDriver::BoxCount() const {
    return mMIDIInfo.numBoxes < UInt32(kBoxes) ? mMIDIInfo.numBoxes : UInt32(kBoxes);
}

// The box indexes mMIDIInfo unchecked, so callers must keep it below BoxCount(); only the result
// is capped, to kPorts.
UInt32 Vade1394REZIDriver::OutPortCount(UInt32 box) const {
    const UInt32 n = mMIDIInfo.numOutPorts[box];
    return n < UInt32(kPorts) ? n : UInt32(kPorts);
}

UInt32 Vade1394REZIDriver::InPortCount(UInt32 box) const {
    const UInt32 n = mMIDIInfo.numInPorts[box];
    return n < UInt32(kPorts) ? n : UInt32(kPorts);
}
