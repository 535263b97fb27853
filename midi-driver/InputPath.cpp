// The input pass: drains the ring of every enabled source through that
// port's parser and hands the finished messages to the MIDI server, a
// packet each, stamped with the host time of the byte that completed it,
// in one packet list per ring.
#include "MIDIParser.h"
#include "MIDIRing.h"
#include "Vade1394REZIDriver.h"

#include <CoreAudio/HostTime.h>

#include <cstring>

using namespace Kestrane;

namespace {

constexpr ByteCount kPacketListSize = 512;

// The messages of one ring's drain, as packets of a list that goes to the
// server whole: one MIDIReceived a drain rather than one a message (a list
// full before the drain ends goes then, and another starts). Each message
// is a packet of its own, stamped with its own time, in order.
class DrainList {
public:
    explicit DrainList(MIDIEndpointRef source) : mSource(source) {}
    DrainList(const DrainList&) = delete;
    DrainList& operator=(const DrainList&) = delete;

    // `data` holds kMessageBufferSize bytes, the message's first: they go
    // as one word, with no call to copy them.
    void Add(MIDITimeStamp time, const Byte* data, UInt16 length) {
        if (size_t(mEnd - mNext) < kHeader + kMessageBufferSize) Send();
        std::memcpy(mNext + offsetof(MIDIPacket, timeStamp), &time, sizeof time);
        std::memcpy(mNext + offsetof(MIDIPacket, length), &length, sizeof length);
        std::memcpy(mNext + kHeader, data, kMessageBufferSize);
        mNext += kHeader + length;
        ++mCount;
    }

    // What the list holds, to the server.
    void Send() {
        if (mCount == 0) return;
        std::memcpy(mBuffer, &mCount, sizeof mCount);
        MIDIReceived(mSource, reinterpret_cast<const MIDIPacketList*>(mBuffer));
        mCount = 0;
        mNext = mBuffer + offsetof(MIDIPacketList, packet);
    }

private:
    static constexpr size_t kHeader = offsetof(MIDIPacket, data);
    const MIDIEndpointRef mSource;
    UInt32 mCount = 0;
    // About 600 packets of up to four bytes: a ring's messages in one list for
    // most streams (a ring of 1023 one-byte messages takes two).
    alignas(8) Byte mBuffer[8192];
    Byte* mNext = mBuffer + offsetof(MIDIPacketList, packet);
    Byte* const mEnd = mBuffer + sizeof mBuffer;
};

// One ring's pending bytes through the parser of its port, in at most two
// runs (where the ring wraps). The parser's state is copied into locals for
// the drain and back once it ends, so that it can stay in registers across
// the bytes; a byte's arrival is converted only when it completes a message.
void DrainRing(Vade1394REZIDriver& d, UInt32 box, UInt32 port, const MIDIRingBuffer* ring, UInt32 readIndex,
               UInt32 writeIndex) {
    const ParserPort tables{d.mMessageLength[box][port], d.mMessageBuffer[box][port], d.mBytesExpected[box][port],
                            d.mRunningStatus[box][port], d.mInSysEx[box][port]};
    ParserState state = Load(tables);
    DrainList list(d.mSources[box][port]);
    auto run = [&](UInt32 from, UInt32 to) {
        const UInt64* const nanos = ring->timeNanos + from;
        ParseMIDIRun(state, ring->data + from, to - from, [&](size_t at, const UInt8* message, UInt32 length) {
            list.Add(AudioConvertNanosToHostTime(nanos[at]), message, UInt16(length));
        });
    };
    if (readIndex < writeIndex) {
        run(readIndex, writeIndex);
    } else {
        run(readIndex, kRingSlots);
        run(0, writeIndex);
    }
    list.Send();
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
