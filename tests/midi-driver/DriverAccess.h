// The driver's private tables and steps, for the tests, benchmarks and fuzz
// targets that set a driver up by hand and drive it without the MIDI server.
#pragma once

#include "MIDIParser.h"
#include "Vade1394REZIDriver.h"

#include <CoreMIDI/MIDIDriver.h>

// The driver's members by their own names.
struct Vade1394REZIDriverAccess {
    explicit Vade1394REZIDriverAccess(Vade1394REZIDriver& d)
        : driver(d),
          mConnection(d.mConnection),
          mNotifyPort(d.mNotifyPort),
          mMIDIInfo(d.mMIDIInfo),
          mSharedMemory(d.mSharedMemory),
          mDevices(d.mDevices),
          mEntities(d.mEntities),
          mSources(d.mSources),
          mSourceEnabled(d.mSourceEnabled),
          mParserState(d.mParserState) {}

    bool CreateRequiredMIDIDevices(MIDIDeviceListRef devList) { return driver.CreateRequiredMIDIDevices(devList); }
    void MIDIDataReceived() { driver.MIDIDataReceived(); }

    // The byte-at-a-time input path that the ring drain is held to.
    void MIDIParseData(UInt32 box, UInt32 port, UInt8 byte, UInt64 hostTime) {
        driver.MIDIParseData(box, port, byte, hostTime);
    }
    void SendPacketToClient(UInt32 box, UInt32 port, UInt64 hostTime) {
        driver.SendPacketToClient(box, port, hostTime);
    }

    Vade1394REZIDriver& driver;
    decltype(Vade1394REZIDriver::mConnection)& mConnection;
    decltype(Vade1394REZIDriver::mNotifyPort)& mNotifyPort;
    decltype(Vade1394REZIDriver::mMIDIInfo)& mMIDIInfo;
    decltype(Vade1394REZIDriver::mSharedMemory)& mSharedMemory;
    decltype(Vade1394REZIDriver::mDevices)& mDevices;
    decltype(Vade1394REZIDriver::mEntities)& mEntities;
    decltype(Vade1394REZIDriver::mSources)& mSources;
    decltype(Vade1394REZIDriver::mSourceEnabled)& mSourceEnabled;
    decltype(Vade1394REZIDriver::mParserState)& mParserState;
};

namespace olmar::test {

inline Vade1394REZIDriverAccess Access(Vade1394REZIDriver& driver) { return Vade1394REZIDriverAccess(driver); }

}  // namespace olmar::test
