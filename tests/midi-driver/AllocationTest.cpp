// Send and the input pass run on the MIDI server's time-critical paths: they
// must not touch the heap. This program counts every allocation it makes.
#include "DriverFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "../support/Sanitizers.h"
#if OLMAR_THREAD_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
void Count() {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] void* Allocate(std::size_t size) {
    Count();
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) std::abort();
    return p;
}
}  // namespace

#if OLMAR_THREAD_SANITIZER
// ThreadSanitizer has an operator new of its own (clang links it in
// statically, so ours would clash) and its own malloc, which ours would
// bypass: its allocator's hook counts every allocation instead.
namespace {
void OnAllocate(const volatile void*, std::size_t) { Count(); }
void OnFree(const volatile void*) {}
const int gHooked = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree);
}  // namespace
#else
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// AddressSanitizer brings its own malloc; without it, count the C heap too.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    Count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    Count();
    return __libc_realloc(p, size);
}
}
#endif
#endif

using namespace Kestrane;
using namespace olmar::test;

namespace {
long AllocationsDuring(const std::function<void()>& work) {
    gAllocations = 0;
    gCounting = true;
    work();
    gCounting = false;
    return gAllocations.load();
}
}  // namespace

TEST(Allocation, CounterSeesAllocations) {
    // Through volatile pointers, which the compiler may not optimize away.
    EXPECT_GE(AllocationsDuring([] {
                  int* volatile p = new int(1);
                  delete p;
              }),
              1);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_GE(AllocationsDuring([] {
                  void* volatile p = std::malloc(16);
                  std::free(p);
              }),
              1);
#endif
}

TEST(Allocation, NoneInSendOrInTheInputPass) {
    SharedBlock block;
    std::unique_ptr<Vade1394REZIDriver> driver(new Vade1394REZIDriver);
    driver->mSharedMemory = block.base();
    driver->mMIDIInfo.numBoxes = 1;
    driver->mMIDIInfo.numInPorts[0] = 2;
    driver->mSources[0][0] = 0x7001;
    driver->mSources[0][1] = 0x7002;
    driver->EnableSource(0x7001, true);
    driver->EnableSource(0x7002, true);

    PacketListBuilder list;
    for (int i = 0; i < 20; ++i) list.Add(HostTimeOfTick(1000 + 10 * i), {0x90, uint8_t(i), 0x40});
    list.Add(HostTimeOfTick(2000), {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7});
    const std::vector<uint8_t> input = {0x90, 0x3C, 0x40, 0x3E, 0x40, 0xF8, 0xF0, 1, 2, 3, 4, 5, 0xF7, 0xC0, 0x05, 0xFE};

    auto round = [&] {
        driver->Send(list.list(), RefCon(0), RefCon(3));
        block.Out(0, 3)->readIndex = block.Out(0, 3)->writeIndex;
        block.Produce(0, 0, input);
        block.Produce(0, 1, input);
        driver->MIDIDataReceived();
    };
    round();  // the platform libraries set themselves up on first use
    const long allocations = AllocationsDuring([&] {
        for (int i = 0; i < 10; ++i) round();
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(block.In(0, 1)->readIndex, block.In(0, 1)->writeIndex);
    EXPECT_NE(block.Out(0, 3)->writeIndex, 0u);
}
