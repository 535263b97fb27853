// The thread of a write watch of this process's own (RingWatch.h).
#include "RingWatch.h"

#include "IOKitWire.h"
#include "WriteWatch.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace olmar::iokit {

namespace {

// Lifted first around a store that met the protection: a ring's pages either
// side, so that the store goes on while the rest are lifted.
constexpr uint64_t kNearStore = 32768;

}  // namespace

std::unique_ptr<RingWatch> RingWatch::Start(int uffd, int doorbell, uint64_t address, uint64_t length) {
    const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        close(uffd);
        close(doorbell);
        return nullptr;
    }
    std::unique_ptr<RingWatch> watch(new RingWatch(uffd, doorbell, stop, address, length));
    // The thread takes no signal: they stay with the threads that wait for them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    watch->mThread = std::thread([w = watch.get()] { w->Run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return watch;
}

RingWatch::RingWatch(int uffd, int doorbell, int stop, uint64_t address, uint64_t length)
    : mUffd(uffd), mDoorbell(doorbell), mStop(stop), mAddress(address), mLength(length), mOwner(getpid()) {}

RingWatch::~RingWatch() {
    // In a forked child the thread is not there to stop, and the watch is not
    // registered on the child's mapping.
    if (getpid() != mOwner) {
        mThread.detach();
        return;
    }
    const uint64_t one = 1;
    if (write(mStop, &one, sizeof one) < 0) {}  // a counter far from full: never fails
    mThread.join();
    close(mStop);
}

void RingWatch::Run() {
    pollfd fds[3] = {{mStop, POLLIN, 0}, {mUffd, POLLIN, 0}, {mDoorbell, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) TakeFaults();
        if (fds[2].revents && !TakeRequests()) break;
    }
    // However the watch ends, no store waits on it again: closing the
    // userfaultfd drops the registration and wakes what waits.
    Lift(mAddress, mLength);
    close(mUffd);
    close(mDoorbell);
}

void RingWatch::TakeFaults() {
    uffd_msg msgs[8];
    bool any = false;
    for (;;) {
        const ssize_t n = read(mUffd, msgs, sizeof msgs);
        if (n < ssize_t(sizeof msgs[0])) break;
        for (size_t i = 0; i < size_t(n) / sizeof msgs[0]; ++i) {
            if (msgs[i].event != UFFD_EVENT_PAGEFAULT) continue;
            const uint64_t at = msgs[i].arg.pagefault.address;
            Lift(at > kNearStore ? at - kNearStore : 0, 2 * kNearStore);
            // Then olmar-sim, which finds the store made or about to be.
            if (!any) RingDoorbell(mDoorbell, kMsgWatchWritten, mGeneration);
            any = true;
        }
    }
    if (any) Lift(mAddress, mLength);
}

bool RingWatch::TakeRequests() {
    uint8_t packet[64];
    for (;;) {
        const long n = ReceivePacketInto(mDoorbell, packet, sizeof packet, nullptr);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE || errno == EBADMSG;
        Reader r(packet, size_t(n));
        if (!r.ok() || r.header().type != kMsgWatchArm) continue;
        mGeneration = r.header().seq;
        if (SetWriteProtection(mUffd, mAddress, mLength, true)) RingDoorbell(mDoorbell, kMsgWatchArmed, mGeneration);
    }
}

// Only the pages inside the watch: the kernel refuses a range it does not cover.
void RingWatch::Lift(uint64_t start, uint64_t length) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t end = mAddress + mLength;
    const uint64_t from = (start > mAddress ? start : mAddress) / page * page;
    const uint64_t last = start + length < end ? start + length : end;
    const uint64_t to = (last + page - 1) / page * page;
    if (from < to) SetWriteProtection(mUffd, from, to - from, false);
}

}  // namespace olmar::iokit
