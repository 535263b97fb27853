// The steps ParseMIDIRun (MIDIParser.h) is made of: the parser's rules for
// one byte; system exclusive four data bytes at a time; and, at a message
// boundary, the whole messages of a block of 64 bytes, found from masks of
// its bytes and handed on. The rules are the reference: every other step
// says why it hands on what they would, at the same bytes, and leaves the
// same state. The tests hold the rules to their table of cases, and the
// other steps to the rules by cutting streams into runs every way; the
// driver's fuzz target holds the input pass to the rules.
//
// A block's masks have bit k for byte k. Several steps rest on one fact of
// addition: adding to a mask a bit that lies in one of its runs of ones
// clears the run from that bit up and carries into the zero just above it,
// and no further, so the other runs are left as they are.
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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the held bytes are kept as a word, the first in its low byte");

// A mask of the first n bytes (0 to 4) of a word.
constexpr uint32_t FirstBytes(uint32_t n) { return uint32_t((uint64_t(1) << (8 * n)) - 1); }

// The block the fast path takes whole messages from, and the bytes it may
// read: each message is read as the word from its first byte, which is
// byte 63 at the latest.
constexpr uint32_t kBlockBytes = 64;
constexpr uint32_t kBlockReach = kBlockBytes + 3;
// Shorter runs go by the rules: a block, with its masks and padding, is
// for runs long enough to repay them.
constexpr size_t kShortestBlockRun = 8;

// A mask of the first n (0 to 64) bits; the lowest set bit (64 for none);
// how many bits there are up to the highest set one and with it (0 for none).
constexpr uint64_t FirstBits(uint32_t n) { return (uint64_t(n < 64) << (n & 63)) - 1; }
constexpr uint32_t LowestBit(uint64_t m) { return m == 0 ? 64 : uint32_t(__builtin_ctzll(m)); }
constexpr uint32_t BitsToHighest(uint64_t m) { return m == 0 ? 0 : 64 - uint32_t(__builtin_clzll(m)); }

// A port's parser state while a run is parsed: ParserState's fields, the
// held bytes as one word so that they stay in a register.
struct RunState {
    uint32_t held;  // messageBuffer, the first byte in the low byte
    uint32_t length;
    uint32_t expected;
    uint8_t running;
    bool inSysEx;

    // Outside system exclusive with nothing held or expected: where a block
    // may start. The rules drop data bytes while there is no running status,
    // which the masks do not know: the block waits for one.
    bool AtMessageBoundary() const { return !inSysEx && (length | expected) == 0 && running != 0; }

    // The held message, completed or cut short by byte `at`. The word goes
    // as a copy so that `held` itself need not leave its register.
    template <typename Deliver>
    void DeliverHeld(size_t at, Deliver& deliver) {
        const uint32_t message = held;
        deliver(at, reinterpret_cast<const uint8_t*>(&message), length);
        length = 0;
    }
    template <typename Deliver>
    void Flush(size_t at, Deliver& deliver) {
        if (length != 0) DeliverHeld(at, deliver);
    }
    // buffer[length++] = b
    void Append(uint8_t b) {
        const uint32_t shift = 8 * length;
        held = (held & ~(0xFFu << shift)) | uint32_t(b) << shift;
        ++length;
    }
    // The first n bytes of `packed` into the buffer, the others left as they are.
    void Hold(uint32_t packed, uint32_t n) {
        held = (held & ~FirstBytes(n)) | (packed & FirstBytes(n));
        length = n;
    }
};

template <typename Deliver>
inline void DeliverAlone(size_t at, uint8_t b, Deliver& deliver) {
    const uint32_t alone = b;
    deliver(at, reinterpret_cast<const uint8_t*>(&alone), 1);
}

// The rules, for byte i (b) by itself, by b's rule in MIDIStatus.h; to
// flush is to deliver what is held, if anything:
//   data, in system exclusive          append; deliver at four bytes
//   data, data bytes expected          append; deliver when none is left, or at four
//   data, a running status             hold it and b; deliver if it takes one
//   data, otherwise                    dropped
//   F8, FE, in any mode                delivered alone; the state as it was
//   F7, in system exclusive            append; deliver; the mode stays on
//   other status, in system exclusive  the mode ends; then as outside it
//   F0                                 flush; hold F0; system exclusive (the
//                                      data expected and running status kept)
//   status that takes no data          flush; delivered alone; running status kept
//   status that takes one or two       flush; hold it; expect them; running status
template <typename Deliver>
inline void StepByte(RunState& s, uint8_t b, size_t i, Deliver& deliver) {
    using olmar::midi::ParserRule;
    const ParserRule rule = olmar::midi::ParserRuleOf(b);
    if (rule == ParserRule::kData) {
        if (s.inSysEx) {
            s.Append(b);
            if (s.length == kMessageBufferSize) s.DeliverHeld(i, deliver);
        } else if (s.expected != 0) {
            s.Append(b);
            --s.expected;
            if (s.expected == 0 || s.length == kMessageBufferSize) {
                s.DeliverHeld(i, deliver);
                s.expected = 0;
            }
        } else if (s.running != 0) {
            s.Hold(uint32_t(s.running) | uint32_t(b) << 8, 2);
            s.expected = olmar::midi::ParserDataBytes(s.running) - 1u;
            if (s.expected == 0) s.DeliverHeld(i, deliver);
        }
        return;
    }
    if (rule == ParserRule::kPassThrough) return DeliverAlone(i, b, deliver);
    if (s.inSysEx) {
        if (rule == ParserRule::kSysExEnd) {
            s.Append(b);
            return s.DeliverHeld(i, deliver);
        }
        s.inSysEx = false;
    }
    s.Flush(i, deliver);
    s.Hold(b, 1);
    if (rule == ParserRule::kSysExStart) {
        s.inSysEx = true;
        return;
    }
    s.expected = olmar::midi::ParserDataBytes(b);
    if (s.expected == 0)
        s.DeliverHeld(i, deliver);
    else
        s.running = b;
}

// Inside system exclusive, from byte i: while the `need` bytes that fill
// the held piece to four (1 to 4: a piece of four is never left held) are
// all data, they go on with it as one word. The rules would append them one
// by one and deliver the piece at the last of them: the same four bytes at
// the same byte, nothing held after, the mode still on. Any other byte
// among them (a status, or F8 or FE) ends the step for the rules to take.
// The word is read whole, so four bytes must be left. Returns where it
// stopped.
template <typename Deliver>
inline size_t TakeSysExWords(RunState& s, const uint8_t* bytes, size_t i, size_t count, Deliver& deliver) {
    while (i + 4 <= count) {
        uint32_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        const uint32_t need = kMessageBufferSize - s.length;
        if ((word & 0x80808080u & FirstBytes(need)) != 0) break;
        s.held = (s.held & FirstBytes(s.length)) | word << (8 * s.length);
        s.length = kMessageBufferSize;
        s.DeliverHeld(i + need - 1, deliver);
        i += need;
    }
    return i;
}

// What the rules do with each byte of a block outside system exclusive.
// Every status byte is in exactly one of the classes; a data byte in none.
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

// For each bit of `from`, the bits of `set` from it to the end of its run
// of ones. Given at most one bit of `from` in each run of `set`, this is the
// fact of addition above: the sum has exactly those bits of `set` cleared.
constexpr uint64_t UpFrom(uint64_t set, uint64_t from) { return set & ~(set + from); }

// The data bytes whose running status takes two data bytes. The statuses
// that take data ("sets": F7 among them, outside system exclusive) set the
// running status, and the bytes up to the next one follow it, whatever
// they are. In adding `two` to `~sets | two`, by the bits added at a byte:
//   a byte that sets none         1 + 0 + carry: sum bit = not carry, carry goes on
//   a status that takes two       1 + 1 + carry: carry out 1
//   a status that takes one       0 + 0 + carry: carry out 0
// So the carry through the bytes after a status is 1 exactly when it takes
// two, and so is the sum's bit there, negated. Before the block's first
// such status, the running status it came in with holds.
inline uint64_t UnderTwoDataBytes(const BlockMasks& m, uint8_t running) {
    const uint64_t sets = m.status & ~(m.passThrough | m.alone | m.stop);
    const uint64_t two = sets & ~m.oneData;
    uint64_t under = ~m.status & ~((~sets | two) + two);
    if (olmar::midi::ParserDataBytes(running) == 2) under |= FirstBits(LowestBit(sets));
    return under;
}

// The bytes at an even place when those passed through are not counted
// (they are no part of the messages around them). Bit k of `odd` becomes
// the parity of the passed bytes at 0..k: after the step of reach r it is
// that of those at k-2r+1..k, so six doublings cover the block. A byte not
// passed through has k - (passed bytes at 0..k) others before it, whose
// parity is k's xor bit k of `odd`; 0x55.. is k's parity, negated.
inline uint64_t EvenPlaces(uint64_t pass) {
    uint64_t odd = pass;
    for (uint32_t reach = 1; reach < kBlockBytes; reach *= 2) odd ^= odd << reach;
    return 0x5555555555555555u ^ odd;
}

// The second, fourth, ... data byte of each run of data bytes, the bytes
// passed through inside it skipped: where two data bytes are taken, those
// end the messages. A run starts at a data byte whose byte before, passed
// ones skipped, is not data: it follows neither a data byte nor a run of
// passed bytes that follows one. From each run start at an even place up
// through its stretch of data and passed bytes, `fromEven` marks the bytes
// (a stretch holds one run, so one start). Places of a run's data bytes
// count up by one, so a byte is at an odd offset from its run's start just
// when the parities of their places differ.
inline uint64_t SecondsOfPairs(uint64_t data, uint64_t pass, uint64_t even) {
    const uint64_t passStarts = pass & ~(pass << 1);
    const uint64_t passAfterData = UpFrom(pass, passStarts & (data << 1));
    const uint64_t runStarts = data & ~((data | passAfterData) << 1);
    const uint64_t fromEven = UpFrom(data | pass, runStarts & even);
    return data & (fromEven ^ even);
}

// Where a block's whole messages end and what is passed through among them.
struct BlockMessages {
    uint64_t ends;  // the last byte of each message; a status alone is one
    uint64_t pass;  // bytes passed through
    uint64_t inside;  // bytes passed through inside a message, and those messages' ends
    uint64_t keepsRunning;  // statuses alone and bytes passed through: the running status stays
    uint32_t took;  // the bytes settled: up to the last message or byte passed through
};

// The messages of a block that starts at a message boundary. Nothing is
// held at the block's start, after a message, or after bytes passed through
// there (they leave the state as it was): a status there is taken afresh,
// delivered alone or held for its data. Then the data bytes end a message
// wherever their running status takes one, at every second byte of a run
// where it takes two; a status alone is a message of its own. A status
// anywhere else finds something held and cuts it short, which the masks do
// not give: the block is settled up to the first such status or F0, which
// the rules take, and ends after the last message or byte passed through
// before it. Data bytes are never dropped, for a running status is held.
inline BlockMessages FindMessages(const BlockMasks& m, uint8_t running) {
    const uint64_t pass = m.passThrough, data = ~m.status;
    const uint64_t two = UnderTwoDataBytes(m, running);
    const uint64_t second = SecondsOfPairs(data, pass, EvenPlaces(pass));
    const uint64_t ends = m.alone | (data & ~two) | (data & two & second);
    const uint64_t passStarts = pass & ~(pass << 1);
    const uint64_t between = UpFrom(pass, passStarts & ((ends << 1) | 1));
    const uint64_t complete = ends | between;
    const uint64_t cut = (m.status & ~pass & ~((complete << 1) | 1)) | m.stop;
    const uint32_t took = BitsToHighest(complete & FirstBits(LowestBit(cut)));
    // Adding the passed bytes inside messages to `~ends`: 1 + 1 starts a
    // carry at each, 1 + 0 + carry keeps it, and at the next end 0 + 0 +
    // carry leaves it there, set.
    const uint64_t passInside = pass & ~between;
    const uint64_t crossed = ends & (~ends + passInside);
    return {ends, pass, passInside | crossed, m.alone | pass, took};
}

// The message from byte `first` to its end at byte p, with bytes passed
// through inside it: each byte between is passed through or this message's.
inline uint32_t GatherMessage(const uint8_t* at, uint64_t pass, uint32_t first, uint32_t p, uint32_t& taken) {
    uint32_t word = 0;
    taken = 0;
    for (uint64_t own = ~pass & FirstBits(p + 1) & ~FirstBits(first); own != 0; own &= own - 1)
        word |= uint32_t(at[__builtin_ctzll(own)]) << (8 * taken++);
    return word;
}

// The messages and passed bytes of the block's first `found.took` bytes, in
// order (each at the byte the rules deliver it at: its last), byte `base`
// of the run being the block's first; the running status follows them.
// Every byte there is a message's or passed through, so a message is the
// bytes from where the item before it ended, `next`, to its end. So is a
// byte passed through between messages (after an end, or first in the
// block): a message of one byte, its top bit set (no running status goes
// before it, and it keeps the one there is). The other items, `inside`,
// are a byte passed through inside a message, which goes alone and leaves
// `next` at that message's start, and the end of such a message, whose
// bytes are gathered from `next` round the passed ones. A message that
// starts with a data byte is under the running status, which goes before
// its data (one or two bytes, so four hold it).
template <typename Deliver>
inline void HandOnMessages(const uint8_t* at, size_t base, const BlockMessages& found, uint8_t& running,
                           Deliver& deliver) {
    uint32_t next = 0;
    uint64_t items = (found.ends | found.pass) & FirstBits(found.took);
    do {
        const uint32_t p = uint32_t(__builtin_ctzll(items));
        items &= items - 1;
        uint32_t word, taken;
        if (((found.inside >> p) & 1) == 0) {
            std::memcpy(&word, at + next, sizeof word);
            taken = p + 1 - next;
        } else if (((found.pass >> p) & 1) != 0) {
            DeliverAlone(base + p, at[p], deliver);
            continue;
        } else {
            word = GatherMessage(at, found.pass, next, p, taken);
        }
        next = p + 1;
        // Which kind it is goes either way at random: arithmetic, not a
        // branch, puts the running status before the data bytes.
        const uint32_t underRunning = (~word >> 7) & 1;
        const uint32_t message = word << (8 * underRunning) | (running & (0u - underRunning));
        deliver(base + p, reinterpret_cast<const uint8_t*>(&message), taken + underRunning);
        // Its low byte is its status: the running status, unless a status alone.
        running = ((found.keepsRunning >> p) & 1) ? running : uint8_t(message);
    } while (items != 0);
}

// Outside system exclusive with nothing held: the whole messages of the
// block from byte `base` of the run, by the steps above. Returns the bytes
// it took; 0 leaves the block to the rules.
template <typename Deliver>
inline uint32_t TakeBlock(RunState& s, const uint8_t* bytes, size_t base, size_t count, Deliver& deliver) {
    const uint8_t* at = bytes + base;
    uint8_t tail[kBlockReach];
    if (count - base < kBlockReach) {
        // The run's last bytes, then F0s: the block stops before an F0.
        std::memset(tail, olmar::midi::kSysEx, sizeof tail);
        std::memcpy(tail, at, count - base);
        at = tail;
    }
    const BlockMessages found = FindMessages(ClassifyBlock(at), s.running);
    if (found.took == 0) return 0;
    HandOnMessages(at, base, found, s.running, deliver);
    return found.took;
}

}  // namespace Kestrane
