// The input pass: drains the ring of every enabled source through that
// port's parser and hands each finished message to the MIDI server, stamped
// with the host time of the byte that completed it.
#include "MIDIParser.h"
#include "MIDIRing.h"
#include "Vade1394REZIDriver.h"

#include <CoreAudio/HostTime.h>

using namespace Kestrane;

namespace {
constexpr ByteCount kPacketListSize = 512;
}

void Vade1394REZIDriver::MIDIDataReceived() {
    void* const shared = mSharedMemory;
    if (shared == nullptr) return;
    const UInt32 boxes = BoxCount();
    for (UInt32 box = 0; box < boxes; ++box) {
        const UInt32 ports = InPortCount(box);
        for (UInt32 port = 0; port < ports; ++port) {
            if (mSourceEnabled[box][port] == 0) continue;
            MIDIRingBuffer* ring = RingAt(shared, kDirectionInput, box, port);
            const UInt32 writeIndex = RingLoadIndex(ring->writeIndex);
            UInt32 readIndex = RingLoadIndex(ring->readIndex);
            // An index outside the ring addresses nothing: leave the ring for this pass.
            if (!RingIndexValid(writeIndex) || !RingIndexValid(readIndex)) continue;
            while (readIndex != writeIndex) {
                MIDIParseData(box, port, ring->data[readIndex], AudioConvertNanosToHostTime(ring->timeNanos[readIndex]));
                readIndex = RingAdvance(readIndex);
            }
            RingStoreIndex(ring->readIndex, writeIndex);
        }
    }
}

void Vade1394REZIDriver::MIDIParseData(UInt32 box, UInt32 port, UInt8 byte, UInt64 hostTime) {
    if (box >= UInt32(kBoxes) || port >= UInt32(kPorts)) return;
    const ParserPort state{mMessageLength[box][port], mMessageBuffer[box][port], mBytesExpected[box][port],
                           mRunningStatus[box][port], mInSysEx[box][port]};
    ParseMIDIByte(
        state, byte, [&] { SendPacketToClient(box, port, hostTime); },
        [&](UInt8 realTime) {
            alignas(8) Byte buffer[kPacketListSize];
            MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(buffer);
            MIDIPacket* packet = MIDIPacketListInit(list);
            MIDIPacketListAdd(list, sizeof buffer, packet, hostTime, 1, &realTime);
            if (list->numPackets != 0) MIDIReceived(mSources[box][port], list);
        });
}

void Vade1394REZIDriver::SendPacketToClient(UInt32 box, UInt32 port, UInt64 hostTime) {
    alignas(8) Byte buffer[kPacketListSize];
    MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* packet = MIDIPacketListInit(list);
    if (mMessageLength[box][port] == 0) return;
    MIDIPacketListAdd(list, sizeof buffer, packet, hostTime, mMessageLength[box][port], mMessageBuffer[box][port]);
    if (list->numPackets != 0) MIDIReceived(mSources[box][port], list);
}
