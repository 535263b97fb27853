// Send: packet lists into the output ring of the destination's box and port,
// with the timing hint on each packet's first byte. Never waits, never
// allocates; the whole list becomes visible with one index store.
#include "MIDIRing.h"
#include "OutputTiming.h"
#include "Vade1394REZIDriver.h"

#include <CoreAudio/HostTime.h>

#include <cstring>

using namespace Kestrane;

OSStatus Vade1394REZIDriver::Send(const MIDIPacketList* pktlist, void* destRefCon1, void* destRefCon2) {
    const uintptr_t box = reinterpret_cast<uintptr_t>(destRefCon1);
    const uintptr_t port = reinterpret_cast<uintptr_t>(destRefCon2);
    void* const shared = mSharedMemory;
    if (shared == nullptr || box >= uintptr_t(kBoxes) || port >= uintptr_t(kPorts) || pktlist == nullptr) return 0;

    MIDIRingBuffer* ring = RingAt(shared, kDirectionOutput, UInt32(box), UInt32(port));
    UInt32 cursor = RingLoadIndex(ring->writeIndex);
    const UInt32 readIndex = RingLoadIndex(ring->readIndex);
    if (!RingIndexValid(cursor) || !RingIndexValid(readIndex)) return 0;
    UInt32 room = RingFree(cursor, readIndex);

    const Byte* packet = reinterpret_cast<const Byte*>(pktlist) + offsetof(MIDIPacketList, packet);
    const UInt32 count = pktlist->numPackets;
    for (UInt32 n = 0; n < count; ++n) {
        MIDITimeStamp timeStamp;
        UInt16 length;
        std::memcpy(&timeStamp, packet + offsetof(MIDIPacket, timeStamp), sizeof timeStamp);
        std::memcpy(&length, packet + offsetof(MIDIPacket, length), sizeof length);
        const Byte* data = packet + offsetof(MIDIPacket, data);

        // A packet is never split: from the first one that does not fit, the
        // rest of the list is dropped, so no torn message reaches the unit.
        if (length > room) break;
        room -= length;

        const UInt64 ticks = NanosToTicks(AudioConvertHostTimeToNanos(timeStamp));
        const UInt32 delay = PacketDelay(ticks, ring->lastTick, length, length ? data[0] : 0);
        ring->lastTick = ticks;

        for (UInt16 i = 0; i < length; ++i) {
            ring->data[cursor] = data[i];
            ring->delayTicks[cursor] = i == 0 ? delay : 0;
            cursor = RingAdvance(cursor);
        }
        packet = data + length;
    }
    RingStoreIndex(ring->writeIndex, cursor);
    return 0;
}
