// The driver's private tables and steps, for the tests, benchmarks and fuzz
// targets that set a driver up by hand and drive it without the MIDI server;
// and the byte-at-a-time input path that the ring drain is held to.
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

    // One byte of a port through the parser's rules, its messages stamped
    // with hostTime: the input pass byte by byte.
    void MIDIParseData(UInt32 box, UInt32 port, UInt8 byte, UInt64 hostTime) {
        if (box >= UInt32(Vade1394REZIDriver::kBoxes) || port >= UInt32(Vade1394REZIDriver::kPorts)) return;
        Kestrane::ParseMIDIByte(
            mParserState[box][port], byte, [&] { SendPacketToClient(box, port, hostTime); },
            [&](UInt8 realTime) { Deliver(box, port, hostTime, &realTime, 1); });
    }

    // The bytes the port holds, as one message; the state is left as it is.
    void SendPacketToClient(UInt32 box, UInt32 port, UInt64 hostTime) {
        const Kestrane::ParserState& state = mParserState[box][port];
        if (state.messageLength != 0) Deliver(box, port, hostTime, state.messageBuffer, state.messageLength);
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

private:
    // Each message in a packet list of its own, in a 512-byte buffer.
    void Deliver(UInt32 box, UInt32 port, UInt64 hostTime, const Byte* data, ByteCount length) {
        alignas(8) Byte buffer[512];
        MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(buffer);
        MIDIPacket* packet = MIDIPacketListInit(list);
        MIDIPacketListAdd(list, sizeof buffer, packet, hostTime, length, data);
        if (list->numPackets != 0) MIDIReceived(mSources[box][port], list);
    }
};

namespace olmar::test {

inline Vade1394REZIDriverAccess Access(Vade1394REZIDriver& driver) { return Vade1394REZIDriverAccess(driver); }

}  // namespace olmar::test
