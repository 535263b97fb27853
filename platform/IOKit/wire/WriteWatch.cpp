// Write watches through userfaultfd: registration and protection, and the
// doorbell's packets.
#include "WriteWatch.h"

#include "IOKitWire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace olmar::iokit {

// Watches shared memory for stores through a userfaultfd and sends the header-only packets that go
// with a watch. RegisterWriteWatch puts a range under the descriptor it returns, but nothing is
// protected until SetWriteProtection turns protection on; turning it off also wakes the threads
// whose stores were waiting. RingDoorbell sends the packets. ProbeWriteWatch goes through the same
// register, protect and lift steps on one page to learn whether they work here.
int RegisterWriteWatch(void* start, size_t length, std::string* why) {
    int fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd < 0) {
        *why = std::string("userfaultfd: ") + strerror(errno);
        return -1;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_WP_HUGETLBFS_SHMEM;  // write protection of shared memory (Linux 5.19)
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uintptr_t>(start);
    reg.range.len = length;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    // The API handshake has to come before registration on a new userfaultfd, so the order of
    // these branches matters; each failure falls through to the close.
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

bool SetWriteProtection(int uffd, uint64_t start, uint64_t length, bool on) {
    uffdio_writeprotect wp{};
    wp.range.start = start;
    wp.range.len = length;
    wp.mode = on ? UFFDIO_WRITEPROTECT_MODE_WP : 0;
    // EAGAIN: the address space was changing (a fork, a mapping); try again.
    for (int tries = 0; tries < 100; ++tries) {
        if (ioctl(uffd, UFFDIO_WRITEPROTECT, &wp) == 0) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
    }
    return false;
}

bool RingDoorbell(int doorbell, uint32_t type, uint32_t generation) {
    const Header h{kMagic, type, generation, 0};
    ssize_t n;
    do {
        // Does not wait: when the socket has no room the packet is not sent and the caller gets
        // false.
        n = send(doorbell, &h, sizeof h, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof h);
}

std::string ProbeWriteWatch(int memfd) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return std::string("mmap: ") + strerror(errno);
    std::string why;
    int fd = RegisterWriteWatch(p, page, &why);
    if (fd >= 0) {
        const uint64_t at = reinterpret_cast<uintptr_t>(p);
        if (!SetWriteProtection(fd, at, page, true) || !SetWriteProtection(fd, at, page, false))
            why = std::string("userfaultfd write protection: ") + strerror(errno);
        // Closing drops the registration before the page is unmapped. A why that is still empty
        // tells the caller that every step worked.
        close(fd);
    }
    munmap(p, page);
    return why;
}

}  // namespace olmar::iokit
