// Rebuilds MIDI messages from the byte stream of one input port: running
// status, system exclusive in pieces of up to four bytes, and timing clock
// (F8) and active sensing (FE) passed through at once, the message being
// assembled left as it was; the other real-time bytes cut it as any status
// byte does. The byte classes are the parser's column of MIDIStatus.h. The
// state lives in the driver's per-port tables; a ParserPort is a view of one
// port's entries, a ParserState a copy of them that a drain keeps in
// registers.
//
// The rules are applied once, at compile time, to every state a port can be
// in and every class of byte, into a table of steps; a run then takes one
// step per byte without a branch on what the byte is, and collects the
// messages it finishes in a block before handing them on. A branch on the
// byte's class costs a misprediction for most messages of a live stream,
// whose kinds follow no pattern.
#pragma once

#include <MIDIStatus.h>

#include <array>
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

namespace parser_steps {

using olmar::midi::ParserRule;

// A port's state as the rules see it: exclusive mode, the bytes held (a
// full buffer is handed on at once, so 0 to 3 between bytes), the data
// bytes expected (0 to 2) and those of the running status (0 for none).
struct Abstract {
    uint32_t inSysEx, length, expected, runningData;
};
constexpr uint32_t kStates = 2 * 4 * 3 * 3;
constexpr uint32_t kClasses = 8;  // a column per ParserRule
constexpr uint32_t Index(const Abstract& a) {
    return ((a.inSysEx * 4 + a.length) * 3 + a.expected) * 3 + a.runningData;
}
constexpr Abstract FromIndex(uint32_t i) { return Abstract{i / 36, i / 9 % 4, i / 3 % 3, i % 3}; }

// The data bytes a status byte of this class waits for.
constexpr uint32_t DataBytesOf(ParserRule rule) {
    return rule == ParserRule::kStatus1 ? 1 : rule == ParserRule::kStatus2 || rule == ParserRule::kSysExEnd ? 2 : 0;
}
constexpr bool DataBytesFollowTheRule() {
    for (unsigned b = 0x80; b < 0x100; ++b) {
        const ParserRule rule = olmar::midi::ParserRuleOf(uint8_t(b));
        if (rule != ParserRule::kSysExStart && DataBytesOf(rule) != olmar::midi::ParserDataBytes(uint8_t(b)))
            return false;
    }
    return true;
}
static_assert(DataBytesFollowTheRule(), "a status byte's data bytes follow from its parser rule");

// What one byte does. The byte b goes into the held bytes and the running
// status as
//   held = (held & ~put) | ((b << shift | (running & fromRunning)) & put),
//   running = (running & ~putRunning) | (b & putRunning),
// and a message it finishes goes out after that: the held bytes, or b
// alone; one it cuts short goes out before. A step is 32 bytes, and `next`
// is the byte offset of the next state's row, so that finding a byte's
// step is one load from the step before.
struct alignas(32) Step {
    uint32_t put;
    uint32_t putRunning;  // 0xFF or 0
    uint64_t lengthTag;  // the finished message's length, where a message's record holds it
    uint32_t next;
    uint32_t alone;  // all ones when the finished message is the byte by itself
    uint8_t shift;
    uint8_t fromRunning;  // 0xFF or 0
    uint8_t flush;  // the length of the message cut short, 0 for none
    uint8_t emit;  // 1 when the byte finishes a message
};
static_assert(sizeof(Step) == 32, "a step's offset is its index times 32");

// A message handed on: its bytes in the low word, the offset in the block
// of the byte that finished it (or cut it short) at bit 32, its length at bit 48.
constexpr uint32_t kAtShift = 32, kLengthShift = 48;

// The parser's rules for one byte of class `rule` in state `a`.
constexpr Step Make(Abstract a, ParserRule rule) {
    Step st{};
    auto append = [&] {
        st.put = uint32_t(0xFF) << (8 * a.length);
        st.shift = uint8_t(8 * a.length);
        ++a.length;
    };
    auto deliver = [&] {
        st.emit = 1;
        st.lengthTag = uint64_t(a.length) << kLengthShift;
        a.length = 0;
    };
    auto flush = [&] {
        if (a.length != 0) st.flush = uint8_t(a.length);
        a.length = 0;
    };
    if (rule == ParserRule::kData) {
        if (a.inSysEx) {
            append();
            if (a.length == kMessageBufferSize) deliver();
        } else if (a.expected != 0) {
            append();
            --a.expected;
            if (a.expected == 0 || a.length == kMessageBufferSize) {
                deliver();
                a.expected = 0;
            }
        } else if (a.runningData != 0) {
            // A new message under running status.
            st.put = 0xFFFF;
            st.shift = 8;
            st.fromRunning = 0xFF;
            a.length = 2;
            a.expected = a.runningData - 1;
            if (a.expected == 0) deliver();
        }
        // A data byte with no status to belong to is dropped.
    } else if (rule == ParserRule::kPassThrough) {
        st.emit = 1;
        st.alone = ~0u;
        st.lengthTag = uint64_t(1) << kLengthShift;
    } else if (a.inSysEx && rule == ParserRule::kSysExEnd) {
        // The exclusive mode stays on: data bytes after the end are still collected.
        append();
        deliver();
    } else {
        a.inSysEx = 0;
        flush();
        st.put = 0xFF;
        a.length = 1;
        if (rule == ParserRule::kSysExStart) {
            a.inSysEx = 1;
        } else {
            a.expected = DataBytesOf(rule);
            if (a.expected == 0) {
                deliver();
            } else {
                st.putRunning = 0xFF;
                a.runningData = a.expected;
            }
        }
    }
    st.next = uint32_t(Index(a) * kClasses * sizeof(Step));
    return st;
}

constexpr std::array<Step, kStates * kClasses> Steps() {
    std::array<Step, kStates * kClasses> steps{};
    for (uint32_t s = 0; s < kStates; ++s)
        for (uint32_t c = 0; c <= uint32_t(ParserRule::kPassThrough); ++c)
            steps[s * kClasses + c] = Make(FromIndex(s), ParserRule(c));
    return steps;
}

inline constexpr std::array<Step, kStates* kClasses> kSteps = Steps();

}  // namespace parser_steps

// Feeds a run of bytes to a port's parser. `deliver(i, bytes, length)`
// hands on a message that byte i completed or cut short (byte i alone when
// it passes through): `length` bytes from `bytes`, which holds four.
//
// The state stays in registers for the run, the held bytes as one word; it
// goes back to `state` at the end. The messages of up to kBlock bytes are
// handed on together, in order, after those bytes have been read.
template <typename Deliver>
inline void ParseMIDIRun(ParserState& state, const uint8_t* bytes, size_t count, Deliver&& deliver) {
    using namespace parser_steps;
    using olmar::midi::ParserDataBytes;
    using olmar::midi::ParserRuleOf;
    constexpr size_t kBlock = 256;
    uint32_t held, running = state.runningStatus;
    std::memcpy(&held, state.messageBuffer, sizeof held);
    // The rules never leave more than this; a state beyond it is taken at its bound.
    const Abstract start{state.inSysEx != 0, state.messageLength < 3u ? state.messageLength : 3u,
                         state.bytesExpected < 2u ? state.bytesExpected : 2u, ParserDataBytes(state.runningStatus)};
    const char* const steps = reinterpret_cast<const char*>(kSteps.data());
    uint32_t at = Index(start) * kClasses * uint32_t(sizeof(Step));

    // Each byte finishes at most one message and cuts short at most one.
    uint64_t messages[2 * kBlock];
    for (size_t first = 0; first < count; first += kBlock) {
        const size_t end = count - first < kBlock ? count : first + kBlock;
        size_t n = 0;
        uint64_t offset = 0;
        for (size_t i = first; i < end; ++i, offset += uint64_t(1) << kAtShift) {
            const uint8_t b = bytes[i];
            const char* column = steps + uint32_t(ParserRuleOf(b)) * sizeof(Step);
            // Kept apart, so that the step before adds no more than the load of `next` to the chain from byte to byte.
            asm("" : "+r"(column));
            const Step& e = *reinterpret_cast<const Step*>(column + at);
            if (e.flush != 0) messages[n++] = held | offset | uint64_t(e.flush) << kLengthShift;
            const uint32_t x = uint32_t(b) << e.shift | (running & e.fromRunning);
            held = (held & ~e.put) | (x & e.put);
            running = (running & ~e.putRunning) | (b & e.putRunning);
            messages[n] = (held ^ ((held ^ b) & e.alone)) | offset | e.lengthTag;
            n += e.emit;
            at = e.next;
        }
        for (size_t k = 0; k < n; ++k)
            deliver(first + size_t(messages[k] >> kAtShift & 0xFFFF), reinterpret_cast<const uint8_t*>(&messages[k]),
                    uint32_t(messages[k] >> kLengthShift));
    }

    const Abstract a = FromIndex(at / uint32_t(kClasses * sizeof(Step)));
    state.messageLength = uint8_t(a.length);
    std::memcpy(state.messageBuffer, &held, sizeof held);
    state.bytesExpected = a.expected;
    state.runningStatus = uint8_t(running);
    state.inSysEx = uint8_t(a.inSysEx);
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
// the message being delivered while `deliver()` runs (a byte passing
// through is held there for that time alone).
template <typename Deliver>
inline void ParseMIDIByte(const ParserPort& port, uint8_t b, Deliver&& deliver) {
    ParserState state = Load(port);
    ParseMIDIRun(state, &b, 1, [&](size_t, const uint8_t* message, uint32_t length) {
        port.messageLength = uint8_t(length);
        std::memcpy(port.messageBuffer, message, kMessageBufferSize);
        deliver();
    });
    Store(port, state);
}

}  // namespace Kestrane
