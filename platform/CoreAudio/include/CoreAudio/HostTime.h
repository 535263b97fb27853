// Host time: a count of a 24 MHz clock derived from CLOCK_MONOTONIC. Host time
// and nanoseconds differ, so a missing conversion shows. Both conversions are
// exact for whole nanoseconds of 125/3 ns ticks, in integer arithmetic.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

CF_EXPORT UInt64 AudioGetCurrentHostTime(void);
CF_EXPORT Float64 AudioGetHostClockFrequency(void);
CF_EXPORT UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime);
CF_EXPORT UInt64 AudioConvertNanosToHostTime(UInt64 nanos);

// The clock's ratio to nanoseconds in whole numbers: 3 ticks per 125 ns.
enum { kHostTimeTicksPerStep = 3, kHostTimeNanosPerStep = 125 };

// AudioConvertNanosToHostTime in the caller, for one that converts a time
// per message (the MIDI driver's input pass) and so should make no call for
// it; truncating. Below a third of the range (194 years) 3n fits, and one
// division by a constant does; above, whole steps of 125 ns and what is
// left of one, n = 125q + r giving 3q + floor(3r / 125), with no product
// wider than 64 bits.
static inline UInt64 AudioConvertNanosToHostTimeInline(UInt64 nanos) {
    if (nanos <= UINT64_MAX / kHostTimeTicksPerStep) return nanos * kHostTimeTicksPerStep / kHostTimeNanosPerStep;
    const UInt64 steps = nanos / kHostTimeNanosPerStep;
    return steps * kHostTimeTicksPerStep +
           (nanos - steps * kHostTimeNanosPerStep) * kHostTimeTicksPerStep / kHostTimeNanosPerStep;
}

CF_EXTERN_C_END
