// A run loop's turns allocate nothing: a run may pay for itself once, but a
// run of many turns allocates no more than a run of a few. The loop holds
// what a driver's loop in midiserver holds: a descriptor source, a signalled
// source and an observer of the common modes before each wait.
#include <CoreFoundation/CoreFoundation.h>

#include "CountingAllocator.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

struct Turns {
    int fds[2] = {-1, -1};
    int left = 0;
    int seen = 0;  // observer calls
    CFRunLoopSourceRef signalled = nullptr;

    // Each readable turn keeps the pipe readable for the next, until the last.
    static void Readable(int fd, void* info) {
        auto* self = static_cast<Turns*>(info);
        char c;
        (void)!read(fd, &c, 1);
        if (--self->left > 0) {
            (void)!write(self->fds[1], "x", 1);
            CFRunLoopSourceSignal(self->signalled);
        } else {
            CFRunLoopStop(CFRunLoopGetCurrent());
        }
    }
    static void Perform(void*) {}
    static void BeforeWaiting(CFRunLoopObserverRef, CFRunLoopActivity, void* info) {
        ++static_cast<Turns*>(info)->seen;
    }
};

// The allocations of one run of `turns` turns, on a loop set up beforehand.
long AllocationsOfRun(int turns) {
    long counted = -1;
    std::thread thread([&] {
        Turns t;
        ASSERT_EQ(pipe(t.fds), 0);
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        CFRunLoopSourceRef readable = CFRunLoopSourceCreateWithDescriptor(nullptr, t.fds[0], Turns::Readable, &t);
        CFRunLoopSourceContext context{};
        context.perform = Turns::Perform;
        t.signalled = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopObserverContext observed{};
        observed.info = &t;
        CFRunLoopObserverRef observer =
            CFRunLoopObserverCreate(nullptr, kCFRunLoopBeforeWaiting, true, 0, Turns::BeforeWaiting, &observed);
        CFRunLoopAddSource(loop, readable, kCFRunLoopDefaultMode);
        CFRunLoopAddSource(loop, t.signalled, kCFRunLoopDefaultMode);
        CFRunLoopAddObserver(loop, observer, kCFRunLoopCommonModes);
        // A first run, not counted, as a driver's first turns after Start.
        t.left = 2;
        (void)!write(t.fds[1], "x", 1);
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false);
        t.left = turns;
        (void)!write(t.fds[1], "x", 1);
        counted = olmar::test::AllocationsDuring([] { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false); });
        EXPECT_GE(t.seen, turns);
        CFRunLoopObserverInvalidate(observer);
        CFRelease(observer);
        CFRunLoopSourceInvalidate(readable);
        CFRelease(readable);
        CFRunLoopSourceInvalidate(t.signalled);
        CFRelease(t.signalled);
        close(t.fds[0]);
        close(t.fds[1]);
    });
    thread.join();
    return counted;
}

TEST(RunLoopAllocation, ATurnAllocatesNothing) {
    const long few = AllocationsOfRun(4);
    const long many = AllocationsOfRun(400);
    ASSERT_GE(few, 0);
    EXPECT_EQ(many, few) << "a run of 400 turns allocated " << many << " times, one of 4 turns " << few;
}

}  // namespace
