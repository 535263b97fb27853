// Rebuilds MIDI messages from the byte stream of one input port: running
// status, system exclusive in pieces of up to four bytes, and timing clock
// (F8) and active sensing (FE) passed through at once, the message being
// assembled left as it was; the other real-time bytes cut it as any status
// byte does. The byte classes are the parser's column of MIDIStatus.h. The
// state lives in the driver's per-port tables; a ParserPort is a view of one
// port's entries.
#pragma once

#include <MIDIStatus.h>

#include <cstdint>

namespace Kestrane {

constexpr uint32_t kMessageBufferSize = 4;

struct ParserPort {
    uint8_t& messageLength;
    uint8_t* messageBuffer;  // kMessageBufferSize bytes
    uint32_t& bytesExpected;
    uint8_t& runningStatus;
    uint8_t& inSysEx;
};

// Feeds one byte. `deliverHeld()` hands the messageLength bytes held in the
// buffer on (the parser clears the length afterwards); `deliverByte(b)` hands
// a real-time byte on by itself, leaving the held message alone.
template <typename DeliverHeld, typename DeliverByte>
inline void ParseMIDIByte(const ParserPort& s, uint8_t b, DeliverHeld&& deliverHeld, DeliverByte&& deliverByte) {
    auto deliver = [&] {
        deliverHeld();
        s.messageLength = 0;
    };
    auto flush = [&] {
        if (s.messageLength != 0) deliver();
    };
    using olmar::midi::ParserRule;
    const ParserRule rule = olmar::midi::ParserRuleOf(b);
    const bool isStatus = rule != ParserRule::kData;

    if (rule == ParserRule::kPassThrough) {
        deliverByte(b);
        return;
    }

    if (s.inSysEx) {
        if (!isStatus) {
            s.messageBuffer[s.messageLength++] = b;
            if (s.messageLength == kMessageBufferSize) deliver();
            return;
        }
        if (rule == ParserRule::kSysExEnd) {
            // The exclusive mode stays on: data bytes after the end are still collected.
            s.messageBuffer[s.messageLength++] = b;
            deliver();
            return;
        }
        flush();
        s.inSysEx = 0;
    }

    if (rule == ParserRule::kSysExStart) {
        flush();
        s.inSysEx = 1;
        s.messageBuffer[0] = b;
        s.messageLength = 1;
        return;
    }
    if (isStatus) {
        flush();
        s.messageBuffer[0] = b;
        s.messageLength = 1;
        s.bytesExpected = olmar::midi::ParserDataBytes(b);
        if (s.bytesExpected == 0)
            deliver();
        else
            s.runningStatus = b;
        return;
    }
    if (s.bytesExpected != 0) {
        s.messageBuffer[s.messageLength++] = b;
        --s.bytesExpected;
        if (s.bytesExpected == 0 || s.messageLength == kMessageBufferSize) {
            deliver();
            s.bytesExpected = 0;
        }
        return;
    }
    if (s.runningStatus != 0) {
        s.messageBuffer[0] = s.runningStatus;
        s.messageBuffer[1] = b;
        s.messageLength = 2;
        s.bytesExpected = uint32_t(olmar::midi::ParserDataBytes(s.runningStatus)) - 1u;
        if (s.bytesExpected == 0) deliver();
        return;
    }
    // A data byte with no status to belong to.
}

}  // namespace Kestrane
