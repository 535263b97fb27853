// The one clock of the stand-ins and their tools: CLOCK_MONOTONIC, the
// clock of host time, of olmar-sim's bus cycles and of its monitor lines.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace olmar {

inline uint64_t MonotonicNanos() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

inline double MonotonicSeconds() { return double(MonotonicNanos()) / 1e9; }

// Sleeps until CLOCK_MONOTONIC reads `nanos`, signals or not.
inline void SleepUntilNanos(uint64_t nanos) {
    timespec t{time_t(nanos / 1000000000u), long(nanos % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {}
}

}  // namespace olmar
