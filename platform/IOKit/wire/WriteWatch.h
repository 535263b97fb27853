// Write watches on the shared MIDI memory: the first store to a page of the
// output rings after olmar-sim went to sleep, reported by the kernel instead
// of found by polling. Each client that maps the block registers its own
// mapping of the output rings with a userfaultfd (write-protect mode, user
// faults only, so no privilege is needed) and hands the descriptor to
// olmar-sim, which write-protects those pages while it sleeps. The store
// that hits a protected page waits in the kernel until olmar-sim lifts the
// protection: one wake-up, once per quiet spell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace olmar::iokit {

// A userfaultfd (close-on-exec, non-blocking) registered for write
// protection over [start, start + length), which must be whole pages of a
// shared mapping; -1 with the reason in *why when the kernel refuses.
int RegisterWriteWatch(void* start, size_t length, std::string* why);

// olmar-sim's end of one watch: the descriptor and the range it covers in
// the client's address space.
class WriteWatch {
public:
    WriteWatch(int fd, uint64_t address, uint64_t length) : mFd(fd), mAddress(address), mLength(length) {}
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    int fd() const { return mFd; }
    bool armed() const { return mArmed; }
    // Write-protects the range (on) or lifts the protection, waking a store
    // that waits on it (off). False when the kernel refuses.
    bool Protect(bool on);
    // Lifts the protection from the pages of [start, start + length) that
    // the watch covers, waking a store that waits on one of them, and leaves
    // the rest protected. False when the kernel refuses.
    bool Unprotect(uint64_t start, uint64_t length);
    // Reads the reports of stores that hit the protection; true when there
    // were any, with the address the first store was to in *address.
    bool Drain(uint64_t* address = nullptr);

private:
    int mFd;
    uint64_t mAddress, mLength;
    bool mArmed = false;
};

// Whether this kernel lets olmar-sim sleep on write watches: a watch on a
// page of the shared memory (descriptor memfd) protected and released once.
// Empty when it does, else why not.
std::string ProbeWriteWatch(int memfd);

}  // namespace olmar::iokit
