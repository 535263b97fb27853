// Puts a source's packets together into whole MIDI messages, for JACK, where
// each event is one message. The driver hands over a sysex message in pieces
// and everything else whole, each channel message with its status byte: there
// is no running status to undo, so a data byte without a status before it has
// nothing to belong to and is left out. A real-time byte leaves on its own at
// once, also from inside a sysex. A sysex longer than `capacity` leaves in
// order, in pieces of that size; one that another status cuts short leaves as
// far as it came. Each message is stamped with the time of the packet that
// completed it. Allocates only when made.
#pragma once

#include <CoreMIDI/MIDIServices.h>
#include <MIDIStatus.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace olmar::midi {

class MessageAssembler {
public:
    explicit MessageAssembler(size_t capacity) : mCapacity(capacity), mMessage(new uint8_t[capacity]) {}

    // emit(const uint8_t* bytes, size_t length, uint64_t time) for each message.
    template <typename Emit>
    void Take(const MIDIPacketList* list, Emit&& emit) {
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet))
            for (UInt16 k = 0; k < packet->length; ++k) Byte(packet->data[k], packet->timeStamp, emit);
    }

private:
    // The length of a message that starts with this status byte, 0 for one
    // that is not sent on its own (F7 without its sysex).
    static size_t Wanted(uint8_t status) { return IsEndOfSysEx(status) ? 0 : MessageLength(status); }

    template <typename Emit>
    void Byte(uint8_t b, uint64_t time, Emit& emit) {
        if (IsRealTime(b)) {
            emit(&b, 1, time);
            return;
        }
        if (mInSysex) {
            if (mLength == mCapacity) {
                emit(mMessage.get(), mLength, time);
                mLength = 0;
            }
            if (IsData(b) || IsEndOfSysEx(b)) {
                mMessage[mLength++] = b;
                if (IsEndOfSysEx(b)) {
                    emit(mMessage.get(), mLength, time);
                    mLength = 0;
                    mInSysex = false;
                }
                return;
            }
            if (mLength > 0) emit(mMessage.get(), mLength, time);
            mLength = 0;
            mInSysex = false;
        }
        if (IsSysEx(b)) {
            mInSysex = true;
            mMessage[0] = b;
            mLength = 1;
            mWanted = 0;
            return;
        }
        if (IsStatus(b)) {
            mWanted = Wanted(b);
            mMessage[0] = b;
            mLength = 1;
        } else if (mWanted == 0 || mLength >= mWanted) {
            return;
        } else {
            mMessage[mLength++] = b;
        }
        if (mWanted != 0 && mLength == mWanted) {
            emit(mMessage.get(), mLength, time);
            mLength = 0;
            mWanted = 0;
        }
    }

    const size_t mCapacity;
    std::unique_ptr<uint8_t[]> mMessage;
    size_t mLength = 0;
    size_t mWanted = 0;  // a channel or common message's length; 0 none
    bool mInSysex = false;
};

}  // namespace olmar::midi
