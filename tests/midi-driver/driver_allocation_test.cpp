// Send and the input pass run on the MIDI server's time-critical paths: they
// must not touch the heap. This program counts every allocation it makes.
#include "DriverFixture.h"

#include <gtest/gtest.h>

#include "CountingAllocator.h"

#include <cstdlib>
#include <memory>

using namespace Kestrane;
using namespace olmar::test;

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
    Access(*driver).mSharedMemory = block.base();
    Access(*driver).mMIDIInfo.numBoxes = 1;
    Access(*driver).mMIDIInfo.numInPorts[0] = 2;
    Access(*driver).mSources[0][0] = 0x7001;
    Access(*driver).mSources[0][1] = 0x7002;
    driver->EnableSource(0x7001, true);
    driver->EnableSource(0x7002, true);

    PacketListBuilder list;
    for (int i = 0; i < 20; ++i) list.Add(HostTimeOfTick(1000 + 10 * uint64_t(i)), {0x90, uint8_t(i), 0x40});
    list.Add(HostTimeOfTick(2000), {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7});
    const std::vector<uint8_t> input = {0x90, 0x3C, 0x40, 0x3E, 0x40, 0xF8, 0xF0, 1,
                                        2,    3,    4,    5,    0xF7, 0xC0, 0x05, 0xFE};

    auto round = [&] {
        driver->Send(list.list(), RefCon(0), RefCon(3));
        block.Out(0, 3)->readIndex = block.Out(0, 3)->writeIndex;
        block.Produce(0, 0, input);
        block.Produce(0, 1, input);
        Access(*driver).MIDIDataReceived();
    };
    round();  // the platform libraries set themselves up on first use
    const long allocations = AllocationsDuring([&] {
        for (int i = 0; i < 10; ++i) round();
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(block.In(0, 1)->readIndex, block.In(0, 1)->writeIndex);
    EXPECT_NE(block.Out(0, 3)->writeIndex, 0u);
}
