// Write watches on the shared MIDI memory: the first store to a page of the
// output rings after olmar-sim went to sleep, reported to it instead of found
// by polling, without the store ever waiting on olmar-sim.
//
// Each process that maps the block watches its own mapping of the output
// rings with a userfaultfd of its own (write-protect mode, user faults only,
// so no privilege is needed) and handles its faults itself, on a thread of
// its IOKit stand-in. olmar-sim makes a doorbell per watch (a socket pair; it
// hands one end over in the answer to kMsgWatchMemory and keeps the other)
// and takes no descriptor from any client. On the doorbell:
//   - olmar-sim, about to sleep, asks for the protection (kMsgWatchArm);
//   - the client protects its pages and says so (kMsgWatchArmed);
//   - a store that meets the protection wakes the client's thread, which
//     rings (kMsgWatchWritten) and lifts the protection: the store goes on
//     whether olmar-sim runs, is stopped or has gone.
// Each carries the arming's generation as its sequence number. olmar-sim
// sleeps only once every watch has said it is armed since it asked (then it
// looks at the rings once more, for what was written before), reads its ends
// without waiting and believes nothing it reads: a ring is only a reason to
// look at the rings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace olmar::iokit {

// A userfaultfd (close-on-exec, non-blocking) registered for write
// protection over [start, start + length), which must be whole pages of a
// shared mapping of this process; -1 with the reason in *why when the
// kernel refuses.
int RegisterWriteWatch(void* start, size_t length, std::string* why);

// Write-protects the pages of [start, start + length) that the watch
// registered (on) or lifts the protection, waking the stores that wait on
// them (off). False when the kernel refuses.
bool SetWriteProtection(int uffd, uint64_t start, uint64_t length, bool on);

// One header-only packet on a doorbell, never waiting; false when it could
// not go (the peer gone, or its end full).
bool RingDoorbell(int doorbell, uint32_t type, uint32_t generation);

// Whether this kernel gives write watches on the shared memory (descriptor
// memfd): a page of it watched, protected and released once. Empty when it
// does, else why not.
std::string ProbeWriteWatch(int memfd);

}  // namespace olmar::iokit
