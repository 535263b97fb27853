// Rebuilds MIDI messages from the byte stream of one input port: running
// status, system exclusive in pieces of up to four bytes, and timing clock
// (F8) and active sensing (FE) passed through at once, the message being
// assembled left as it was; the other real-time bytes cut it as any status
// byte does. The byte classes are the parser's column of MIDIStatus.h. A
// port's state is one ParserState, which the driver keeps per box and port.
#pragma once

#include <MIDIStatus.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kestrane {

constexpr uint32_t kMessageBufferSize = 4;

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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the held bytes are kept as a word, the first in its low byte");

// A mask of the first n bytes (0 to 4) of a word.
constexpr uint32_t FirstBytes(uint32_t n) { return uint32_t((uint64_t(1) << (8 * n)) - 1); }

// The block the fast path takes whole messages from, and the bytes it may read.
constexpr uint32_t kBlockBytes = 64;
constexpr uint32_t kBlockReach = kBlockBytes + 3;

// A mask of the first n (0 to 64) bits.
constexpr uint64_t FirstBits(uint32_t n) { return (uint64_t(n < 64) << (n & 63)) - 1; }
constexpr uint32_t LowestBit(uint64_t m) { return m == 0 ? 64 : uint32_t(__builtin_ctzll(m)); }

// What the parser's rules do with each byte of a block outside system
// exclusive, as masks with bit k for byte k. Every status byte is in exactly
// one of the classes; a data byte in none.
struct BlockMasks {
    uint64_t status;  // 80-FF
    uint64_t passThrough;  // kPassThrough
    uint64_t alone;  // kStatus0: a message by itself; the running status stays
    uint64_t oneData;  // kStatus1
    uint64_t stop;  // kSysExStart: left to the byte-by-byte rules
    // The rest, kStatus2 and kSysExEnd, wait for two data bytes.
};

#if defined(__SSE2__)
// The classes by comparing bytes, 16 at a time; the tests hold them to the
// byte table for every byte value.
inline BlockMasks ClassifyBlock(const uint8_t* block) {
    BlockMasks m{};
    for (uint32_t at = 0; at < kBlockBytes; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
        auto is = [&](int b) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b))); };
        auto masked = [&](int mask, int b) {
            return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(mask))),
                                  _mm_set1_epi8(static_cast<char>(b)));
        };
        auto bits = [&](__m128i x) { return uint64_t(uint32_t(_mm_movemask_epi8(x))) << at; };
        m.status |= bits(v);
        m.passThrough |= bits(_mm_or_si128(is(0xF8), is(0xFE)));
        m.alone |= bits(_mm_or_si128(_mm_or_si128(_mm_or_si128(is(0xF6), is(0xFA)), _mm_or_si128(is(0xFB), is(0xFF))),
                                     masked(0xFE, 0xFC)));
        m.oneData |= bits(_mm_or_si128(masked(0xE0, 0xC0), masked(0xFD, 0xF1)));
        m.stop |= bits(is(0xF0));
    }
    return m;
}
#else
inline BlockMasks ClassifyBlock(const uint8_t* block) {
    using olmar::midi::ParserRule;
    BlockMasks m{};
    for (uint32_t k = 0; k < kBlockBytes; ++k) {
        const ParserRule rule = olmar::midi::ParserRuleOf(block[k]);
        const uint64_t bit = uint64_t(1) << k;
        if (rule != ParserRule::kData) m.status |= bit;
        if (rule == ParserRule::kPassThrough) m.passThrough |= bit;
        if (rule == ParserRule::kStatus0) m.alone |= bit;
        if (rule == ParserRule::kStatus1) m.oneData |= bit;
        if (rule == ParserRule::kSysExStart) m.stop |= bit;
    }
    return m;
}
#endif

// Feeds a run of bytes to a port's parser. `deliver(i, message, length)`
// hands on, in order, a message that byte i completed or cut short, or byte
// i passed through by itself (the message being assembled left as it was):
// `message` points to kMessageBufferSize bytes, of which the first `length`
// are the message's.
//
// The state stays in registers for the run, the held bytes as one word; it
// goes back to `state` at the end. Where nothing is held, the run is taken
// several bytes a step: outside system exclusive the whole messages of a
// block of 64 bytes, found from masks of its bytes, and inside it four data
// bytes at a time. What the masks do not settle (a status that cuts a
// message short, system exclusive starting, a message still open at the
// block's end) goes byte by byte; the messages are the same either way. A
// run of one byte goes byte by byte.
template <typename Deliver>
inline void ParseMIDIRun(ParserState& state, const uint8_t* bytes, size_t count, Deliver&& deliver) {
    using olmar::midi::ParserDataBytes;
    using olmar::midi::ParserRule;
    using olmar::midi::ParserRuleOf;
    uint32_t held;
    std::memcpy(&held, state.messageBuffer, sizeof held);
    uint32_t length = state.messageLength, expected = state.bytesExpected;
    uint8_t running = state.runningStatus;
    bool inSysEx = state.inSysEx != 0;

    // The held message, completed or cut short by byte `at`.
    auto deliverHeld = [&](size_t at) {
        const uint32_t message = held;
        deliver(at, reinterpret_cast<const uint8_t*>(&message), length);
        length = 0;
    };
    auto flush = [&](size_t at) {
        if (length != 0) deliverHeld(at);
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

    // The rules, byte i by itself.
    auto step = [&](size_t i) {
        const uint8_t b = bytes[i];
        const ParserRule rule = ParserRuleOf(b);
        if (rule == ParserRule::kData) {
            if (inSysEx) {
                append(b);
                if (length == kMessageBufferSize) deliverHeld(i);
            } else if (expected != 0) {
                append(b);
                --expected;
                if (expected == 0 || length == kMessageBufferSize) {
                    deliverHeld(i);
                    expected = 0;
                }
            } else if (running != 0) {
                // A new message under running status.
                hold(uint32_t(running) | uint32_t(b) << 8, 2);
                expected = ParserDataBytes(running) - 1u;
                if (expected == 0) deliverHeld(i);
            }
            // A data byte with no status to belong to is dropped.
            return;
        }
        if (rule == ParserRule::kPassThrough) {
            const uint32_t alone = b;
            deliver(i, reinterpret_cast<const uint8_t*>(&alone), 1);
            return;
        }
        if (inSysEx) {
            if (rule == ParserRule::kSysExEnd) {
                // The exclusive mode stays on: data bytes after the end are still collected.
                append(b);
                deliverHeld(i);
                return;
            }
            flush(i);
            inSysEx = false;
        }
        flush(i);
        hold(b, 1);
        if (rule == ParserRule::kSysExStart) {
            inSysEx = true;
            return;
        }
        expected = ParserDataBytes(b);
        if (expected == 0)
            deliverHeld(i);
        else
            running = b;
    };

    // Inside system exclusive: the data bytes that fill the buffer, as one
    // word, for as long as the next ones are all data.
    auto pieces = [&](size_t i) {
        while (i + 4 <= count) {
            uint32_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            const uint32_t need = kMessageBufferSize - length;
            if ((word & 0x80808080u & FirstBytes(need)) != 0) break;
            held = (held & FirstBytes(length)) | word << (8 * length);
            length = kMessageBufferSize;
            deliverHeld(i + need - 1);
            i += need;
        }
        return i;
    };

    // Outside system exclusive with nothing held: the whole messages of the
    // block from byte `base`, and the bytes passed through between them.
    // Returns the bytes it took, up to the end of the last such message.
    auto block = [&](size_t base) -> uint32_t {
        const uint8_t* at = bytes + base;
        uint8_t tail[kBlockReach + 1];
        if (count - base < kBlockReach) {
            // The run's last bytes, and after them bytes the block stops at.
            std::memset(tail, olmar::midi::kSysEx, sizeof tail);
            std::memcpy(tail, at, count - base);
            at = tail;
        }
        const BlockMasks m = ClassifyBlock(at);
        const uint64_t pass = m.passThrough;
        const uint64_t data = ~m.status;
        const uint64_t setsRunning = m.status & ~(pass | m.alone | m.stop);
        // The data bytes where the running status takes two: after a status
        // that does, up to the next that takes one. A carry from each such
        // status runs up through the bytes that set no running status and
        // those that take two, and stops at one that takes one: the data
        // bytes it clears are those. From the block's start too if the
        // status it came in with takes two.
        const uint64_t twoData = setsRunning & ~m.oneData;
        const uint64_t untilOne = ~setsRunning | twoData;
        uint64_t two = data & ~(untilOne + twoData);
        if (ParserDataBytes(running) == 2) two |= FirstBits(LowestBit(setsRunning));
        // The bytes passed through are no part of the messages around them:
        // the others are counted as if they were not there.
        constexpr uint64_t kEven = 0x5555555555555555u;
        uint64_t odd = pass;  // an odd number passed through up to here
        for (uint32_t reach = 1; reach < kBlockBytes; reach *= 2) odd ^= odd << reach;
        const uint64_t even = kEven ^ odd;  // an even place among the others
        const uint64_t passStarts = pass & ~(pass << 1);
        // The runs of bytes passed through that come right after a byte of `after`.
        auto passRunsAfter = [&](uint64_t after) { return pass & ~(pass + (passStarts & (after << 1))); };
        // A run of data bytes starts a message at its first byte: where two
        // data bytes are taken, every second byte of the run ends one.
        const uint64_t runStarts = data & ~((data | passRunsAfter(data)) << 1);
        const uint64_t spans = data | pass;
        const uint64_t fromEven = spans & ~(spans + (runStarts & even));
        const uint64_t second = data & ((fromEven & ~even) | (~fromEven & even));
        const uint64_t ends = m.alone | (data & ~two) | (data & two & second);
        // Bytes passed through with the message before them complete.
        const uint64_t between = pass & ~(pass + (passStarts & ((ends << 1) | 1)));
        const uint64_t complete = ends | between;
        // A status byte anywhere else cuts a message short: the block ends
        // before it, as it does at a stop.
        const uint64_t cut = (m.status & ~pass & ~((complete << 1) | 1)) | m.stop;
        const uint64_t settled = complete & FirstBits(LowestBit(cut));
        if (settled == 0) return 0;
        const uint32_t took = kBlockBytes - uint32_t(__builtin_clzll(settled));

        // The messages with a byte passed through inside them, and where each
        // message starts: the first byte after the one before that is not
        // passed through.
        const uint64_t crossed = ends & (~ends + (pass & ~between));
        const uint64_t starts = (pass + ((ends << 1) | 1)) & ~pass;

        uint32_t previous = ~0u;
        uint64_t items = (ends | pass) & FirstBits(took);
        do {
            const uint32_t p = uint32_t(__builtin_ctzll(items));
            items &= items - 1;
            const uint32_t first = previous + 1;
            previous = p;
            if ((pass >> p) & 1) {
                const uint32_t alone = at[p];
                deliver(base + p, reinterpret_cast<const uint8_t*>(&alone), 1);
                continue;
            }
            // Bytes first..p: a status and its data, or data under the running
            // status; those of a message with a byte passed through inside it
            // gathered one by one.
            uint32_t word, taken;
            if (((crossed >> p) & 1) == 0) {
                std::memcpy(&word, at + first, sizeof word);
                taken = p + 1 - first;
            } else {
                const uint64_t upTo = FirstBits(p + 1);
                word = taken = 0;
                for (uint64_t own = ~pass & upTo & ~FirstBits(63 - uint32_t(__builtin_clzll(starts & upTo))); own != 0;
                     own &= own - 1)
                    word |= uint32_t(at[__builtin_ctzll(own)]) << (8 * taken++);
            }
            // Whether it starts with its status goes either way at random:
            // arithmetic, not a branch, puts the running status before the
            // data bytes where it does not.
            const uint32_t underRunning = (~word >> 7) & 1;
            const uint32_t message = word << (8 * underRunning) | (running & (0u - underRunning));
            deliver(base + p, reinterpret_cast<const uint8_t*>(&message), taken + underRunning);
            // Its status becomes the running status, unless it is a status alone.
            running = ((m.alone >> p) & 1) ? running : uint8_t(message);
        } while (items != 0);
        return took;
    };

    size_t i = 0;
    while (i < count) {
        if (inSysEx) {
            i = pieces(i);
        } else if ((length | expected) == 0 && running != 0 && count - i >= 8) {
            const uint32_t took = block(i);
            if (took != 0) {
                i += took;
                continue;
            }
        }
        if (i >= count) break;
        step(i);
        ++i;
    }

    state.messageLength = uint8_t(length);
    std::memcpy(state.messageBuffer, &held, sizeof held);
    state.bytesExpected = expected;
    state.runningStatus = running;
    state.inSysEx = inSysEx;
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
