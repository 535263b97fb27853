// Host time counts a 24 MHz clock: 24 ticks per microsecond, 3 ticks per
// 125 ns. Nanoseconds to host time truncates; host time to nanoseconds rounds
// up, which is what makes host -> nanos -> host give back every tick
// (truncating both ways would turn 1 tick into 41 ns and back into 0).
#include <CoreAudio/HostTime.h>

#include <time.h>

namespace {

constexpr unsigned __int128 kNanosPerStep = 125;
constexpr unsigned __int128 kTicksPerStep = 3;

UInt64 Saturate(unsigned __int128 value)
{
    return value > UINT64_MAX ? UINT64_MAX : UInt64(value);
}

}  // namespace

UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime)
{
    // 128-bit intermediates: no overflow; the result saturates only after
    // about 584 years of host time.
    return Saturate((hostTime * kNanosPerStep + kTicksPerStep - 1) / kTicksPerStep);
}

UInt64 AudioConvertNanosToHostTime(UInt64 nanos)
{
    return Saturate(nanos * kTicksPerStep / kNanosPerStep);
}

UInt64 AudioGetCurrentHostTime(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return AudioConvertNanosToHostTime(UInt64(now.tv_sec) * 1000000000u + UInt64(now.tv_nsec));
}

Float64 AudioGetHostClockFrequency(void)
{
    return 24000000.0;
}
