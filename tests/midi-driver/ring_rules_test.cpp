// The ring arithmetic and the output timing hint, on their own.
#include "MIDIRing.h"
#include "OutputTiming.h"

#include <CoreAudio/HostTime.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Kestrane;

// The offsets are spelled out because both sides of the shared memory must agree on them. A ring
// takes 13336 bytes and a box 32 rings, 426752 bytes; five boxes of inputs make 2133760, where the
// outputs begin. The last ring is at 2133760 + 4 * 426752 + 31 * 13336 = 4254184.
TEST(RingRules, RingsLieEndToEndInTheBlock) {
    std::vector<uint8_t> block(kSharedMemorySize);
    uint8_t* base = block.data();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(RingAt(base, kDirectionInput, 0, 0)), base);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(RingAt(base, kDirectionOutput, 0, 0)), base + 2133760);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(RingAt(base, kDirectionInput, 1, 1)), base + 426752 + 13336);
    MIDIRingBuffer* last = RingAt(base, kDirectionOutput, 4, 31);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(last), base + 4254184);
    // The data of the last ring ends exactly with the block, so there is no padding after it.
    EXPECT_EQ(&last->data[kRingSlots - 1], base + kSharedMemorySize - 1);
}

TEST(RingRules, IndexArithmetic) {
    EXPECT_EQ(RingAdvance(0), 1u);
    EXPECT_EQ(RingAdvance(1022), 1023u);
    EXPECT_EQ(RingAdvance(1023), 0u);

    struct Case {
        uint32_t write, read, pending;
    };
    // Pending is the distance from read to write modulo 1024: write 5 and read 1020 give 5 + 1024
    // - 1020 = 9. Pending and free add up to 1023, because one slot stays empty to tell a full
    // ring from an empty one.
    for (const Case& c : std::vector<Case>{
             {0, 0, 0}, {700, 700, 0}, {5, 1020, 9}, {1020, 5, 1015}, {1022, 1023, 1023}, {1023, 0, 1023}}) {
        EXPECT_EQ(RingPending(c.write, c.read), c.pending) << c.write << " " << c.read;
        EXPECT_EQ(RingFree(c.write, c.read), 1023 - c.pending) << c.write << " " << c.read;
    }
    EXPECT_TRUE(RingIndexValid(1023));
    EXPECT_FALSE(RingIndexValid(1024));
    EXPECT_FALSE(RingIndexValid(0xFFFFFFFF));
}

// A tick is 125000 ns and the lead 2000000 ns, so time 0 is already tick 16. The division rounds
// down: 124999 ns still gives 16. The last case shows that large times do not overflow.
TEST(OutputTiming, TicksIncludeTheTwoMillisecondLead) {
    EXPECT_EQ(NanosToTicks(0), 16u);
    EXPECT_EQ(NanosToTicks(124999), 16u);
    EXPECT_EQ(NanosToTicks(125000), 17u);
    EXPECT_EQ(NanosToTicks(1000000000), 8016u);
    EXPECT_EQ(NanosToTicks(UINT64_C(1) << 62), ((UINT64_C(1) << 62) + 2000000) / 125000);
}

// Compares the shortcut with the two-step conversion where rounding could part them: small values,
// both sides of the first tick edges, the last 5000 values up to the limit, and random ones
// between.
TEST(OutputTiming, HostTimeStraightToTicksMatchesTheWayThroughNanoseconds) {
    std::vector<uint64_t> hostTimes;
    for (uint64_t h = 0; h < 10000; ++h) hostTimes.push_back(h);
    for (uint64_t tick = 1; tick < 5; ++tick)
        for (uint64_t d = 0; d < 3; ++d) {
            hostTimes.push_back(tick * kHostTicksPerTick - d);
            hostTimes.push_back(tick * kHostTicksPerTick + d);
        }
    for (uint64_t d = 0; d < 5000; ++d) hostTimes.push_back(kLastDirectHostTime - d);
    std::mt19937_64 random(11);
    for (int i = 0; i < 100000; ++i) hostTimes.push_back(random() % (kLastDirectHostTime + 1));
    for (const uint64_t h : hostTimes)
        ASSERT_EQ(HostTimeToTicksDirect(h), NanosToTicks(AudioConvertHostTimeToNanos(h))) << h;
    // One past the limit the nanoseconds plus the lead wrap: the long way is the answer there.
    EXPECT_GT(AudioConvertHostTimeToNanos(kLastDirectHostTime + 1), UINT64_MAX - kOutputLeadNanos);
    EXPECT_LE(AudioConvertHostTimeToNanos(kLastDirectHostTime), UINT64_MAX - kOutputLeadNanos);
}

// Gaps of 3 to 8000 ticks are returned as the delay; shorter or longer ones give 0. The gap is
// taken in 32 bits, so a packet one tick early has a gap of 4294967295 and also gets 0.
TEST(OutputTiming, DelayFromTheGapToThePreviousPacket) {
    struct Case {
        uint64_t ticks, lastTick;
        uint16_t length;
        uint8_t firstByte;
        uint32_t delay;
    };
    const uint64_t T = 1000000;
    for (const Case& c : std::vector<Case>{
             {T, T, 3, 0x90, 0},
             {T + 1, T, 3, 0x90, 0},
             {T + 2, T, 3, 0x90, 0},
             {T + 3, T, 3, 0x90, 3},
             {T + 5000, T, 3, 0x90, 5000},
             {T + 8000, T, 3, 0x90, 8000},
             {T + 8001, T, 3, 0x90, 0},
             {T - 1, T, 3, 0x90, 0},  // earlier than the last: a huge gap
             {T + 50, T, 1, 0xF8, 0},  // lone timing clock goes at once
             {T + 50, T, 1, 0xFE, 0},  // lone active sensing too
             {T + 50, T, 2, 0xF8, 50},  // not alone: an ordinary packet
             {T + 50, T, 1, 0xFA, 50},  // other real-time bytes wait
             {T + 50, T, 0, 0x00, 50},  // an empty packet still measures
             {(UINT64_C(1) << 32) + 10, (UINT64_C(1) << 32) - 10, 1, 0x90, 20},  // low 32 bits wrap
             {(UINT64_C(7) << 32) + 100, 90, 1, 0x90, 10},  // only the low 32 bits count
         }) {
        EXPECT_EQ(PacketDelay(c.ticks, c.lastTick, c.length, c.firstByte), c.delay)
            << "ticks " << c.ticks << " last " << c.lastTick << " length " << c.length;
    }
}
