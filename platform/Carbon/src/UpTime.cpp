// AbsoluteTime is host time, so these are CoreAudio's conversions.
#include <Carbon/Carbon.h>
#include <CoreAudio/HostTime.h>

AbsoluteTime UpTime(void) { return AudioGetCurrentHostTime(); }

AbsoluteTime SubAbsoluteFromAbsolute(AbsoluteTime left, AbsoluteTime right) { return left - right; }

Nanoseconds AbsoluteToNanoseconds(AbsoluteTime time) { return AudioConvertHostTimeToNanos(time); }

AbsoluteTime NanosecondsToAbsolute(Nanoseconds nanos) { return AudioConvertNanosToHostTime(nanos); }
