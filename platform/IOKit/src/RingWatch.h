// A write watch of this process's own mapping of the output rings, and the
// thread that handles it (WriteWatch.h says how the watch works): armed when
// olmar-sim asks, lifted by this process at the first store that meets it.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <thread>

namespace olmar::iokit {

class RingWatch {
public:
    // Takes the userfaultfd registered over [address, address + length) and
    // the doorbell olmar-sim handed over, and starts the thread; null (both
    // closed) when it cannot start.
    static std::unique_ptr<RingWatch> Start(int uffd, int doorbell, uint64_t address, uint64_t length);
    // Stops the thread: the protection is lifted and the watch gone.
    ~RingWatch();
    RingWatch(const RingWatch&) = delete;
    RingWatch& operator=(const RingWatch&) = delete;

private:
    RingWatch(int uffd, int doorbell, int stop, uint64_t address, uint64_t length);
    void Run();
    // The stores that met the protection: the protection near them lifted,
    // olmar-sim told, then the rest lifted.
    void TakeFaults();
    // What olmar-sim asks; false once it has gone.
    bool TakeRequests();
    void Lift(uint64_t start, uint64_t length);

    int mUffd, mDoorbell, mStop;  // mStop: an eventfd, written to end the thread
    uint64_t mAddress, mLength;
    uint32_t mGeneration = 0;  // of the last arming asked for
    pid_t mOwner;  // the process whose thread it is: a child of a fork has none
    std::thread mThread;
};

}  // namespace olmar::iokit
