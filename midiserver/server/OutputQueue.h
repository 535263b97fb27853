// The packets that a destination's output could not take yet, whoever sent
// them, in the order they came, handed to the driver as its ring drains.
//
// They are kept as the packets of a packet list (time stamp, length, bytes,
// one after another), so that what waits is handed to the driver's Send in
// place: the four bytes before the first packet take the list's count. A
// packet longer than kPiece is kept as pieces of at most kPiece bytes, all
// with its time stamp, cut only between two messages or inside a system
// exclusive message: the ring (1023 bytes) takes a piece once it has that
// much room, and a message never waits in halves. The driver takes whole
// packets from the first on while they fit and says how many went, so each
// Drain costs about what fits in the ring, however much waits.
//
// One destination's lock guards it; it allocates only when it must grow
// (a destination that is behind), and keeps what it grew to.
#pragma once

#include <CoreMIDI/MIDIDriver.h>
#include <CoreMIDI/MIDIServices.h>
#include <MIDIStatus.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace olmar::midi {

// Where a run of MIDI bytes may be cut without tearing a message: between
// two messages, or anywhere inside a system exclusive message. It follows
// running status; what came before the first byte it sees is unknown, and a
// data byte with no status before it is taken as a message of its own.
class MessageCuts {
public:
    // The length of the longest start of bytes[0, size) no longer than max
    // that ends at a cut (max when there is none, which takes more than
    // max bytes of one message with real-time bytes inside it), and follows
    // the bytes up to there.
    size_t Next(const uint8_t* bytes, size_t size, size_t max) {
        const size_t limit = size < max ? size : max;
        size_t cut = 0;
        State atCut = mState;
        for (size_t i = 0; i < limit; ++i) {
            Follow(bytes[i]);
            if (AtCut()) {
                cut = i + 1;
                atCut = mState;
            }
        }
        if (cut == 0) return limit;  // mState is where the bytes left it
        mState = atCut;
        return cut;
    }

private:
    struct State {
        uint8_t running = 0;  // a channel status, for running status
        uint8_t left = 0;  // data bytes the current message still needs
        bool inSysex = false;
    };

    bool AtCut() const { return mState.inSysex || mState.left == 0; }

    void Follow(uint8_t b) {
        if (IsRealTime(b)) return;  // a message of its own, anywhere
        if (IsSysEx(b)) {
            mState = {0, 0, true};
        } else if (IsStatus(b)) {
            mState.inSysex = false;
            mState.running = IsChannel(b) ? b : 0;  // system messages end running status
            mState.left = DataBytes(b);
        } else if (mState.inSysex) {
        } else if (mState.left > 0) {
            --mState.left;
        } else if (mState.running) {
            mState.left = uint8_t(DataBytes(mState.running) - 1);  // a new message under running status
        }
    }

    State mState;
};

class OutputQueue {
public:
    // The longest piece kept: a quarter of the ring, so that the ring is
    // never far from full while pieces wait.
    static constexpr size_t kPiece = 256;
    // How much may wait, in the bytes of its packets (10 of header each):
    // a whole list of the largest size a client may send (1 MiB), with the
    // headers of its pieces, fits into an empty queue. Note-offs and all
    // notes off (Append with reserve) may go past it.
    static constexpr size_t kBound = (size_t(1) << 20) + (size_t(64) << 10);

    bool Empty() const { return mCount == 0; }
    // Bytes waiting, headers included.
    size_t Bytes() const { return mTail - mHead; }
    // Packets handed to the driver so far, pieces counted one by one; with
    // Appended, what a sender waits for to see its packets gone.
    uint64_t Handed() const { return mHanded; }
    uint64_t Appended() const { return mAppended; }

    // Appends the `count` packets from `first` on (as a packet list lays them
    // out), from the first that passes the bound on no more unless reserve;
    // returns how many it took.
    uint32_t Append(const MIDIPacket* first, uint32_t count, bool reserve) {
        const MIDIPacket* packet = first;
        uint32_t taken = 0;
        for (; taken < count; ++taken, packet = MIDIPacketNext(packet)) {
            const size_t length = packet->length;
            const size_t pieces = length <= kPiece ? 1 : (length + kPiece - 1) / kPiece;
            // At least this much; a cut before a piece is full adds a header.
            const size_t need = length + kHeader * pieces;
            if (!reserve && Bytes() + need > kBound) break;
            AppendPacket(packet->timeStamp, packet->data, length);
        }
        return taken;
    }

    // Hands what waits to send (OSStatus(const MIDIPacketList*)) and drops
    // what it took; the status, 0 when all of it went.
    template <typename SendFn>
    OSStatus Drain(SendFn&& send) {
        if (mCount == 0) return 0;
        uint8_t* list = mBuffer.data() + mHead - sizeof(UInt32);
        const UInt32 count = mCount;
        std::memcpy(list, &count, sizeof count);
        const OSStatus status = send(reinterpret_cast<const MIDIPacketList*>(list));
        UInt32 sent = 0;
        if (status == 0)
            sent = count;
        else if (!MIDIStatusIsPacketsCut(status, &sent))
            return status;
        Consume(sent < count ? sent : count);
        return status;
    }

    // Forgets what waits; how many packets (pieces) that was.
    uint64_t Clear() {
        const uint64_t dropped = mCount;
        mHanded += mCount;  // gone, as far as a waiting sender is concerned
        mCount = 0;
        mHead = mTail = sizeof(UInt32);
        return dropped;
    }

private:
    static constexpr size_t kHeader = sizeof(MIDITimeStamp) + sizeof(UInt16);

    void AppendPacket(MIDITimeStamp time, const uint8_t* data, size_t length) {
        if (length <= kPiece) return AppendPiece(time, data, length);
        MessageCuts cuts;
        for (size_t at = 0; at < length;) {
            const size_t piece = cuts.Next(data + at, length - at, kPiece);
            AppendPiece(time, data + at, piece);
            at += piece;
        }
    }

    void AppendPiece(MIDITimeStamp time, const uint8_t* data, size_t length) {
        Reserve(kHeader + length);
        uint8_t* at = mBuffer.data() + mTail;
        const UInt16 length16 = UInt16(length);
        std::memcpy(at, &time, sizeof time);
        std::memcpy(at + sizeof time, &length16, sizeof length16);
        std::memcpy(at + kHeader, data, length);
        mTail += kHeader + length;
        ++mCount;
        ++mAppended;
    }

    // Room for `size` more bytes at the tail: what waits moves to the front
    // when that makes room enough, otherwise the buffer grows.
    void Reserve(size_t size) {
        if (mTail + size <= mBuffer.size()) return;
        const size_t live = mTail - mHead;
        if (mHead > sizeof(UInt32) && sizeof(UInt32) + live + size <= mBuffer.size() && live <= mBuffer.size() / 2) {
            std::memmove(mBuffer.data() + sizeof(UInt32), mBuffer.data() + mHead, live);
            mHead = sizeof(UInt32);
            mTail = mHead + live;
            return;
        }
        size_t capacity = mBuffer.empty() ? size_t(16) << 10 : mBuffer.size() * 2;
        while (capacity < sizeof(UInt32) + live + size) capacity *= 2;
        std::vector<uint8_t> grown(capacity);
        std::memcpy(grown.data() + sizeof(UInt32), mBuffer.data() + mHead, live);
        mBuffer.swap(grown);
        mHead = sizeof(UInt32);
        mTail = mHead + live;
    }

    void Consume(UInt32 packets) {
        for (UInt32 i = 0; i < packets; ++i) {
            UInt16 length;
            std::memcpy(&length, mBuffer.data() + mHead + sizeof(MIDITimeStamp), sizeof length);
            mHead += kHeader + length;
        }
        mCount -= packets;
        mHanded += packets;
        if (mCount == 0) mHead = mTail = sizeof(UInt32);
    }

    std::vector<uint8_t> mBuffer;
    size_t mHead = sizeof(UInt32), mTail = sizeof(UInt32);  // [mHead, mTail): the packets waiting
    UInt32 mCount = 0;
    uint64_t mHanded = 0, mAppended = 0;
};

}  // namespace olmar::midi
