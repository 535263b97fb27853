// MIDI as people read it, for midiclient receive --decode: each message of
// a packet by name, its channel and values, in the manner of aseqdump
// (channels counted from 0). A system exclusive message that comes in
// pieces is told once, with its whole length, when its F7 comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace olmar::midi {

class MessageDecoder {
public:
    // One line per message that the packet completes (none for a piece of
    // system exclusive that is not the last).
    std::vector<std::string> Decode(const uint8_t* data, size_t size);

private:
    std::string One(const uint8_t* message, size_t size) const;

    uint8_t mStatus = 0;  // running status, channel messages only
    uint8_t mMessage[3] = {};  // the channel or system common message being read
    size_t mHave = 0;
    size_t mSysEx = 0;  // bytes of the system exclusive message so far; 0: none open
};

}  // namespace olmar::midi
