// Rebuilds MIDI messages from the byte stream of one input port: running
// status, system exclusive in pieces of up to four bytes, and timing clock
// (F8) and active sensing (FE) passed through at once, the message being
// assembled left as it was; the other real-time bytes cut it as any status
// byte does. The byte classes are the parser's column of MIDIStatus.h. The
// state lives in the driver's per-port tables; a ParserPort is a view of one
// port's entries, a ParserState a copy of them that a drain keeps in
// registers.
#pragma once

#include <MIDIStatus.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kestrane {

constexpr uint32_t kMessageBufferSize = 4;

struct ParserPort {
    uint8_t& messageLength;
    uint8_t* messageBuffer;  // kMessageBufferSize bytes
    uint32_t& bytesExpected;
    uint8_t& runningStatus;
    uint8_t& inSysEx;
};

struct ParserState {
    uint8_t messageLength;
    uint8_t messageBuffer[kMessageBufferSize];
    uint32_t bytesExpected;
    uint8_t runningStatus;
    uint8_t inSysEx;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the held bytes are kept as a word, the first in its low byte");

// A mask of the first n bytes (0 to 4) of a word.
constexpr uint32_t FirstBytes(uint32_t n) { return uint32_t((uint64_t(1) << (8 * n)) - 1); }

// Feeds a run of bytes to a port's parser. `deliverHeld(i, bytes, length)`
// hands on a message that byte i completed or that byte i cut short: the
// `length` bytes held, `bytes` being the whole buffer at that moment;
// `deliverByte(i)` hands byte i on by itself, leaving the held message alone.
//
// The state stays in registers for the run, the held bytes as one word; it
// goes back to `state` at the end.
template <typename DeliverHeld, typename DeliverByte>
inline void ParseMIDIRun(ParserState& state, const uint8_t* bytes, size_t count, DeliverHeld&& deliverHeld,
                         DeliverByte&& deliverByte) {
    using olmar::midi::ParserDataBytes;
    using olmar::midi::ParserRule;
    using olmar::midi::ParserRuleOf;
    uint32_t held;
    std::memcpy(&held, state.messageBuffer, sizeof held);
    uint32_t length = state.messageLength, expected = state.bytesExpected;
    uint8_t running = state.runningStatus;
    bool inSysEx = state.inSysEx != 0;

    auto deliver = [&](size_t at) {
        uint8_t message[kMessageBufferSize];
        std::memcpy(message, &held, sizeof message);
        deliverHeld(at, static_cast<const uint8_t*>(message), length);
        length = 0;
    };
    auto flush = [&](size_t at) {
        if (length != 0) deliver(at);
    };
    // buffer[length++] = b
    auto append = [&](uint8_t b) {
        const uint32_t shift = 8 * length;
        held = (held & ~(0xFFu << shift)) | uint32_t(b) << shift;
        ++length;
    };
    // The first n bytes of `packed` into the buffer, the others left as they are.
    auto hold = [&](uint32_t packed, uint32_t n) {
        held = (held & ~FirstBytes(n)) | (packed & FirstBytes(n));
        length = n;
    };

    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        const ParserRule rule = ParserRuleOf(b);
        if (rule == ParserRule::kData) {
            if (inSysEx) {
                append(b);
                if (length == kMessageBufferSize) deliver(i);
            } else if (expected != 0) {
                append(b);
                --expected;
                if (expected == 0 || length == kMessageBufferSize) {
                    deliver(i);
                    expected = 0;
                }
            } else if (running != 0) {
                // A new message under running status.
                hold(uint32_t(running) | uint32_t(b) << 8, 2);
                expected = ParserDataBytes(running) - 1u;
                if (expected == 0) deliver(i);
            }
            // A data byte with no status to belong to is dropped.
            continue;
        }
        if (rule == ParserRule::kPassThrough) {
            deliverByte(i);
            continue;
        }
        if (inSysEx) {
            if (rule == ParserRule::kSysExEnd) {
                // The exclusive mode stays on: data bytes after the end are still collected.
                append(b);
                deliver(i);
                continue;
            }
            flush(i);
            inSysEx = false;
        }
        flush(i);
        hold(b, 1);
        if (rule == ParserRule::kSysExStart) {
            inSysEx = true;
            continue;
        }
        expected = ParserDataBytes(b);
        if (expected == 0)
            deliver(i);
        else
            running = b;
    }

    state.messageLength = uint8_t(length);
    std::memcpy(state.messageBuffer, &held, sizeof held);
    state.bytesExpected = expected;
    state.runningStatus = running;
    state.inSysEx = inSysEx;
}

inline ParserState Load(const ParserPort& p) {
    ParserState s{p.messageLength, {}, p.bytesExpected, p.runningStatus, p.inSysEx};
    for (uint32_t i = 0; i < kMessageBufferSize; ++i) s.messageBuffer[i] = p.messageBuffer[i];
    return s;
}

inline void Store(const ParserPort& p, const ParserState& s) {
    p.messageLength = s.messageLength;
    for (uint32_t i = 0; i < kMessageBufferSize; ++i) p.messageBuffer[i] = s.messageBuffer[i];
    p.bytesExpected = s.bytesExpected;
    p.runningStatus = s.runningStatus;
    p.inSysEx = s.inSysEx;
}

// Feeds one byte to the port's entries in the driver's tables, which hold
// the message being delivered while `deliverHeld()` runs; `deliverByte(b)`
// hands a byte on by itself.
template <typename DeliverHeld, typename DeliverByte>
inline void ParseMIDIByte(const ParserPort& port, uint8_t b, DeliverHeld&& deliverHeld, DeliverByte&& deliverByte) {
    ParserState state = Load(port);
    ParseMIDIRun(
        state, &b, 1,
        [&](size_t, const uint8_t* message, uint32_t length) {
            port.messageLength = uint8_t(length);
            std::memcpy(port.messageBuffer, message, kMessageBufferSize);
            deliverHeld();
        },
        [&](size_t) { deliverByte(b); });
    Store(port, state);
}

}  // namespace Kestrane
