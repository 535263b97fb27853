// Write watches through userfaultfd: registration on the client's side,
// protection and the reading of reports on olmar-sim's.
#include "WriteWatch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace olmar::iokit {

// On success the caller owns the descriptor. Every refusal after the open writes *why before close
// runs, so close cannot disturb the errno being reported.
int RegisterWriteWatch(void* start, size_t length, std::string* why) {
    int fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd < 0) {
        *why = std::string("userfaultfd: ") + strerror(errno);
        return -1;
    }
    // The kernel wants the UFFDIO_API handshake before any other request on a new descriptor, so
    // it comes ahead of the registration.
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_WP_HUGETLBFS_SHMEM;  // write protection of shared memory (Linux 5.19)
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uintptr_t>(start);
    reg.range.len = length;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
        *why = std::string("userfaultfd without write protection of shared memory: ") + strerror(errno);
    } else if (ioctl(fd, UFFDIO_REGISTER, &reg) != 0) {
        *why = std::string("userfaultfd registration: ") + strerror(errno);
    } else if (!(reg.ioctls & (uint64_t(1) << _UFFDIO_WRITEPROTECT))) {
        *why = "userfaultfd cannot write-protect this memory";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

WriteWatch::~WriteWatch() {
    // Closing the descriptor drops the registration and wakes any waiting store.
    if (mFd >= 0) close(mFd);
}

// mArmed follows only what the kernel accepted, so a refused call leaves armed() as it was.
// Unprotect does not touch mArmed.
bool WriteWatch::Protect(bool on) {
    uffdio_writeprotect wp{};
    wp.range.start = mAddress;
    wp.range.len = mLength;
    wp.mode = on ? UFFDIO_WRITEPROTECT_MODE_WP : 0;
    if (ioctl(mFd, UFFDIO_WRITEPROTECT, &wp) != 0) return false;
    mArmed = on;
    return true;
}

// Rounds outward to whole pages and clips to the watch. With 4096-byte pages and a watch over
// 0x10000 to 0x14000, start 0x11010 and length 0x20 lift 0x11000 to 0x12000.
bool WriteWatch::Unprotect(uint64_t start, uint64_t length) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t end = mAddress + mLength;
    // Must precede the subtraction below, where end - start would wrap for a start past the end.
    if (start >= end) return true;
    const uint64_t from = start > mAddress ? start / page * page : mAddress;
    // Comparing length with what is left avoids overflow in start + length when a huge length is
    // given.
    const uint64_t to = length >= end - start ? end : (start + length + page - 1) / page * page;
    // Reached when the span ends at or before mAddress: there is nothing to lift, which counts as
    // success.
    if (from >= to) return true;
    uffdio_writeprotect wp{};
    wp.range.start = from;
    wp.range.len = to - from;
    wp.mode = 0;
    return ioctl(mFd, UFFDIO_WRITEPROTECT, &wp) == 0;
}

// Relies on a non-blocking descriptor: the loop ends when read finds nothing more. Reading does
// not lift the protection, so the store keeps waiting until Protect(false) or Unprotect.
bool WriteWatch::Drain(uint64_t* address) {
    uffd_msg msgs[8];
    bool any = false;
    for (;;) {
        ssize_t n = read(mFd, msgs, sizeof msgs);
        if (n <= 0) return any;
        // Only the very first message can set *address; if it is no page fault, *address stays
        // untouched.
        if (!any && address && msgs[0].event == UFFD_EVENT_PAGEFAULT) *address = msgs[0].arg.pagefault.address;
        any = true;
    }
}

std::string ProbeWriteWatch(int memfd) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return std::string("mmap: ") + strerror(errno);
    std::string why;
    int fd = RegisterWriteWatch(p, page, &why);
    if (fd >= 0) {
        // The watch takes over fd and closes it at the end of this block, before the page is
        // unmapped.
        WriteWatch watch(fd, reinterpret_cast<uintptr_t>(p), page);
        if (!watch.Protect(true) || !watch.Protect(false))
            why = std::string("userfaultfd write protection: ") + strerror(errno);
    }
    munmap(p, page);
    return why;
}

}  // namespace olmar::iokit
