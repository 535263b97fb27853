// Host time (24 MHz) against nanoseconds of CLOCK_MONOTONIC, and the Carbon
// time calls built on it.
#include <Carbon/Carbon.h>
#include <CoreAudio/HostTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <time.h>

namespace {

UInt64 MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return UInt64(now.tv_sec) * 1000000000u + UInt64(now.tv_nsec);
}

}  // namespace

TEST(HostTime, ConversionsOnKnownValues)
{
    struct Case {
        UInt64 host;
        UInt64 nanos;  // AudioConvertHostTimeToNanos(host)
    } cases[] = {
        {0, 0},
        {1, 42},  // 41.67 ns, rounded up so that it converts back to 1 tick
        {2, 84},
        {3, 125},
        {24, 1000},
        {24000000, 1000000000},                          // 1 s
        {UInt64(1) << 40, 45812984490667},               // 2^40 * 125 / 3 = 45812984490666.67
        {UInt64(24000000) * 3600 * 24 * 365 * 200, UInt64(1000000000) * 3600 * 24 * 365 * 200},  // 200 years
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioConvertHostTimeToNanos(c.host), c.nanos) << c.host;
        EXPECT_EQ(AudioConvertNanosToHostTime(c.nanos), c.host) << c.host;
        EXPECT_EQ(AbsoluteToNanoseconds(c.host), c.nanos) << c.host;
        EXPECT_EQ(NanosecondsToAbsolute(c.nanos), c.host) << c.host;
    }
    EXPECT_EQ(AudioConvertNanosToHostTime(41), 0u);  // nanoseconds to host time truncates
    EXPECT_EQ(AudioConvertNanosToHostTime(UINT64_MAX), UINT64_MAX / 125 * 3 + (UINT64_MAX % 125) * 3 / 125);
    EXPECT_EQ(AudioConvertHostTimeToNanos(UINT64_MAX), UINT64_MAX);  // saturates, never wraps
    EXPECT_EQ(AudioGetHostClockFrequency(), 24000000.0);
}

TEST(HostTime, HostToNanosToHostGivesBackEveryTick)
{
    for (UInt64 h = 0; h < 100000; ++h)
        ASSERT_EQ(AudioConvertNanosToHostTime(AudioConvertHostTimeToNanos(h)), h);
    std::mt19937_64 random(42);
    const UInt64 centuries = UInt64(24000000) * 3600 * 24 * 365 * 500;
    for (int i = 0; i < 100000; ++i) {
        const UInt64 h = random() % centuries;
        ASSERT_EQ(AudioConvertNanosToHostTime(AudioConvertHostTimeToNanos(h)), h);
        // And the other way round never lands later than where it started.
        const UInt64 n = random() % (centuries / 24 * 1000);
        ASSERT_LE(AudioConvertHostTimeToNanos(AudioConvertNanosToHostTime(n)), n);
        ASSERT_GT(AudioConvertHostTimeToNanos(AudioConvertNanosToHostTime(n)) + 42, n);
    }
}

TEST(HostTime, CurrentHostTimeFollowsTheMonotonicClock)
{
    const UInt64 before = MonotonicNanos();
    const UInt64 host = AudioGetCurrentHostTime();
    const UInt64 after = MonotonicNanos();
    // Host time, not nanoseconds: converted, it falls between the two readings.
    EXPECT_GE(AudioConvertHostTimeToNanos(host) + 42, before);
    EXPECT_LE(AudioConvertHostTimeToNanos(host), after + 42);
    EXPECT_LT(host, before);
}

TEST(CarbonTime, UpTimeDifferencesMeasureElapsedTime)
{
    const AbsoluteTime start = UpTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const AbsoluteTime end = UpTime();
    const Nanoseconds elapsed = AbsoluteToNanoseconds(SubAbsoluteFromAbsolute(end, start));
    EXPECT_GE(elapsed, 20000000u);
    EXPECT_LT(elapsed, 20000000000u);
    EXPECT_LE(AudioConvertHostTimeToNanos(end), MonotonicNanos() + 42);
}

TEST(CarbonDebugger, WritesOneLineOnStandardErrorAndReturns)
{
    testing::internal::CaptureStderr();
    Debugger();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    EXPECT_NE(err.find("Debugger"), std::string::npos);
}
