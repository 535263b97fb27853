// Short scheduler slices, for a thread that is woken for a deadline and then
// runs briefly (olmar-sim's engine, a benchmark's receiver). Under Linux's
// EEVDF scheduler (6.12 and later) a woken thread with a shorter slice than
// the running one's takes the processor at once; with the default slice it
// may wait out the running one's, a few milliseconds on a machine of many
// cores. No privilege is needed, and older kernels take the call and keep
// their default.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace olmar {

// Asks for slices of `nanos` (the kernel keeps them within 0.1 to 100 ms)
// for the calling thread, its policy and nice value kept: empty when the
// kernel took it or the thread is not SCHED_OTHER, else the refusal.
inline std::string AskShortSlice(uint64_t nanos) {
    // struct sched_attr of <linux/sched/types.h>, which clashes with <sched.h>.
    struct {
        uint32_t size, policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0u) != 0) return std::strerror(errno);
    if (attr.policy != 0) return {};  // real time (or batch, idle): not ours to change
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = nanos;
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return std::strerror(errno);
    return {};
}

}  // namespace olmar
