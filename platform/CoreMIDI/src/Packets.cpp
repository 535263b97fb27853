// Packet lists in the packed layout: every field is reached through the
// packed structs, so no access assumes alignment.
#include <CoreMIDI/MIDIServices.h>

#include <cstring>

extern "C" MIDIPacket* MIDIPacketListInit(MIDIPacketList* list) {
    list->numPackets = 0;
    return &list->packet[0];
}

extern "C" MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, ByteCount listSize, MIDIPacket* current,
                                         MIDITimeStamp time, ByteCount nData, const Byte* data) {
    if (!list || !current || (nData > 0 && !data)) return nullptr;
    Byte* const begin = reinterpret_cast<Byte*>(list);
    Byte* const at = reinterpret_cast<Byte*>(current);
    if (listSize < offsetof(MIDIPacketList, packet) || at < begin + offsetof(MIDIPacketList, packet) ||
        at > begin + listSize)
        return nullptr;
    const ByteCount room = listSize - static_cast<ByteCount>(at - begin);

    Byte* slot = at;
    ByteCount free = room;
    if (list->numPackets > 0) {
        // Same time: the bytes join the current packet, as long as its
        // length field can still count them.
        const ByteCount used = kMIDIPacketHeaderSize + current->length;
        if (used > room) return nullptr;
        if (current->timeStamp == time && current->length + nData <= 0xFFFF) {
            if (nData > room - used) return nullptr;
            if (nData) std::memcpy(at + used, data, nData);
            current->length = static_cast<UInt16>(current->length + nData);
            return current;
        }
        slot = at + used;
        free = room - used;
    }
    // Otherwise a new packet: right after current, or at current in an empty list.
    if (nData > 0xFFFF || kMIDIPacketHeaderSize > free || nData > free - kMIDIPacketHeaderSize) return nullptr;
    MIDIPacket* packet = reinterpret_cast<MIDIPacket*>(slot);
    packet->timeStamp = time;
    packet->length = static_cast<UInt16>(nData);
    if (nData) std::memcpy(slot + kMIDIPacketHeaderSize, data, nData);
    list->numPackets += 1;
    return packet;
}
