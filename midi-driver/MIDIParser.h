// Rebuilds MIDI messages from the byte stream of one input port: running
// status, system exclusive in pieces of up to four bytes, and timing clock
// (F8) and active sensing (FE) passed through at once, the message being
// assembled left as it was; the other real-time bytes cut it as any status
// byte does. The byte classes are the parser's column of MIDIStatus.h. A
// port's state is one ParserState, which the driver keeps per box and port.
#pragma once

#include <MIDIStatus.h>
#include "MIDIParserSteps.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kestrane {

// One port's parser state. The driver's five parser tables, indexed by box
// and port, are an array of these: each field is one table's entry, in the
// tables' order and with their meaning.
struct ParserState {
    uint8_t messageLength;  // mMessageLength: the bytes held in messageBuffer, 0 to 4
    uint8_t messageBuffer[kMessageBufferSize];  // mMessageBuffer: the message or exclusive piece being assembled
    uint32_t bytesExpected;  // mBytesExpected: data bytes still wanted before it is complete, 0 to 2
    uint8_t runningStatus;  // mRunningStatus: the last status that takes data bytes; 0 for none
    uint8_t inSysEx;  // mInSysEx: nonzero in system exclusive mode
};

// Feeds a run of bytes to a port's parser. `deliver(i, message, length)`
// hands on, in order, a message that byte i completed or cut short, or byte
// i passed through by itself (the message being assembled left as it was):
// `message` points to kMessageBufferSize bytes, of which the first `length`
// are the message's.
//
// The state stays in registers for the run, the held bytes as one word; it
// goes back to `state` at the end. The run is taken several bytes a step
// where it can be: inside system exclusive four data bytes at a time, and at
// a message boundary the whole messages of a block of 64 bytes, the next
// block starting where the last whole message ended. What those steps leave
// (a status that cuts a message short, system exclusive starting or ending,
// the run's last bytes) goes through the rules byte by byte; the messages
// are the same either way (MIDIParserSteps.h says why). A run of one byte
// goes byte by byte.
template <typename Deliver>
inline void ParseMIDIRun(ParserState& state, const uint8_t* bytes, size_t count, Deliver&& deliver) {
    RunState s{0, state.messageLength, state.bytesExpected, state.runningStatus, state.inSysEx != 0};
    std::memcpy(&s.held, state.messageBuffer, sizeof s.held);
    size_t i = 0;
    while (i < count) {
        if (s.inSysEx) {
            i = TakeSysExWords(s, bytes, i, count, deliver);
        } else if (s.AtMessageBoundary() && count - i >= kShortestBlockRun) {
            const uint32_t took = TakeBlock(s, bytes, i, count, deliver);
            if (took != 0) {
                i += took;
                continue;
            }
        }
        if (i >= count) break;
        StepByte(s, bytes[i], i, deliver);
        ++i;
    }
    state.messageLength = uint8_t(s.length);
    std::memcpy(state.messageBuffer, &s.held, sizeof s.held);
    state.bytesExpected = s.expected;
    state.runningStatus = s.running;
    state.inSysEx = s.inSysEx;
}

// Feeds one byte to a port's parser by the rules alone. While
// `deliverHeld()` runs, messageLength and messageBuffer hold the message
// being delivered; the run writes the state after its last delivery, so
// that they end as the rules leave them. `deliverByte(b)` hands a byte on
// by itself.
template <typename DeliverHeld, typename DeliverByte>
inline void ParseMIDIByte(ParserState& state, uint8_t b, DeliverHeld&& deliverHeld, DeliverByte&& deliverByte) {
    // A byte passed through is all that byte hands on: it neither completes
    // nor cuts a message.
    const bool passes = olmar::midi::ParserRuleOf(b) == olmar::midi::ParserRule::kPassThrough;
    ParseMIDIRun(state, &b, 1, [&](size_t, const uint8_t* message, uint32_t length) {
        if (passes) return deliverByte(b);
        state.messageLength = uint8_t(length);
        std::memmove(state.messageBuffer, message, kMessageBufferSize);
        deliverHeld();
    });
}

}  // namespace Kestrane
