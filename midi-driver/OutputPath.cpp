// Send: packet lists into the output ring of the destination's box and port,
// with the timing hint on each packet's first byte. Never waits, never
// allocates; the whole list becomes visible with one index store.
#include "MIDIRing.h"
#include "OutputTiming.h"
#include "Vade1394REZIDriver.h"

#include <CoreAudio/HostTime.h>

#include <cstring>

using namespace Kestrane;

namespace {

// Time stamps past about 584 years from boot, where the shortcut no longer
// matches; kept out of line so that the loop does not carry the call.
__attribute__((noinline, cold)) UInt64 FarPacketTicks(MIDITimeStamp timeStamp) {
    return NanosToTicks(AudioConvertHostTimeToNanos(timeStamp));
}

// The bus tick a packet is due at, with the lead.
inline UInt64 PacketTicks(MIDITimeStamp timeStamp) {
    if (__builtin_expect(timeStamp <= kLastDirectHostTime, 1)) return HostTimeToTicksDirect(timeStamp);
    return FarPacketTicks(timeStamp);
}

// Longer packets, and those that wrap: the bytes in at most two runs, split
// where the ring wraps, the zero delays after the first likewise.
__attribute__((noinline)) void WriteLongPacket(MIDIRingBuffer* ring, UInt32 cursor, const Byte* data, UInt32 length,
                                               UInt32 delay) {
    const UInt32 first = length < kRingSlots - cursor ? length : kRingSlots - cursor;
    std::memcpy(ring->data + cursor, data, first);
    std::memcpy(ring->data, data + first, length - first);
    ring->delayTicks[cursor] = delay;
    std::memset(ring->delayTicks + cursor + 1, 0, (first - 1) * sizeof(UInt32));
    std::memset(ring->delayTicks, 0, (length - first) * sizeof(UInt32));
}

// A message of one to three bytes that does not wrap, by far the most common
// packet, slot by slot: calls to memcpy and memset would cost more.
inline void WriteShortPacket(MIDIRingBuffer* ring, UInt32 cursor, const Byte* data, UInt32 length, UInt32 delay) {
    ring->data[cursor] = data[0];
    ring->delayTicks[cursor] = delay;
    if (length >= 2) {
        ring->data[cursor + 1] = data[1];
        ring->delayTicks[cursor + 1] = 0;
    }
    if (length == 3) {
        ring->data[cursor + 2] = data[2];
        ring->delayTicks[cursor + 2] = 0;
    }
}

inline bool IsShort(UInt32 cursor, UInt32 length) { return length <= 3 && cursor + length <= kRingSlots; }

// One packet's bytes from cursor on, its delay on the first slot and 0 on the
// others.
inline void WritePacket(MIDIRingBuffer* ring, UInt32 cursor, const Byte* data, UInt32 length, UInt32 delay) {
    if (__builtin_expect(!IsShort(cursor, length), 0)) return WriteLongPacket(ring, cursor, data, length, delay);
    WriteShortPacket(ring, cursor, data, length, delay);
}

// A packet as the list lays it out: time stamp, length, then the bytes.
struct PacketView {
    MIDITimeStamp timeStamp;
    UInt16 length;
    const Byte* data;
};

inline PacketView ReadPacket(const Byte* packet) {
    PacketView p;
    std::memcpy(&p.timeStamp, packet + offsetof(MIDIPacket, timeStamp), sizeof p.timeStamp);
    std::memcpy(&p.length, packet + offsetof(MIDIPacket, length), sizeof p.length);
    p.data = packet + offsetof(MIDIPacket, data);
    return p;
}

// The packets of a list from `packet` on, into the ring from `cursor` on,
// while they fit in `room`; the list's status.
__attribute__((noinline)) OSStatus WritePackets(MIDIRingBuffer* ring, UInt32 cursor, UInt32 room, const Byte* packet,
                                                UInt32 count) {
    UInt64 lastTick = ring->lastTick;
    UInt32 n = 0;
    for (; n < count; ++n) {
        const PacketView p = ReadPacket(packet);
        // A packet is never split: from the first one that does not fit, the
        // rest of the list is dropped, so no torn message reaches the unit.
        if (p.length > room) break;
        room -= p.length;

        const UInt64 ticks = PacketTicks(p.timeStamp);
        if (p.length != 0) {
            WritePacket(ring, cursor, p.data, p.length, PacketDelay(ticks, lastTick, p.length, p.data[0]));
            cursor = (cursor + p.length) & (kRingSlots - 1);
        }
        lastTick = ticks;
        packet = p.data + p.length;
    }
    // The tick is ours alone: once per list is enough.
    if (n != 0) ring->lastTick = lastTick;
    RingStoreIndex(ring->writeIndex, cursor);
    // A list cut short by a full ring is the one outcome worth a word: the
    // sender would otherwise never learn that part of it was lost.
    return n == count ? 0 : MIDIPacketsCutStatus(n);
}

}  // namespace

OSStatus Vade1394REZIDriver::Send(const MIDIPacketList* pktlist, void* destRefCon1, void* destRefCon2) {
    const uintptr_t box = reinterpret_cast<uintptr_t>(destRefCon1);
    const uintptr_t port = reinterpret_cast<uintptr_t>(destRefCon2);
    void* const shared = mSharedMemory;
    if (shared == nullptr || box >= uintptr_t(kBoxes) || port >= uintptr_t(kPorts) || pktlist == nullptr) return 0;

    MIDIRingBuffer* ring = RingAt(shared, kDirectionOutput, UInt32(box), UInt32(port));
    const UInt32 cursor = RingLoadIndex(ring->writeIndex);
    const UInt32 readIndex = RingLoadIndex(ring->readIndex);
    if (!RingIndexValid(cursor) || !RingIndexValid(readIndex)) return 0;
    const UInt32 room = RingFree(cursor, readIndex);
    const Byte* packet = reinterpret_cast<const Byte*>(pktlist) + offsetof(MIDIPacketList, packet);
    const UInt32 count = pktlist->numPackets;

    // One short message that fits, by far the most common list, is written
    // here, where nothing is called and so no register needs saving: that
    // costs a short message more than its bytes do. Everything else takes
    // the loop, which does the same for it.
    if (count == 1) {
        const PacketView p = ReadPacket(packet);
        if (p.length != 0 && p.length <= room && IsShort(cursor, p.length) && p.timeStamp <= kLastDirectHostTime) {
            const UInt64 ticks = HostTimeToTicksDirect(p.timeStamp);
            WriteShortPacket(ring, cursor, p.data, p.length, PacketDelay(ticks, ring->lastTick, p.length, p.data[0]));
            ring->lastTick = ticks;
            RingStoreIndex(ring->writeIndex, (cursor + p.length) & (kRingSlots - 1));
            return 0;
        }
    }
    return WritePackets(ring, cursor, room, packet, count);
}
