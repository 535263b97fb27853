// The timing hint of the output rings: each packet's first byte carries the
// ticks (125 µs bus cycles) since the packet before it on the same port.
#pragma once

#include "KernelInterface.h"

#include <MIDIStatus.h>

#include <cstdint>

namespace Kestrane {

// 2 ms (16 ticks) of lead so that a packet stamped "now" is not already late.
constexpr uint64_t kOutputLeadNanos = 2000000;
// Gaps above one second are not a schedule worth keeping.
constexpr uint32_t kMaxDelayTicks = kTicksPerSecond;
// Gaps this short are within the jitter of the bus: send at once.
constexpr uint32_t kMinDelayTicks = 3;

constexpr uint64_t NanosToTicks(uint64_t nanos) { return (nanos + kOutputLeadNanos) / kNanosPerTick; }

// Host time counts 24 MHz: 3000 of its ticks make one bus tick, and the lead
// is a whole 16 bus ticks. So NanosToTicks(AudioConvertHostTimeToNanos(h)),
// which rounds up to nanoseconds first, is exactly h / 3000 + 16: the round
// up adds less than one nanosecond to a value that is a multiple of 125 ns
// plus at most 84. Only past kLastDirectHostTime (about 584 years, where the
// nanoseconds plus the lead no longer fit in 64 bits) does the long way
// give something else; there the caller takes it.
constexpr uint64_t kHostTicksPerTick = 3000;
constexpr uint64_t kLeadTicks = kOutputLeadNanos / kNanosPerTick;
static_assert(kLeadTicks * kNanosPerTick == kOutputLeadNanos, "the lead is a whole number of ticks");
constexpr uint64_t kLastDirectHostTime =
    (UINT64_MAX - kOutputLeadNanos) / 125 * 3 + (UINT64_MAX - kOutputLeadNanos) % 125 * 3 / 125;
constexpr uint64_t HostTimeToTicksDirect(uint64_t hostTime) { return hostTime / kHostTicksPerTick + kLeadTicks; }

// The delay for a packet at `ticks` whose predecessor was at `lastTick`.
// Timing clock and active sensing on their own are never held back.
constexpr uint32_t PacketDelay(uint64_t ticks, uint64_t lastTick, uint16_t length, uint8_t firstByte) {
    const uint32_t gap = uint32_t(ticks) - uint32_t(lastTick);
    uint32_t delay = gap <= kMaxDelayTicks ? gap : 0;
    if (length == 1 && (firstByte == olmar::midi::kTimingClock || firstByte == olmar::midi::kActiveSensing)) return 0;
    if (delay < kMinDelayTicks) delay = 0;
    return delay;
}

}  // namespace Kestrane
