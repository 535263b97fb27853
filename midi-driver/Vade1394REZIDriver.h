// The Kestrane1394 MIDI driver: one MIDI device per box, one entity (a
// source and a destination) per MIDI port, the bytes moved through the rings
// that the kernel extension shares with it.
#pragma once

#include "KernelInterface.h"
#include "DriverBase.h"
#include "MIDIParser.h"

#include <CoreMIDI/MIDIDriver.h>
#include <IOKit/IOKitLib.h>

class Vade1394REZIDriver : public MIDIDriver {
public:
    Vade1394REZIDriver();
    ~Vade1394REZIDriver() override;

    // What the MIDI server calls through the function table.
    OSStatus Start(MIDIDeviceListRef devList) override;
    OSStatus Stop() override;
    OSStatus Send(const MIDIPacketList* pktlist, void* destRefCon1, void* destRefCon2) override;
    OSStatus EnableSource(MIDIEndpointRef src, Boolean enabled) override;

    static constexpr int kBoxes = Kestrane::kMaxBoxes;
    static constexpr int kPorts = Kestrane::kMaxPorts;

private:
    // Tests, benchmarks and fuzz targets set up the tables and run the steps
    // of Start by hand through this (tests/midi-driver/DriverAccess.h).
    friend struct Vade1394REZIDriverAccess;

    // Kernel connection.
    bool ConnectToDriver();
    bool IsVersionCompatible();
    bool GetMIDIInfo();
    bool SetMIDIDataReceivedNotification();
    void Disconnect();
    void ReleaseNotificationPort();
    static void MIDIDataReceivedHandler(void* refcon, IOReturn result);

    // Device publishing.
    bool CreateRequiredMIDIDevices(MIDIDeviceListRef devList);

    // Input path. A pass takes each ring's bytes in runs (DrainRing);
    // MIDIParseData and SendPacketToClient are the same rules a byte at a
    // time, each message in a list of its own: what the pass is held to,
    // reached by the tests through the access below.
    void MIDIDataReceived();
    void MIDIParseData(UInt32 box, UInt32 port, UInt8 byte, UInt64 hostTime);
    void SendPacketToClient(UInt32 box, UInt32 port, UInt64 hostTime);

    // The counts of mMIDIInfo as far as the tables reach.
    UInt32 BoxCount() const;
    UInt32 OutPortCount(UInt32 box) const;
    UInt32 InPortCount(UInt32 box) const;

    io_connect_t mConnection;
    CFRunLoopSourceRef mRunLoopSource;
    IONotificationPortRef mNotifyPort;
    Kestrane::MIDIInfoBlock mMIDIInfo;
    void* mSharedMemory;
    MIDIDeviceRef mDevices[kBoxes];
    MIDIEntityRef mEntities[kBoxes][kPorts];
    MIDIEndpointRef mSources[kBoxes][kPorts];
    UInt8 mSourceEnabled[kBoxes][kPorts];
    // The input parser's tables (mMessageLength, mMessageBuffer,
    // mBytesExpected, mRunningStatus, mInSysEx), a ParserState per box and
    // port: its fields are their entries.
    Kestrane::ParserState mParserState[kBoxes][kPorts];
};

// 66C0788F-53B2-48C0-8BEC-D2A6D1832550
#define kVade1394REZIDriverFactoryID                                                                                   \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x66, 0xC0, 0x78, 0x8F, 0x53, 0xB2, 0x48, 0xC0, 0x8B, 0xEC, 0xD2, 0xA6, 0xD1, \
                                   0x83, 0x25, 0x50)

extern "C" __attribute__((visibility("default"))) void* NewVade1394REZIDriver(CFAllocatorRef allocator,
                                                                              CFUUIDRef typeID);
