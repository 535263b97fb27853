// Rebuilds MIDI messages from the byte stream of one input port: running
// status, system exclusive in pieces of up to four bytes, real-time bytes
// passed through at once. The state lives in the driver's per-port tables;
// a ParserPort is a view of one port's entries.
#pragma once

#include <cstdint>

namespace Kestrane {

constexpr uint32_t kMessageBufferSize = 4;

// Data bytes a status byte expects; 0xF0 opens system exclusive and has no class.
constexpr uint32_t DataBytesFor(uint8_t status) {
    if (status < 0xC0) return 2;  // note off/on, poly pressure, control change
    if (status < 0xE0) return 1;  // program change, channel pressure
    if (status < 0xF0) return 2;  // pitch bend
    switch (status) {
    case 0xF1:
    case 0xF3: return 1;
    case 0xF2:
    case 0xF4:
    case 0xF5:
    case 0xF7:
    case 0xF9: return 2;
    default: return 0;
    }
}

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
    const bool isStatus = b >= 0x80;

    if (b == 0xF8 || b == 0xFE) {
        deliverByte(b);
        return;
    }

    if (s.inSysEx) {
        if (!isStatus) {
            s.messageBuffer[s.messageLength++] = b;
            if (s.messageLength == kMessageBufferSize) deliver();
            return;
        }
        if (b == 0xF7) {
            // The exclusive mode stays on: data bytes after the end are still collected.
            s.messageBuffer[s.messageLength++] = b;
            deliver();
            return;
        }
        flush();
        s.inSysEx = 0;
    }

    if (b == 0xF0) {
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
        s.bytesExpected = DataBytesFor(b);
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
        s.bytesExpected = DataBytesFor(s.runningStatus) - 1;
        if (s.bytesExpected == 0) deliver();
        return;
    }
    // A data byte with no status to belong to.
}

}  // namespace Kestrane
