// The IOKit stand-in against a real olmar-sim: finding and opening the user
// client, every selector with right and wrong shapes, the shared memory, and
// what happens when olmar-sim is missing or goes away.
#include "KernelInterface.h"
#include "SimProcess.h"
#include "UserClient.h"

#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace olmar::test;
using namespace Kestrane;

namespace {

// Counts by draining the iterator, so each object handed out is released in turn and the iterator
// last. The matching call consumes a reference to the dictionary, so callers pass a fresh one and
// must not release or reuse it.
int CountServices(CFMutableDictionaryRef matching) {
    io_iterator_t it = 0;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &it), 0);
    int n = 0;
    while (io_object_t s = IOIteratorNext(it)) {
        ++n;
        IOObjectRelease(s);
    }
    IOObjectRelease(it);
    return n;
}

// The offset is relative to the FPGA base address. Value initialisation zeroes the request, so
// only the first data byte carries the value and the other three go out as 0. Reads pass 0 because
// the answer arrives in a separate buffer.
RegisterRequest Request(uint32_t offset, uint8_t value, uint32_t box = 0) {
    RegisterRequest r{};
    r.addressHi = kFPGAAddressHi;
    r.addressLo = kFPGAAddressLo + offset;
    r.length = kRegisterLength;
    r.deviceIndex = box;
    r.data[0] = value;
    return r;
}

}  // namespace

TEST(NoSimulator, MatchingFindsNothingAndNothingHangs) {
    TempDir empty;
    // An empty runtime directory stands for an absent simulator. The setting outlives this test
    // within the process, so the fixture below has to point the process at its own simulator
    // before it opens anything.
    setenv("OLMAR_RUNTIME_DIR", empty.path().c_str(), 1);
    EXPECT_EQ(CountServices(IOServiceMatching(kServiceClassName)), 0);
    EXPECT_EQ(OpenUserClient(), 0u);

    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(IONotificationPortGetRunLoopSource(port), nullptr);
    io_iterator_t it = 0;
    // Registration must succeed even with nothing to match. The iterator it hands back is then
    // simply empty, and still has to be released before the port is destroyed.
    EXPECT_EQ(IOServiceAddMatchingNotification(
                  port, kIOPublishNotification, IOServiceMatching("IOFireWireDevice"), [](void*, io_iterator_t) {},
                  nullptr, &it),
              0);
    EXPECT_EQ(IOIteratorNext(it), 0u);
    IOObjectRelease(it);
    IONotificationPortDestroy(port);
}

// GoogleTest builds a new fixture for each test, so every test gets its own simulator with its own
// call log, registers and faults. The order in SetUp matters: the process is pointed at the
// simulator before the connection is opened, and a failed ASSERT there skips the test body.
class UserClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ready()) << sim.process().stderrText();
        sim.pointThisProcessHere();
        connect = OpenUserClient();
        ASSERT_NE(connect, 0u);
    }
    // Each unit is given as output ports, then input ports: "3:2" becomes box 0 with 3 out and 2
    // in, "1:4" becomes box 1 with 1 out and 4 in.
    SimProcess sim{{"--unit", "3:2", "--unit", "1:4"}};
    io_connect_t connect = 0;
};

TEST_F(UserClient, OnlyTheUserClientServiceOpensAndOnlyType0) {
    const OpenedService unit = OpenService("IOFireWireDevice", 0);
    EXPECT_EQ(unit.matched, 2u) << "a service per unit";
    EXPECT_NE(unit.result, kIOReturnSuccess);
    const OpenedService typeOne = OpenService(kServiceClassName, 1);
    EXPECT_EQ(typeOne.matched, 1u) << "one user-client service";
    EXPECT_EQ(typeOne.result, kIOReturnBadArgument);
}

// Each selector served only in its own shape; anything else is refused and
// still logged with its result.
TEST_F(UserClient, SelectorsRefuseWrongShapes) {
    // Larger than the biggest structure used below (3761 bytes), so it can serve as both input and
    // output without a call running past its end.
    uint8_t big[4000] = {};
    DeviceInfoBlock info{};
    info.clockSourceCode = kClockSourceInternal;  // and rate code 0, which is no rate
    // Only boxes 0 and 1 are attached, so index 3 names a missing one. The last request keeps a
    // valid box and goes wrong by its offset alone.
    RegisterRequest req = Request(0, 0), otherBox = Request(0, 1, 3), outside = Request(0x1000, 1);
    io_user_scalar_t s1 = 0, s2 = 0;
    // The two structure-out shapes, with the room given for the output.
    const auto toStructure = [&](uint32_t selector, IOByteCount room) {
        // The size is passed by address because the call treats it as both input and output. Here
        // that is the lambda's own copy, so one case cannot disturb the next.
        return IOConnectMethodScalarIStructureO(connect, selector, 0, &room, big);
    };
    const auto structures = [&](uint32_t selector, IOByteCount inSize, void* in, IOByteCount room) {
        return IOConnectMethodStructureIStructureO(connect, selector, inSize, &room, in, room ? big : nullptr);
    };
    // The call is stored, not made, while the table is built. Calls happen one at a time in the
    // loop below, which keeps table order and log order the same.
    struct Case {
        const char* what;
        std::function<IOReturn()> call;
        IOReturn expected;
    };
    const Case cases[] = {
        {"version", [&] { return IOConnectMethodScalarIScalarO(connect, 0, 0, 1, &s1); }, kIOReturnSuccess},
        {"version, two outputs", [&] { return IOConnectMethodScalarIScalarO(connect, 0, 0, 2, &s1, &s2); },
         kIOReturnBadArgument},
        {"version as a structure call", [&] { return toStructure(0, 4); }, kIOReturnBadArgument},
        {"get info, 3759 bytes", [&] { return toStructure(2, 3759); }, kIOReturnBadArgument},
        {"get info, one scalar in",
         [&] {
             IOByteCount n = 3760;
             return IOConnectMethodScalarIStructureO(connect, 2, 1, &n, io_user_scalar_t(1), big);
         },
         kIOReturnBadArgument},
        {"set info, 3761 bytes", [&] { return structures(1, 3761, big, 0); }, kIOReturnBadArgument},
        {"set info, invalid rate code 0", [&] { return structures(1, sizeof info, &info, 0); }, kIOReturnBadArgument},
        {"read register, 21 bytes", [&] { return structures(7, 21, &req, 4); }, kIOReturnBadArgument},
        {"read register, output 8", [&] { return structures(7, 22, &req, 8); }, kIOReturnBadArgument},
        {"write register, output 4", [&] { return structures(8, 22, &req, 4); }, kIOReturnBadArgument},
        {"register of a box not attached", [&] { return structures(8, 22, &otherBox, 0); }, kIOReturnNoDevice},
        {"register outside the FPGA", [&] { return structures(8, 22, &outside, 0); }, kIOReturnBadArgument},
        {"MIDI info, 443 bytes", [&] { return toStructure(13, 443); }, kIOReturnBadArgument},
        {"callback, one scalar", [&] { return IOConnectMethodScalarIScalarO(connect, 17, 1, 0, io_user_scalar_t(1)); },
         kIOReturnBadArgument},
        {"unknown selector 3", [&] { return IOConnectMethodScalarIScalarO(connect, 3, 0, 0); }, kIOReturnUnsupported},
        {"unknown selector 18", [&] { return IOConnectMethodScalarIScalarO(connect, 18, 0, 0); }, kIOReturnUnsupported},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

    // The count must equal the table size exactly, so refused calls are logged too and opening the
    // connection in SetUp adds no entry. That lets entry i be compared with case i; a call added
    // outside the table would shift the indexes.
    auto st = sim.status();
    ASSERT_EQ(st["callCount"], std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(st["calls"][i]["result"].get<int32_t>(), cases[i].expected) << cases[i].what;
    // Entry 5 is the 3761-byte set info case. Its input is logged as hex, two characters a byte,
    // so 7522 characters show that the oversized input was kept whole despite the refusal.
    // Inserting a case before it changes this index.
    EXPECT_EQ(st["calls"][5]["input"].get<std::string>().size(), 3761u * 2);
}

TEST_F(UserClient, BlocksDescribeTheAttachedUnits) {
    io_user_scalar_t version = 0;
    ASSERT_EQ(IOConnectMethodScalarIScalarO(connect, kSelectorGetVersion, 0, 1, &version), 0);
    EXPECT_EQ(version, kRequiredVersion);

    MIDIInfoBlock midi;
    // Filling with a non-zero byte first means the zeros expected for boxes 2 to 4 must have been
    // written by the call, not left over.
    memset(&midi, 0xEE, sizeof midi);
    IOByteCount size = sizeof midi;
    ASSERT_EQ(IOConnectMethodScalarIStructureO(connect, kSelectorGetMIDIInfo, 0, &size, &midi), 0);
    EXPECT_EQ(size, sizeof midi);
    EXPECT_EQ(midi.numBoxes, 2u);
    const uint32_t out[5] = {3, 1, 0, 0, 0}, in[5] = {2, 4, 0, 0, 0};
    for (int b = 0; b < 5; ++b) {
        EXPECT_EQ(midi.numOutPorts[b], out[b]) << b;
        EXPECT_EQ(midi.numInPorts[b], in[b]) << b;
    }

    DeviceInfoBlock info;
    size = sizeof info;
    ASSERT_EQ(IOConnectMethodScalarIStructureO(connect, kSelectorGetDeviceInfo, 0, &size, &info), 0);
    EXPECT_EQ(info.numBoxes, 2);
    EXPECT_EQ(memcmp(info.boxes[0].boxName, "OLMAR", 5), 0);
    EXPECT_EQ(memcmp(info.boxes[1].boxName, "OLMAR", 5), 0);
    // A slot with no unit behind it is recognised by an empty name.
    EXPECT_EQ(info.boxes[2].boxName[0], 0);
    for (uint8_t b : info.reserved1) ASSERT_NE(b, 0);
    for (uint8_t b : info.reserved2) ASSERT_NE(b, 0);

    // Selector 1 takes the three codes and notices reserved bytes that changed.
    info.sampleRateCode = 4;
    info.clockSourceCode = kClockSourceRBUS;
    info.bufferSizeCode = 24;
    // This selector returns no structure, so the output size is 0 and the output pointer null.
    size = 0;
    ASSERT_EQ(IOConnectMethodStructureIStructureO(connect, kSelectorSetDeviceInfo, sizeof info, &size, &info, nullptr),
              0);
    auto st = sim.status();
    // The request names no box, so looking at box 1 shows that the codes reach more than the first
    // unit.
    EXPECT_EQ(st["boxes"][1]["sampleRateCode"], 4);
    EXPECT_EQ(st["boxes"][1]["clockSourceCode"], 7);
    EXPECT_EQ(st["boxes"][1]["bufferSizeCode"], 24);
    EXPECT_EQ(st["lastReservedIntact"], true);
    EXPECT_EQ(st["calls"].back()["input"], HexOf(&info, sizeof info));

    // Flipping a single bit is enough to clear the intact flag, yet the call itself still
    // succeeds.
    info.reserved1[100] ^= 1;
    ASSERT_EQ(IOConnectMethodStructureIStructureO(connect, kSelectorSetDeviceInfo, sizeof info, &size, &info, nullptr),
              0);
    EXPECT_EQ(sim.status()["lastReservedIntact"], false);

    // Reading back separates what is stored from what is generated: the rate code 4 persists,
    // while the reserved byte returns to its value before the flip, which is why the check applies
    // the same XOR again.
    DeviceInfoBlock again;
    size = sizeof again;
    ASSERT_EQ(IOConnectMethodScalarIStructureO(connect, kSelectorGetDeviceInfo, 0, &size, &again), 0);
    EXPECT_EQ(again.sampleRateCode, 4u);
    EXPECT_EQ(again.reserved1[100], info.reserved1[100] ^ 1) << "the pattern is fixed, not what was sent";
}

TEST_F(UserClient, RegisterWriteIsReadBackAndLoggedByteForByte) {
    RegisterRequest write = Request(kRBUSSourceRegister, 2);
    IOByteCount size = 0;
    ASSERT_EQ(
        IOConnectMethodStructureIStructureO(connect, kSelectorWriteRegister, sizeof write, &size, &write, nullptr), 0);
    auto st = sim.status();
    EXPECT_EQ(st["calls"].back()["selector"], 8);
    // The 22 bytes in wire order, little-endian: the address comes first and the data fills the
    // last four, starting with the written 2. Spaces are for reading only; the log has lower-case
    // hex without them, hence the two steps that follow.
    std::string expected = "FF FF 00 00 70 E0 04 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00";
    expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
    for (char& c : expected) c = char(tolower(c));
    EXPECT_EQ(st["calls"].back()["input"], expected);
    EXPECT_EQ(st["boxes"][0]["rbusSource"], 2);

    RegisterRequest read = Request(kRBUSSourceRegister, 0);
    // Starting from 9s proves that the read fills the buffer, including the zero bytes after the
    // value.
    uint8_t data[4] = {9, 9, 9, 9};
    size = sizeof data;
    ASSERT_EQ(IOConnectMethodStructureIStructureO(connect, kSelectorReadRegister, sizeof read, &size, &read, data), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(data[1], 0);

    // Registers are per box and per offset.
    RegisterRequest other = Request(8, 0xFF, 1);
    size = 0;
    ASSERT_EQ(IOConnectMethodStructureIStructureO(connect, kSelectorWriteRegister, 22, &size, &other, nullptr), 0);
    // A write takes an output size of 0 and a read takes 4, so the shared variable has to be set
    // again between them.
    size = 4;
    ASSERT_EQ(IOConnectMethodStructureIStructureO(connect, kSelectorReadRegister, 22, &size, &read, data), 0);
    EXPECT_EQ(data[0], 2);
    RegisterRequest readOther = Request(8, 0, 1);
    ASSERT_EQ(IOConnectMethodStructureIStructureO(connect, kSelectorReadRegister, 22, &size, &readOther, data), 0);
    EXPECT_EQ(data[0], 0xFF);
}

TEST_F(UserClient, SharedMemoryIsOneBlockForEveryProcess) {
    vm_address_t address = 0;
    vm_size_t size = kSharedMemorySize;
    ASSERT_EQ(IOConnectMapMemory(connect, kMIDIMemoryType, mach_task_self(), &address, &size, kIOMapAnywhere), 0);
    ASSERT_EQ(size, kSharedMemorySize);
    auto* block = reinterpret_cast<uint8_t*>(address);
    // One byte in every 4096 is touched, plus the very last, which shows the whole range is mapped
    // and zeroed without reading each byte.
    for (size_t i = 0; i < kSharedMemorySize; i += 4096) ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(block[kSharedMemorySize - 1], 0);

    vm_address_t none = 0;
    vm_size_t noneSize = 0;
    EXPECT_NE(IOConnectMapMemory(connect, 1, mach_task_self(), &none, &noneSize, kIOMapAnywhere), 0);

    // Written before the fork so that the child can look for it through a mapping of its own.
    block[kSharedMemorySize - 1] = 0x5A;
    pid_t child = fork();
    if (child == 0) {
        // Another process, its own connection and mapping.
        io_connect_t c = OpenUserClient();
        vm_address_t a = 0;
        vm_size_t s = 0;
        // The child reports through its exit code: 2 for no connection or mapping, 3 for not
        // seeing the parent's byte, 0 for success. It leaves with _exit so that it neither
        // continues into the parent's checks nor runs the exit handlers it inherited.
        if (!c || IOConnectMapMemory(c, 0, mach_task_self(), &a, &s, kIOMapAnywhere) != 0) _exit(2);
        auto* b = reinterpret_cast<uint8_t*>(a);
        if (b[kSharedMemorySize - 1] != 0x5A) _exit(3);
        b[RingOffset(kDirectionOutput, 0, 0)] = 0xA5;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(block[RingOffset(kDirectionOutput, 0, 0)], 0xA5);

    // With this fault the returned size is 65536 although the full size was requested and the call
    // succeeds, so only the returned size tells how much is mapped.
    sim.must({"fault", "map-size", "65536"});
    vm_address_t shortAddress = 0;
    vm_size_t shortSize = kSharedMemorySize;
    ASSERT_EQ(IOConnectMapMemory(connect, 0, mach_task_self(), &shortAddress, &shortSize, kIOMapAnywhere), 0);
    EXPECT_EQ(shortSize, 65536u);
}

TEST_F(UserClient, FaultsChangeTheAnswers) {
    // Faults set one after another hold together. Failing selector 13 leaves selectors 0 and 2
    // answering, and the box count of 7 is reported although two units are attached.
    sim.must({"fault", "version", "0x0002000F"});
    sim.must({"fault", "fail", "13"});
    sim.must({"fault", "num-boxes", "7"});
    sim.must({"fault", "box-name", "1", "Olmar"});
    io_user_scalar_t version = 0;
    ASSERT_EQ(IOConnectMethodScalarIScalarO(connect, 0, 0, 1, &version), 0);
    EXPECT_EQ(version, 0x0002000Fu);
    MIDIInfoBlock midi;
    IOByteCount size = sizeof midi;
    EXPECT_EQ(IOConnectMethodScalarIStructureO(connect, 13, 0, &size, &midi), kIOReturnError);
    DeviceInfoBlock info;
    size = sizeof info;
    ASSERT_EQ(IOConnectMethodScalarIStructureO(connect, 2, 0, &size, &info), 0);
    EXPECT_EQ(info.numBoxes, 7);
    // Six bytes are compared so that the terminating zero is covered as well as the five letters.
    EXPECT_EQ(memcmp(info.boxes[1].boxName, "Olmar\0", 6), 0);

    // Clearing comes first because selector 13 would otherwise go on failing and the port counts
    // could not be read.
    sim.must({"fault", "clear"});
    sim.must({"fault", "ports", "0", "33", "40"});
    size = sizeof midi;
    ASSERT_EQ(IOConnectMethodScalarIStructureO(connect, 13, 0, &size, &midi), 0);
    EXPECT_EQ(midi.numOutPorts[0], 33u);
    EXPECT_EQ(midi.numInPorts[0], 40u);
    EXPECT_EQ(midi.numBoxes, 2u);
}

TEST_F(UserClient, CallsFailButNeverHangWhenTheSimulatorGoes) {
    sim.process().terminate();
    io_user_scalar_t version = 0;
    // The first call after the loss may report either error. From the second call on, the
    // connection has to be known as not open, so that check accepts one result only.
    IOReturn kr = IOConnectMethodScalarIScalarO(connect, 0, 0, 1, &version);
    EXPECT_TRUE(kr == kIOReturnNotOpen || kr == kIOReturnIPCError) << std::hex << kr;
    EXPECT_EQ(IOConnectMethodScalarIScalarO(connect, 0, 0, 1, &version), kIOReturnNotOpen);
    EXPECT_EQ(CountServices(IOServiceMatching(kServiceClassName)), 0);
    // Closing must succeed with no simulator left to answer, so a client can clean up as usual.
    EXPECT_EQ(IOServiceClose(connect), 0);
}
