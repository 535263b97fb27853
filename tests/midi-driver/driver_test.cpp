// The driver object through its function table, Send into the output rings,
// the input pass over the rings, source enabling and Stop.
#include "DriverFixture.h"
#include "OutputTiming.h"

#include <CoreFoundation/CFPlugIn.h>
#include <gtest/gtest.h>

#include <memory>

using namespace Kestrane;
using namespace olmar::test;

namespace {

// Exercises the driver inside the test process, with no MIDI server or kernel, over a block of
// rings that the test owns. The Send tests go in through the function table and then read the
// slots, writeIndex and lastTick of an output ring. The input tests play the producer: they fill
// input rings, run one pass and look at how far each readIndex moved. The others cover reference
// counting, the flag and parser state behind EnableSource, and the tables that Stop clears.
MIDIDriverInterface* Table(MIDIDriverRef ref) { return *ref; }

CFUUIDBytes Bytes(CFUUIDRef uuid) { return CFUUIDGetUUIDBytes(uuid); }

// Deletes the object directly and ignores its reference count, so a driver held by a DriverPtr
// must not also be released down to zero through the table.
struct DriverDeleter {
    void operator()(Vade1394REZIDriver* d) const { delete d; }
};
using DriverPtr = std::unique_ptr<Vade1394REZIDriver, DriverDeleter>;

}  // namespace

// Follows one driver from the factory to its last Release. The instance count belongs to the whole
// process, so the expected 0, 1 and 0 hold only while no other driver from this factory is alive.
// After the Release that returns 0 the reference is dead, and only the count may be looked at.
TEST(DriverInterface, FactoryMakesADriverOnlyForTheDriverType) {
    EXPECT_EQ(NewVade1394REZIDriver(kCFAllocatorDefault, kMIDIDriverInterface2ID), nullptr);
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(kVade1394REZIDriverFactoryID), 0);

    auto ref = static_cast<MIDIDriverRef>(NewVade1394REZIDriver(kCFAllocatorDefault, kMIDIDriverTypeID));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(Table(ref), &MIDIDriverInterfaceFtbl);
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(kVade1394REZIDriverFactoryID), 1);
    MIDIDriver* driver = MIDIDriver::GetDriver(ref);
    EXPECT_NE(dynamic_cast<Vade1394REZIDriver*>(driver), nullptr);
    EXPECT_EQ(driver->mReferenceCount, 1u);
    // No interface has been asked for yet; QueryInterface is what sets the version.
    EXPECT_EQ(driver->mInterfaceVersion, 0);

    EXPECT_EQ(Table(ref)->AddRef(ref), 2u);
    EXPECT_EQ(Table(ref)->Release(ref), 1u);
    EXPECT_EQ(Table(ref)->Release(ref), 0u);
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(kVade1394REZIDriverFactoryID), 0);
}

TEST(DriverInterface, QueryInterface) {
    // The first version of the driver interface is refused like any unknown one.
    CFUUIDRef version1 = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x49, 0xDF, 0xCA, 0x9E, 0x0F, 0xE5, 0x11, 0xD4, 0x95,
                                                        0x0D, 0x00, 0x50, 0xE4, 0xCE, 0xA5, 0x26);
    struct Case {
        const char* name;
        CFUUIDRef iid;
        HRESULT result;
        bool handsOut;
        SInt32 version;
    };
    // Each case gets a fresh driver with one reference, so neither the count nor the version
    // carries over from the case before.
    for (const Case& c :
         {Case{"version 2", kMIDIDriverInterface2ID, S_OK, true, 2}, Case{"IUnknown", IUnknownUUID, S_OK, true, 0},
          Case{"version 1", version1, E_NOINTERFACE, false, 0},
          Case{"plug-in type", kMIDIDriverTypeID, E_NOINTERFACE, false, 0}}) {
        auto ref = static_cast<MIDIDriverRef>(NewVade1394REZIDriver(kCFAllocatorDefault, kMIDIDriverTypeID));
        MIDIDriver* driver = MIDIDriver::GetDriver(ref);
        void* out = &driver;  // anything but null
        EXPECT_EQ(Table(ref)->QueryInterface(ref, Bytes(c.iid), &out), c.result) << c.name;
        // Since out started as non-null, a refused query passes only if it writes null there;
        // leaving the pointer alone would fail.
        EXPECT_EQ(out, c.handsOut ? static_cast<void*>(ref) : nullptr) << c.name;
        EXPECT_EQ(driver->mReferenceCount, c.handsOut ? 2u : 1u) << c.name;
        EXPECT_EQ(driver->mInterfaceVersion, c.version) << c.name;
        // A successful query added a second reference, which has to go before the next Release can
        // return 0.
        if (c.handsOut) Table(ref)->Release(ref);
        EXPECT_EQ(Table(ref)->Release(ref), 0u) << c.name;
    }
}

TEST(DriverInterface, InheritedEntriesDoNothing) {
    SharedBlock block;
    // A full copy of the block, 4267520 / 8 = 533440 words, so that a stray write to any ring
    // shows in the comparison at the end.
    std::vector<uint64_t> before(static_cast<uint64_t*>(block.base()),
                                 static_cast<uint64_t*>(block.base()) + kSharedMemorySize / 8);
    auto ref = static_cast<MIDIDriverRef>(NewVade1394REZIDriver(kCFAllocatorDefault, kMIDIDriverTypeID));
    auto* driver = static_cast<Vade1394REZIDriver*>(MIDIDriver::GetDriver(ref));
    Access(*driver).mSharedMemory = block.base();
    const MIDIPacketList* list = PacketListBuilder().Add(0, {0x90, 0x3C, 0x40}).list();
    EXPECT_EQ(Table(ref)->FindDevices(ref, nullptr), 0);
    EXPECT_EQ(Table(ref)->Configure(ref, 1), 0);
    EXPECT_EQ(Table(ref)->Flush(ref, 1, RefCon(0), RefCon(0)), 0);
    EXPECT_EQ(Table(ref)->Monitor(ref, 1, list), 0);
    EXPECT_EQ(std::memcmp(before.data(), block.base(), kSharedMemorySize), 0);
    Table(ref)->Release(ref);
}

// Start is never called: the shared memory pointer is all the setup that Send gets here. The block
// is declared before the driver and so outlives it.
class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver.reset(new Vade1394REZIDriver);
        Access(*driver).mSharedMemory = block.base();
    }
    // Box and port travel as the two reference constants of the destination. They stay uintptr_t
    // so that a test can pass values wider than 32 bits.
    OSStatus Send(const PacketListBuilder& b, uintptr_t box, uintptr_t port) {
        MIDIDriverRef ref = driver->Self();
        return Table(ref)->Send(ref, b.list(), RefCon(box), RefCon(port));
    }
    SharedBlock block;
    DriverPtr driver;
};

TEST_F(SendTest, OutOfRangeDestinationOrNoMemoryWritesNothing) {
    std::vector<uint8_t> before(static_cast<uint8_t*>(block.base()),
                                static_cast<uint8_t*>(block.base()) + kSharedMemorySize);
    PacketListBuilder list;
    list.Add(HostTimeOfTick(1000), {0x90, 0x3C, 0x40});
    // Boxes run from 0 to 4 and ports from 0 to 31, so these are the first values past each end.
    // Send still returns 0 for them.
    EXPECT_EQ(Send(list, 5, 0), 0);
    EXPECT_EQ(Send(list, 0, 32), 0);
    EXPECT_EQ(Send(list, uintptr_t(1) << 32, 0), 0);  // not taken modulo 2^32
    Access(*driver).mSharedMemory = nullptr;
    EXPECT_EQ(Send(list, 0, 0), 0);
    EXPECT_EQ(std::memcmp(before.data(), block.base(), kSharedMemorySize), 0);
}

TEST_F(SendTest, DelaysOnTheFirstByteOfEachPacket) {
    const uint64_t T = 80000;
    MIDIRingBuffer* ring = block.Out(2, 7);
    // The first delay is counted from this tick: the packet at T = 80000 follows 75000, which
    // gives 5000.
    ring->lastTick = T - 5000;
    ring->writeIndex = ring->readIndex = 40;
    PacketListBuilder list;
    list.Add(HostTimeOfTick(T), {0x90, 0x3C, 0x40})
        .Add(HostTimeOfTick(T + 100), {0xC0})
        .Add(HostTimeOfTick(T + 102), {0x3C, 0x00});
    EXPECT_EQ(Send(list, 2, 7), 0);

    EXPECT_EQ(ring->writeIndex, 46u);
    EXPECT_EQ(ring->lastTick, T + 102);
    const uint8_t data[] = {0x90, 0x3C, 0x40, 0xC0, 0x3C, 0x00};
    // Only the first byte of a packet can carry a delay. The second packet is 100 ticks after the
    // first and gets 100. The third is 2 ticks later, yet its first byte gets 0, while lastTick
    // still moves on to T + 102.
    const uint32_t delays[] = {5000, 0, 0, 100, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ring->data[40 + i], data[i]) << i;
        EXPECT_EQ(ring->delayTicks[40 + i], delays[i]) << i;
    }
    // The neighbouring rings are untouched.
    EXPECT_EQ(block.Out(2, 6)->writeIndex, 0u);
    EXPECT_EQ(block.Out(2, 8)->writeIndex, 0u);
    EXPECT_EQ(block.In(2, 7)->writeIndex, 0u);

    // The next call measures from the last packet of this one.
    PacketListBuilder next;
    next.Add(HostTimeOfTick(T + 400), {0xF8}).Add(HostTimeOfTick(T + 450), {0x80, 0x3C, 0x00});
    Send(next, 2, 7);
    EXPECT_EQ(ring->delayTicks[46], 0u);  // lone timing clock: at once
    // The clock was written with delay 0 but still set lastTick to T + 400, so the note at T + 450
    // gets 50.
    EXPECT_EQ(ring->delayTicks[47], 50u);  // measured from the clock
    EXPECT_EQ(ring->writeIndex, 50u);
}

TEST_F(SendTest, EmptyListsAndPackets) {
    MIDIRingBuffer* ring = block.Out(0, 0);
    ring->writeIndex = ring->readIndex = 7;
    ring->lastTick = 12345;
    Send(PacketListBuilder(), 0, 0);
    EXPECT_EQ(ring->writeIndex, 7u);
    EXPECT_EQ(ring->lastTick, 12345u);

    PacketListBuilder empty;
    empty.Add(HostTimeOfTick(20000), {});
    Send(empty, 0, 0);
    EXPECT_EQ(ring->writeIndex, 7u);
    // A packet without bytes takes no slot but still moves lastTick, so the delay of a later
    // packet would be counted from tick 20000.
    EXPECT_EQ(ring->lastTick, 20000u);
    EXPECT_EQ(ring->data[7], 0);
}

TEST_F(SendTest, WrapsAroundTheEndOfTheRing) {
    MIDIRingBuffer* ring = block.Out(4, 31);
    // Slots 1000 to 1021 are pending, so there is ample room. Four bytes from slot 1022 end at
    // 1026, which wraps to 2.
    ring->writeIndex = 1022;
    ring->readIndex = 1000;
    PacketListBuilder list;
    list.Add(0, {0xF0, 0x01, 0x02, 0xF7});
    Send(list, 4, 31);
    EXPECT_EQ(ring->writeIndex, 2u);
    EXPECT_EQ(ring->data[1022], 0xF0);
    EXPECT_EQ(ring->data[1023], 0x01);
    EXPECT_EQ(ring->data[0], 0x02);
    EXPECT_EQ(ring->data[1], 0xF7);
    EXPECT_EQ(ring->lastTick, 16u);  // a time stamp of 0 is "now" plus the lead
}

TEST_F(SendTest, FullRingTakesWholePacketsAndDropsTheRest) {
    MIDIRingBuffer* ring = block.Out(1, 0);
    ring->readIndex = 10;
    ring->writeIndex = 3;  // 1017 pending: room for 6
    ring->lastTick = 500;
    PacketListBuilder list;
    list.Add(HostTimeOfTick(600), {0x90, 0x3C, 0x40})
        .Add(HostTimeOfTick(700), {0x90, 0x3E, 0x40})
        .Add(HostTimeOfTick(800), {0x90, 0x40, 0x40})  // does not fit: dropped with the rest
        .Add(HostTimeOfTick(900), {0xF8});
    // The one status other than 0: two of the four packets went in.
    UInt32 sent = 0;
    // The status carries the number of packets that went in. The two that fit use 3 + 3 = 6 slots,
    // so not even the single-byte packet at the end has room.
    EXPECT_TRUE(MIDIStatusIsPacketsCut(Send(list, 1, 0), &sent));
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(ring->writeIndex, 10u - 1);  // one slot short of the reader: never passes it
    // Dropped packets leave lastTick alone, so the next delay is counted from the last packet that
    // is really in the ring, not from tick 800 or 900.
    EXPECT_EQ(ring->lastTick, 700u);
    EXPECT_EQ(ring->data[3], 0x90);
    EXPECT_EQ(ring->data[6], 0x90);
    EXPECT_EQ(ring->data[7], 0x3E);
    EXPECT_EQ(ring->data[8], 0x40);
    EXPECT_EQ(ring->data[9], 0x00);  // the slot before the reader stays free

    // A packet longer than the whole ring never goes in.
    ring->readIndex = ring->writeIndex;
    PacketListBuilder huge;
    huge.Add(HostTimeOfTick(1000), std::vector<uint8_t>(1024, 0x11));
    Send(huge, 1, 0);
    EXPECT_EQ(ring->writeIndex, 9u);
    EXPECT_EQ(ring->lastTick, 700u);
}

TEST_F(SendTest, TimeStampsFarAheadKeepTheTickOfTheLongWay) {
    // Past about 584 years the nanoseconds plus the lead wrap; the tick is
    // still what the conversion through nanoseconds gives.
    MIDIRingBuffer* ring = block.Out(3, 3);
    // Stamps on both sides of kLastDirectHostTime, and the largest possible one, must all give the
    // same tick as the two conversion functions do.
    for (const MIDITimeStamp t : {kLastDirectHostTime - 1, kLastDirectHostTime, kLastDirectHostTime + 1,
                                  kLastDirectHostTime + 1000000, MIDITimeStamp(UINT64_MAX)}) {
        PacketListBuilder list;
        list.Add(t, {0x90, 0x3C, 0x40});
        Send(list, 3, 3);
        EXPECT_EQ(ring->lastTick, NanosToTicks(AudioConvertHostTimeToNanos(t))) << t;
        ring->readIndex = ring->writeIndex;
    }
}

TEST_F(SendTest, PacketsOfEveryLengthAcrossTheWrap) {
    // Each length from 1 to 9 written at every start from 1015 to 1023:
    // every slot of the packet, and only those, changes.
    for (uint32_t length = 1; length <= 9; ++length)
        for (uint32_t start = 1015; start < kRingSlots; ++start) {
            MIDIRingBuffer* ring = block.Out(0, 2);
            // Marker values that the packets never contain, since their bytes run from 0x90 to
            // 0x98 and their delays are 50 or 0. A slot that still holds its marker was not
            // written.
            std::memset(ring->data, 0xEE, sizeof ring->data);
            for (uint32_t& d : ring->delayTicks) d = 0xDDDD;
            ring->writeIndex = ring->readIndex = start;
            ring->lastTick = 100;
            std::vector<uint8_t> bytes(length);
            for (uint32_t i = 0; i < length; ++i) bytes[i] = uint8_t(0x90 + i);
            PacketListBuilder list;
            list.Add(HostTimeOfTick(150), bytes);
            Send(list, 0, 2);
            // Length 9 from slot 1015 is the exact fit: it fills slot 1023 and the index becomes
            // 0, not 1024.
            ASSERT_EQ(ring->writeIndex, (start + length) % kRingSlots);
            for (uint32_t slot = 0; slot < kRingSlots; ++slot) {
                // The unsigned subtraction may wrap below zero, which does no harm because 1024
                // divides 2^32. For start 1023 and slot 0 the result is 1, the second byte of the
                // packet.
                const uint32_t offset = (slot - start) % kRingSlots;
                const bool inPacket = offset < length;
                ASSERT_EQ(ring->data[slot], inPacket ? bytes[offset] : 0xEE) << length << " " << start << " " << slot;
                ASSERT_EQ(ring->delayTicks[slot], inPacket ? (offset == 0 ? 50u : 0u) : 0xDDDDu)
                    << length << " " << start << " " << slot;
            }
        }
}

TEST_F(SendTest, AnIndexOutsideTheRingWritesNothing) {
    MIDIRingBuffer* ring = block.Out(0, 1);
    // 1024 is the first value past the last slot. Each index is tried as the bad one while the
    // other is 0, because either alone has to stop the write, and lastTick must not move either.
    for (uint32_t bad : {1024u, 0xFFFFFFFFu}) {
        ring->writeIndex = bad;
        ring->readIndex = 0;
        PacketListBuilder list;
        list.Add(0, {0x90, 0x3C, 0x40});
        Send(list, 0, 1);
        EXPECT_EQ(ring->writeIndex, bad);
        ring->writeIndex = 0;
        ring->readIndex = bad;
        Send(list, 0, 1);
        EXPECT_EQ(ring->writeIndex, 0u);
        EXPECT_EQ(ring->lastTick, 0u);
    }
}

// Sets up two boxes with one and two input ports, though all 160 sources get a reference. Each
// reference is unique, since EnableSource finds its port by that value. The accessor holds
// references into the driver, so it has to be declared after it.
class InputPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        inside.mSharedMemory = block.base();
        inside.mMIDIInfo.numBoxes = 2;
        inside.mMIDIInfo.numInPorts[0] = 1;
        inside.mMIDIInfo.numInPorts[1] = 2;
        // Sources that the MIDI server does not know: delivery fails, which the pass ignores.
        for (int box = 0; box < 5; ++box)
            for (int port = 0; port < 32; ++port)
                inside.mSources[box][port] = MIDIEndpointRef(0x7000 + box * 32 + port);
    }
    // Call this before filling the rings: enabling a source also reads what is waiting in its
    // ring, which would leave nothing for the pass under test.
    void EnableAll() {
        for (int box = 0; box < 5; ++box)
            for (int port = 0; port < 32; ++port) driver->EnableSource(inside.mSources[box][port], true);
    }
    // Three bytes go into each input ring from slot 0, so a ring that was read ends with readIndex
    // 3 and an untouched one stays at 0.
    void FillEveryRing() {
        for (uint32_t box = 0; box < 5; ++box)
            for (uint32_t port = 0; port < 32; ++port) block.Produce(box, port, {0x90, 0x3C, 0x40});
    }
    SharedBlock block;
    DriverPtr driver{new Vade1394REZIDriver};
    Vade1394REZIDriverAccess inside{*driver};
};

TEST_F(InputPassTest, ReadsExactlyTheRingsOfEnabledInPorts) {
    EnableAll();
    driver->EnableSource(inside.mSources[1][0], false);
    FillEveryRing();
    inside.MIDIDataReceived();
    for (uint32_t box = 0; box < 5; ++box)
        for (uint32_t port = 0; port < 32; ++port) {
            // A ring is read only if its box and port are within the counts and its source is
            // enabled. That leaves port 0 of box 0 and port 1 of box 1, as port 0 of box 1 was
            // switched off.
            const bool read = (box == 0 && port == 0) || (box == 1 && port == 1);
            EXPECT_EQ(block.In(box, port)->readIndex, read ? 3u : 0u) << box << " " << port;
        }
    // The disabled source's bytes wait for it, and are read as it is
    // enabled again, not only at the next notification.
    driver->EnableSource(inside.mSources[1][0], true);
    EXPECT_EQ(block.In(1, 0)->readIndex, 3u);
    inside.MIDIDataReceived();
    EXPECT_EQ(block.In(1, 0)->readIndex, 3u);
}

TEST_F(InputPassTest, CountsBeyondTheTablesAreLimited) {
    // The tables hold 5 boxes of 32 ports. An input box 5 would start at 5 * 32 * 13336 = 2133760,
    // which is where the output rings begin, so a count of 7 has to be cut to 5.
    inside.mMIDIInfo.numBoxes = 7;
    for (int box = 0; box < 5; ++box) inside.mMIDIInfo.numInPorts[box] = 1000;
    EnableAll();
    FillEveryRing();
    inside.MIDIDataReceived();
    for (uint32_t box = 0; box < 5; ++box)
        for (uint32_t port = 0; port < 32; ++port) ASSERT_EQ(block.In(box, port)->readIndex, 3u);
    // The output half is not an input ring of any box.
    for (uint32_t port = 0; port < 32; ++port) EXPECT_EQ(block.Out(0, port)->readIndex, 0u);
}

TEST_F(InputPassTest, AnIndexOutsideTheRingSkipsOnlyThatRing) {
    EnableAll();
    FillEveryRing();
    // One ring gets a bad write index and another a bad read index. The pass must leave both as
    // they are, without resetting them, and still drain port 1 of box 1.
    block.In(1, 0)->writeIndex = 1024;
    block.In(0, 0)->readIndex = 5000;
    inside.MIDIDataReceived();
    EXPECT_EQ(block.In(1, 0)->readIndex, 0u);
    EXPECT_EQ(block.In(1, 0)->writeIndex, 1024u);
    EXPECT_EQ(block.In(0, 0)->readIndex, 5000u);
    EXPECT_EQ(block.In(1, 1)->readIndex, 3u);
    // Once the index is sound again the ring is drained as usual.
    block.In(1, 0)->writeIndex = 3;
    inside.MIDIDataReceived();
    EXPECT_EQ(block.In(1, 0)->readIndex, 3u);
}

TEST_F(InputPassTest, NoMemoryNoPass) {
    EnableAll();
    FillEveryRing();
    // Cleared only now, so that the sources are enabled and bytes are waiting: the missing memory
    // is the one reason left for the pass to do nothing.
    inside.mSharedMemory = nullptr;
    inside.MIDIDataReceived();
    EXPECT_EQ(block.In(0, 0)->readIndex, 0u);
}

TEST(EnableSource, SetsTheFlagAndResetsTheParserOfThatPortOnly) {
    DriverPtr driver(new Vade1394REZIDriver);
    Vade1394REZIDriverAccess inside(*driver);
    for (int box = 0; box < 5; ++box)
        for (int port = 0; port < 32; ++port) {
            inside.mSources[box][port] = MIDIEndpointRef(100 + box * 32 + port);
            // A parser caught in the middle of a message, with every checked field non-zero, so
            // that a reset can be told from a port that was left alone.
            inside.mParserState[box][port] = ParserState{2, {0x90, 0x3C}, 1, 0x90, 1};
        }
    // Reference 136 is 100 + 1 * 32 + 4, which is port 4 of box 1. This driver has no shared
    // memory, and enabling must work without it.
    EXPECT_EQ(driver->EnableSource(100 + 32 + 4, true), 0);
    for (int box = 0; box < 5; ++box)
        for (int port = 0; port < 32; ++port) {
            const bool hit = box == 1 && port == 4;
            const ParserState& parser = inside.mParserState[box][port];
            EXPECT_EQ(inside.mSourceEnabled[box][port], hit ? 1 : 0);
            EXPECT_EQ(parser.messageLength, hit ? 0 : 2);
            EXPECT_EQ(parser.bytesExpected, hit ? 0u : 1u);
            EXPECT_EQ(parser.runningStatus, hit ? 0 : 0x90);
            EXPECT_EQ(parser.inSysEx, hit ? 0 : 1);
        }
    EXPECT_EQ(driver->EnableSource(100 + 32 + 4, false), 0);
    EXPECT_EQ(inside.mSourceEnabled[1][4], 0);
    // The references here end at 100 + 4 * 32 + 31 = 259, so no port matches. The call still
    // returns 0, and the parser of the first port keeps its state.
    EXPECT_EQ(driver->EnableSource(99999, true), 0);
    EXPECT_EQ(inside.mParserState[0][0].inSysEx, 1);
}

TEST(Stop, EmptiesTheTablesWithOrWithoutStart) {
    DriverPtr driver(new Vade1394REZIDriver);
    Vade1394REZIDriverAccess inside(*driver);
    // The first round stops a driver that was never started, the second one that has already been
    // stopped. The tables are filled again each time, so both calls have something to clear.
    for (int round = 0; round < 2; ++round) {
        inside.mDevices[3] = 5;
        inside.mEntities[3][9] = 6;
        inside.mSources[3][9] = 7;
        inside.mSourceEnabled[3][9] = 1;
        EXPECT_EQ(driver->mFunctionTable->Stop(driver->Self()), 0);
        EXPECT_EQ(inside.mConnection, 0u);
        EXPECT_EQ(inside.mNotifyPort, nullptr);
        EXPECT_EQ(inside.mDevices[3], 0u);
        EXPECT_EQ(inside.mEntities[3][9], 0u);
        EXPECT_EQ(inside.mSources[3][9], 0u);
        EXPECT_EQ(inside.mSourceEnabled[3][9], 0);
    }
}
