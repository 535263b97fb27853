// The notes one sender holds on one destination: note-ons that went out
// without their note-off, so that they can be let go when the sender goes
// away, the destination's device goes offline or midiserver stops. A bit
// per channel and note, kept as packets pass, without allocation.
#pragma once

#include <MIDIStatus.h>

#include <cstddef>
#include <cstdint>

namespace olmar::midi {

class HeldNotes {
public:
    // Follows the messages of one packet. Running status carries from one
    // packet to the next, as a sender's byte stream does; system exclusive
    // and real-time bytes leave the notes alone.
    void Follow(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            const uint8_t b = data[i];
            if (IsRealTime(b)) continue;  // anywhere
            if (IsStatus(b)) {
                mStatus = IsChannel(b) ? b : 0;  // system messages end running status
                mHave = 0;
                continue;
            }
            if (mStatus == 0) continue;
            if (DataBytes(mStatus) == 1) continue;  // nothing to follow
            if (mHave == 0) {
                mFirst = b;
                mHave = 1;
                continue;
            }
            mHave = 0;
            Message(mStatus, mFirst, b);
        }
    }

    // One whole channel message of two data bytes, for a caller that
    // follows the stream itself.
    void Message(uint8_t status, uint8_t first, uint8_t second) {
        const uint8_t command = CommandOf(status);
        const unsigned channel = ChannelOf(status);
        if (command == kNoteOn && second != 0)
            Set(channel, first);
        else if (command == kNoteOff || command == kNoteOn)
            Clear(channel, first);
        else if (command == kControlChange && (first == kAllNotesOff || first == kAllSoundOff))
            ClearChannel(channel);  // all notes / sound off
    }

    bool Any() const {
        for (uint64_t word : mBits)
            if (word) return true;
        return false;
    }

    // The note-offs of everything held, three bytes each, at most
    // kMaxReleaseBytes; forgets them.
    static constexpr size_t kMaxReleaseBytes = 16 * 128 * 3;
    size_t Release(uint8_t* out) {
        size_t n = 0;
        for (unsigned channel = 0; channel < 16; ++channel)
            for (unsigned note = 0; note < 128; ++note)
                if (Held(channel, note)) {
                    out[n++] = ChannelStatus(kNoteOff, channel);
                    out[n++] = uint8_t(note);
                    out[n++] = 0x40;
                }
        for (uint64_t& word : mBits) word = 0;
        mStatus = 0;
        mHave = 0;
        return n;
    }

    bool Held(unsigned channel, unsigned note) const { return (mBits[channel * 2 + note / 64] >> (note % 64)) & 1; }

private:
    void Set(unsigned channel, unsigned note) { mBits[channel * 2 + note / 64] |= uint64_t(1) << (note % 64); }
    void Clear(unsigned channel, unsigned note) { mBits[channel * 2 + note / 64] &= ~(uint64_t(1) << (note % 64)); }
    void ClearChannel(unsigned channel) { mBits[channel * 2] = mBits[channel * 2 + 1] = 0; }

    uint64_t mBits[32] = {};
    uint8_t mStatus = 0;  // running status, channel messages only
    uint8_t mFirst = 0;  // the first data byte of a two-byte message
    uint8_t mHave = 0;  // data bytes of the current message so far
};

}  // namespace olmar::midi
