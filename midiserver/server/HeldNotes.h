// The notes one sender holds on one destination: note-ons that went out
// without their note-off, so that they can be let go when the sender goes
// away, the destination's device goes offline or midiserver stops. A bit
// per channel and note, kept as packets pass, without allocation.
#pragma once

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
            if (b >= 0xF8) continue;  // real-time, anywhere
            if (b >= 0x80) {
                mStatus = b < 0xF0 ? b : 0;  // system messages end running status
                mHave = 0;
                continue;
            }
            if (mStatus == 0) continue;
            const uint8_t kind = mStatus & 0xF0;
            if (kind == 0xC0 || kind == 0xD0) continue;  // one data byte: nothing to follow
            if (mHave == 0) {
                mFirst = b;
                mHave = 1;
                continue;
            }
            mHave = 0;
            const unsigned channel = mStatus & 0x0F;
            if (kind == 0x90 && b != 0)
                Set(channel, mFirst);
            else if (kind == 0x80 || kind == 0x90)
                Clear(channel, mFirst);
            else if (kind == 0xB0 && (mFirst == 0x7B || mFirst == 0x78))
                ClearChannel(channel);  // all notes / sound off
        }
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
                    out[n++] = uint8_t(0x80 | channel);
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
