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

CF_EXTERN_C_END
