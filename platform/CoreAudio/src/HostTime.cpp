// Host time counts a 24 MHz clock: 24 ticks per microsecond, 3 ticks per
// 125 ns. Nanoseconds to host time truncates; host time to nanoseconds rounds
// up, which is what makes host -> nanos -> host give back every tick
// (truncating both ways would turn 1 tick into 41 ns and back into 0).
#include <CoreAudio/HostTime.h>

#include <time.h>

namespace {

constexpr UInt64 kNanosPerStep = kHostTimeNanosPerStep;
constexpr UInt64 kTicksPerStep = kHostTimeTicksPerStep;

// Whole steps and what is left of one: h = 3q + r gives 125q + ceil(125r / 3),
// with no product wider than 64 bits, and the divisions by constants become
// multiplications. The other way round is AudioConvertNanosToHostTimeInline.
constexpr UInt64 TicksToNanosUnchecked(UInt64 hostTime) {
    const UInt64 steps = hostTime / kTicksPerStep;
    const UInt64 rest = hostTime - steps * kTicksPerStep;
    return steps * kNanosPerStep + (rest * kNanosPerStep + kTicksPerStep - 1) / kTicksPerStep;
}

// The last host time whose nanoseconds still fit: about 584 years.
constexpr UInt64 kLastRepresentableHostTime =
    UInt64(static_cast<unsigned __int128>(UINT64_MAX) * kTicksPerStep / kNanosPerStep);
static_assert(kLastRepresentableHostTime / kTicksPerStep <= UINT64_MAX / kNanosPerStep,
              "125q cannot wrap below the limit");

}  // namespace

UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime) {
    return hostTime > kLastRepresentableHostTime ? UINT64_MAX : TicksToNanosUnchecked(hostTime);
}

UInt64 AudioConvertNanosToHostTime(UInt64 nanos) { return AudioConvertNanosToHostTimeInline(nanos); }

UInt64 AudioGetCurrentHostTime(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return AudioConvertNanosToHostTime(UInt64(now.tv_sec) * 1000000000u + UInt64(now.tv_nsec));
}

Float64 AudioGetHostClockFrequency(void) { return 24000000.0; }
