// The input pass: drains the ring of every enabled source through that
// port's parser and hands each finished message to the MIDI server, stamped
// with the host time of the byte that completed it.
#include "MIDIParser.h"
#include "MIDIRing.h"
#include "Vade1394REZIDriver.h"

#include <CoreAudio/HostTime.h>

#include <cstring>

using namespace Kestrane;

namespace {

constexpr ByteCount kPacketListSize = 512;

// A list of one packet, laid out as MIDIPacketListAdd lays it out, handed to
// the server in a call of its own. `data` holds kMessageBufferSize bytes,
// the message's first: they go as one word, with no call to copy them.
inline void DeliverMessage(MIDIEndpointRef source, MIDITimeStamp time, const Byte* data, UInt16 length) {
    alignas(8) Byte buffer[offsetof(MIDIPacketList, packet) + offsetof(MIDIPacket, data) + kMessageBufferSize];
    const UInt32 one = 1;
    std::memcpy(buffer, &one, sizeof one);
    Byte* const packet = buffer + offsetof(MIDIPacketList, packet);
    std::memcpy(packet + offsetof(MIDIPacket, timeStamp), &time, sizeof time);
    std::memcpy(packet + offsetof(MIDIPacket, length), &length, sizeof length);
    std::memcpy(packet + offsetof(MIDIPacket, data), data, kMessageBufferSize);
    MIDIReceived(source, reinterpret_cast<const MIDIPacketList*>(buffer));
}

// One ring's pending bytes through the parser of its port, in at most two
// runs (where the ring wraps). The parser's state is copied into locals for
// the drain and back once it ends, so that it can stay in registers across
// the bytes; a byte's arrival is converted only when it completes a message.
void DrainRing(Vade1394REZIDriver& d, UInt32 box, UInt32 port, const MIDIRingBuffer* ring, UInt32 readIndex,
               UInt32 writeIndex) {
    const ParserPort tables{d.mMessageLength[box][port], d.mMessageBuffer[box][port], d.mBytesExpected[box][port],
                            d.mRunningStatus[box][port], d.mInSysEx[box][port]};
    ParserState state = Load(tables);
    const MIDIEndpointRef source = d.mSources[box][port];
    auto run = [&](UInt32 from, UInt32 to) {
        const UInt8* const bytes = ring->data + from;
        const UInt64* const nanos = ring->timeNanos + from;
        ParseMIDIRun(
            state, bytes, to - from,
            [&](size_t at, const UInt8* message, UInt32 length) {
                DeliverMessage(source, AudioConvertNanosToHostTime(nanos[at]), message, UInt16(length));
            },
            [&](size_t at) {
                const UInt8 alone[kMessageBufferSize] = {bytes[at]};
                DeliverMessage(source, AudioConvertNanosToHostTime(nanos[at]), alone, 1);
            });
    };
    if (readIndex < writeIndex) {
        run(readIndex, writeIndex);
    } else {
        run(readIndex, kRingSlots);
        run(0, writeIndex);
    }
    Store(tables, state);
}

}  // namespace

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
            const UInt32 readIndex = RingLoadIndex(ring->readIndex);
            // An index outside the ring addresses nothing: leave the ring for this pass.
            if (!RingIndexValid(writeIndex) || !RingIndexValid(readIndex)) continue;
            if (readIndex != writeIndex) DrainRing(*this, box, port, ring, readIndex, writeIndex);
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
