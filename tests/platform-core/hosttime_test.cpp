// Host time (24 MHz) against nanoseconds of CLOCK_MONOTONIC, and the Carbon
// time calls built on it.
#include <Carbon/Carbon.h>
#include <CoreAudio/HostTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>
#include <time.h>

namespace {

UInt64 MonotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return UInt64(now.tv_sec) * 1000000000u + UInt64(now.tv_nsec);
}

// The conversions as plain arithmetic on 128 bits, saturating at 64.
UInt64 WideHostToNanos(UInt64 h) {
    // A tick of 24 MHz is 125/3 ns, and adding 2 before dividing rounds up: 1 tick gives 127 / 3 =
    // 42. Rounding up lets the truncating inverse return the same tick.
    const unsigned __int128 n = (static_cast<unsigned __int128>(h) * 125 + 2) / 3;
    return n > UINT64_MAX ? UINT64_MAX : UInt64(n);
}

// The product can exceed 64 bits, but the quotient never exceeds n, so the cast back loses
// nothing.
UInt64 WideNanosToHost(UInt64 n) { return UInt64(static_cast<unsigned __int128>(n) * 3 / 125); }

}  // namespace

TEST(HostTime, ConversionsOnKnownValues) {
    struct Case {
        UInt64 host;
        UInt64 nanos;  // AudioConvertHostTimeToNanos(host)
    } cases[] = {
        {0, 0},
        {1, 42},  // 41.67 ns, rounded up so that it converts back to 1 tick
        {2, 84},
        {3, 125},
        {24, 1000},
        {24000000, 1000000000},  // 1 s
        {UInt64(1) << 40, 45812984490667},  // 2^40 * 125 / 3 = 45812984490666.67
        {UInt64(24000000) * 3600 * 24 * 365 * 200, UInt64(1000000000) * 3600 * 24 * 365 * 200},  // 200 years
    };
    // Each row is checked in both directions. In the 200-year row host * 125 no longer fits 64
    // bits, though the result does.
    for (const Case& c : cases) {
        EXPECT_EQ(AudioConvertHostTimeToNanos(c.host), c.nanos) << c.host;
        EXPECT_EQ(AudioConvertNanosToHostTime(c.nanos), c.host) << c.host;
        EXPECT_EQ(AbsoluteToNanoseconds(c.host), c.nanos) << c.host;
        EXPECT_EQ(NanosecondsToAbsolute(c.nanos), c.host) << c.host;
    }
    EXPECT_EQ(AudioConvertNanosToHostTime(41), 0u);  // nanoseconds to host time truncates
    // Dividing first keeps the expected value exact where UINT64_MAX * 3 would wrap; the remainder
    // 115 adds 345 / 125 = 2.
    EXPECT_EQ(AudioConvertNanosToHostTime(UINT64_MAX), UINT64_MAX / 125 * 3 + (UINT64_MAX % 125) * 3 / 125);
    EXPECT_EQ(AudioConvertHostTimeToNanos(UINT64_MAX), UINT64_MAX);  // saturates, never wraps
    EXPECT_EQ(AudioGetHostClockFrequency(), 24000000.0);
}

TEST(HostTime, AgreesWithWideArithmeticEverywhere) {
    std::vector<UInt64> values;
    auto around = [&](UInt64 centre, UInt64 reach) {
        for (UInt64 d = 0; d <= reach; ++d) {
            values.push_back(centre - d);
            values.push_back(centre + d);  // wraps past the top on purpose
        }
    };
    around(0, 400);
    around(UINT64_MAX, 400);
    // The last host time whose nanoseconds fit, and the nanoseconds there.
    const UInt64 lastHost = WideNanosToHost(UINT64_MAX);
    around(lastHost, 400);
    around(WideHostToNanos(lastHost), 400);
    for (int shift = 1; shift < 64; ++shift) around(UInt64(1) << shift, 4);
    std::mt19937_64 random(7);
    // The random shift spreads the values over all magnitudes; unshifted, nearly all would lie
    // close to the top of the range.
    for (int i = 0; i < 200000; ++i) values.push_back(random() >> (random() % 64));

    for (const UInt64 v : values) {
        ASSERT_EQ(AudioConvertHostTimeToNanos(v), WideHostToNanos(v)) << v;
        ASSERT_EQ(AudioConvertNanosToHostTime(v), WideNanosToHost(v)) << v;
    }
    // The limit is tight: lastHost converts to 31 ns below UINT64_MAX, and one more tick would
    // land 10 ns above it.
    EXPECT_LT(AudioConvertHostTimeToNanos(lastHost), UINT64_MAX);
    EXPECT_EQ(AudioConvertHostTimeToNanos(lastHost + 1), UINT64_MAX);
}

TEST(HostTime, HostToNanosToHostGivesBackEveryTick) {
    for (UInt64 h = 0; h < 100000; ++h) ASSERT_EQ(AudioConvertNanosToHostTime(AudioConvertHostTimeToNanos(h)), h);
    std::mt19937_64 random(42);
    // 500 years is about 1.58e19 ns, still below UINT64_MAX, so no conversion here saturates and
    // the round trip can be exact.
    const UInt64 centuries = UInt64(24000000) * 3600 * 24 * 365 * 500;
    for (int i = 0; i < 100000; ++i) {
        const UInt64 h = random() % centuries;
        ASSERT_EQ(AudioConvertNanosToHostTime(AudioConvertHostTimeToNanos(h)), h);
        // And the other way round never lands later than where it started.
        const UInt64 n = random() % (centuries / 24 * 1000);
        ASSERT_LE(AudioConvertHostTimeToNanos(AudioConvertNanosToHostTime(n)), n);
        // Truncating to a tick loses less than 41.67 ns: 83 ns becomes 1 tick, then 42 ns. The 42
        // is added on the left because n - 42 would wrap for small n.
        ASSERT_GT(AudioConvertHostTimeToNanos(AudioConvertNanosToHostTime(n)) + 42, n);
    }
}

TEST(HostTime, CurrentHostTimeFollowsTheMonotonicClock) {
    const UInt64 before = MonotonicNanos();
    const UInt64 host = AudioGetCurrentHostTime();
    const UInt64 after = MonotonicNanos();
    // Host time, not nanoseconds: converted, it falls between the two readings.
    EXPECT_GE(AudioConvertHostTimeToNanos(host) + 42, before);
    EXPECT_LE(AudioConvertHostTimeToNanos(host), after + 42);
    // There are 24 ticks to 1000 ns, so a clock that returned plain nanoseconds would fail here.
    EXPECT_LT(host, before);
}

TEST(CarbonTime, UpTimeDifferencesMeasureElapsedTime) {
    const AbsoluteTime start = UpTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time to measure, on purpose
    const AbsoluteTime end = UpTime();
    const Nanoseconds elapsed = AbsoluteToNanoseconds(SubAbsoluteFromAbsolute(end, start));
    EXPECT_GE(elapsed, 20000000u);
    EXPECT_LT(elapsed, 20000000000u);
    EXPECT_LE(AudioConvertHostTimeToNanos(end), MonotonicNanos() + 42);
}

TEST(CarbonDebugger, WritesOneLineOnStandardErrorAndReturns) {
    testing::internal::CaptureStderr();
    Debugger();
    const std::string err = testing::internal::GetCapturedStderr();
    // This must come before the newline check: on an empty string find gives npos and size() - 1
    // wraps to the same value, so that check would pass.
    ASSERT_FALSE(err.empty());
    // The first newline being the last character means exactly one line, and a terminated one.
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    EXPECT_NE(err.find("Debugger"), std::string::npos);
}
