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

// One message in a list of its own, as the byte-at-a-time path hands them on.
void SendOne(MIDIEndpointRef source, UInt64 hostTime, const Byte* data, ByteCount length) {
    alignas(8) Byte buffer[512];
    MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* packet = MIDIPacketListInit(list);
    MIDIPacketListAdd(list, sizeof buffer, packet, hostTime, length, data);
    if (list->numPackets != 0) MIDIReceived(source, list);
}

// About 600 packets of up to four bytes: a ring's messages in one list for
// most streams (a ring of 1023 one-byte messages takes two).
constexpr size_t kDrainListSize = 8192;

// The messages of one ring's drain, as packets of a list that goes to the
// server whole: one MIDIReceived a drain rather than one a message (a list
// full before the drain ends goes then, and another starts). Each message
// is a packet of its own, stamped with its own time, in order. The list's
// bytes are the caller's, apart from the cursor, so that writing a packet
// leaves the cursor in a register.
class DrainList {
public:
    DrainList(MIDIEndpointRef source, Byte* buffer) : mSource(source), mBuffer(buffer) {}
    DrainList(const DrainList&) = delete;
    DrainList& operator=(const DrainList&) = delete;

    // `data` holds kMessageBufferSize bytes, the message's first: they go
    // as one word, with no call to copy them. `nanos` is the arrival of its
    // last byte, converted here by the inline form of the host time call,
    // so that the parser's loop makes no call per message.
    void Add(UInt64 nanos, const Byte* data, UInt16 length) {
        if (__builtin_expect(mNext > mLast, 0)) Send();
        const MIDITimeStamp time = AudioConvertNanosToHostTimeInline(nanos);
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
        mNext = mBuffer + kFirst;
        mCount = 0;
    }

private:
    static constexpr size_t kHeader = kMIDIPacketHeaderSize;
    static constexpr size_t kFirst = offsetof(MIDIPacketList, packet);
    const MIDIEndpointRef mSource;
    Byte* const mBuffer;  // kDrainListSize bytes, 8-aligned
    // The last place a packet's header and word still fit.
    Byte* const mLast = mBuffer + kDrainListSize - (kHeader + kMessageBufferSize);
    Byte* mNext = mBuffer + kFirst;
    UInt32 mCount = 0;
};

// One ring's pending bytes through the parser of its port, in at most two
// runs (where the ring wraps); the parser keeps the state in registers for
// a run. A byte's arrival is converted only when it completes a message.
void DrainRing(ParserState& state, MIDIEndpointRef source, const MIDIRingBuffer* ring, UInt32 readIndex,
               UInt32 writeIndex) {
    alignas(8) Byte buffer[kDrainListSize];
    DrainList list(source, buffer);
    // The runs in order through one call of the parser, which is then inlined
    // here: the list and the stamps' base stay in registers, where a call
    // made through a pointer to the callback would reload them per message.
    const bool wraps = readIndex >= writeIndex;
    const UInt32 starts[2] = {readIndex, 0}, ends[2] = {wraps ? kRingSlots : writeIndex, writeIndex};
    for (int n = 0; n < (wraps ? 2 : 1); ++n) {
        const UInt64* const nanos = ring->timeNanos + starts[n];
        ParseMIDIRun(
            state, ring->data + starts[n], ends[n] - starts[n],
            [&](size_t at, const UInt8* message, UInt32 length) { list.Add(nanos[at], message, UInt16(length)); });
    }
    list.Send();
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
            if (readIndex != writeIndex)
                DrainRing(mParserState[box][port], mSources[box][port], ring, readIndex, writeIndex);
            RingStoreIndex(ring->readIndex, writeIndex);
        }
    }
}

void Vade1394REZIDriver::MIDIParseData(UInt32 box, UInt32 port, UInt8 byte, UInt64 hostTime) {
    if (box >= UInt32(kBoxes) || port >= UInt32(kPorts)) return;
    ParseMIDIByte(
        mParserState[box][port], byte, [&] { SendPacketToClient(box, port, hostTime); },
        [&](UInt8 realTime) { SendOne(mSources[box][port], hostTime, &realTime, 1); });
}

void Vade1394REZIDriver::SendPacketToClient(UInt32 box, UInt32 port, UInt64 hostTime) {
    const ParserState& state = mParserState[box][port];
    if (state.messageLength != 0) SendOne(mSources[box][port], hostTime, state.messageBuffer, state.messageLength);
}
