// The COM-style face a driver shows the MIDI server: a static function table
// whose every entry finds the driver object from the reference it is given
// and calls the matching virtual method.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/MIDIDriver.h>

#include <atomic>
#include <cstddef>

class MIDIDriver {
public:
    explicit MIDIDriver(CFUUIDRef factoryID);
    virtual ~MIDIDriver();

    virtual OSStatus FindDevices(MIDIDeviceListRef devList);
    virtual OSStatus Start(MIDIDeviceListRef devList);
    virtual OSStatus Stop();
    virtual OSStatus Configure(MIDIDeviceRef device);
    virtual OSStatus Send(const MIDIPacketList* pktlist, void* destRefCon1, void* destRefCon2);
    virtual OSStatus EnableSource(MIDIEndpointRef src, Boolean enabled);
    virtual OSStatus Flush(MIDIEndpointRef dest, void* destRefCon1, void* destRefCon2);
    virtual OSStatus Monitor(MIDIEndpointRef dest, const MIDIPacketList* pktlist);

    // The reference handed to the MIDI server: the address of mFunctionTable.
    MIDIDriverRef Self() { return &mFunctionTable; }
    // The object whose mFunctionTable lies at ref.
    static MIDIDriver* GetDriver(void* ref);

    MIDIDriver(const MIDIDriver&) = delete;
    MIDIDriver& operator=(const MIDIDriver&) = delete;

    MIDIDriverInterface* mFunctionTable;
    CFUUIDRef mFactory;
    UInt32 mReferenceCount;
    SInt32 mInterfaceVersion;

private:
    // Where mFunctionTable lies in the object, taken from the first object built.
    static std::atomic<std::ptrdiff_t> sFunctionTableOffset;
};

extern MIDIDriverInterface MIDIDriverInterfaceFtbl;
