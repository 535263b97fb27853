// MIDI through the plug-in under the real midiserver: this test maps the
// shared block through its own user-client connection and plays the kernel
// extension's part of the rings.
#include "MIDIRing.h"
#include "Rig.h"
#include "UserClient.h"

#include <CoreAudio/HostTime.h>
#include <IOKit/IOKitLib.h>

#include <cstdlib>
#include <sstream>

using namespace Kestrane;
using namespace olmar::test;

namespace {

// Plays the kernel extension through a second connection to the shared block, so a test can
// inspect output rings and fill input rings directly. A failed open or mapping leaves mBase null,
// so mapped() has to be checked before Out, In or Produce is used. Ring pointers are good only
// while the object lives, since the mapping goes with the connection.
class KernelSide {
public:
    explicit KernelSide(const std::string& runtimeDir) {
        // Set before OpenUserClient, so that the connection goes to this rig's olmar-sim; the 1
        // replaces a directory an earlier test left in this process.
        setenv("OLMAR_RUNTIME_DIR", runtimeDir.c_str(), 1);
        mConnection = OpenUserClient();
        vm_address_t address = 0;
        // The call sets this to the size it mapped; a block smaller than the layout is refused,
        // since its last rings would lie past the end.
        vm_size_t size = kSharedMemorySize;
        if (mConnection &&
            IOConnectMapMemory(mConnection, kMIDIMemoryType, mach_task_self(), &address, &size, kIOMapAnywhere) == 0 &&
            size >= kSharedMemorySize)
            mBase = reinterpret_cast<void*>(address);
    }
    ~KernelSide() {
        if (mConnection) IOServiceClose(mConnection);
    }
    bool mapped() const { return mBase != nullptr; }
    // Boxes and ports count from 0 here and from 1 in the endpoint names: Device 01 Port 2 is box
    // 0, port 1.
    MIDIRingBuffer* Out(uint32_t box, uint32_t port) { return RingAt(mBase, kDirectionOutput, box, port); }
    MIDIRingBuffer* In(uint32_t box, uint32_t port) { return RingAt(mBase, kDirectionInput, box, port); }
    // Appends to an input ring as its only writer. The read index isn't looked at, so more bytes
    // than there is room for would overwrite unread ones, and nanos needs an entry for each byte.
    // Nothing wakes the reader: a pass has to be started, as NotifyUntil does.
    void Produce(uint32_t box, uint32_t port, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& nanos) {
        MIDIRingBuffer* ring = In(box, port);
        uint32_t w = ring->writeIndex;
        for (size_t i = 0; i < bytes.size(); ++i) {
            ring->data[w] = bytes[i];
            ring->timeNanos[w] = nanos[i];
            w = RingAdvance(w);
        }
        // Stored once, after the data and times, so that a pass running meanwhile doesn't take a
        // byte whose slot is still being filled.
        RingStoreIndex(ring->writeIndex, w);
    }

private:
    io_connect_t mConnection = 0;
    void* mBase = nullptr;
};

// The time argument for a packet due at a given tick. The send test expects lastTick to be that
// same tick, so the 2 ms taken off here make up for what the send path adds. The half tick aims at
// the middle, so that rounding in the conversions doesn't land in a neighbouring tick.
std::string HostTimeOfTick(uint64_t tick) {
    return "@" + std::to_string(AudioConvertNanosToHostTime(tick * kNanosPerTick - 2000000 + kNanosPerTick / 2));
}

// Box 0 has two outs and three ins, box 1 one of each, so port 3 of the first device is input
// only.
const std::vector<std::string> kTwoBoxes = {"--unit", "2:3", "--unit", "1:1"};

class Paths : public ::testing::Test {
protected:
    // olmar-sim with UNITS and midiserver with the plug-in; with MAP, this
    // test's own mapping of the rings as well.
    void Start(const std::vector<std::string>& units = kTwoBoxes, bool map = true) {
        // olmar-sim goes first, so that its units are there when the server starts. A failed
        // ASSERT leaves only Start, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(rig.StartSim(units));
        ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
        if (!map) return;
        kernel = std::make_unique<KernelSide>(rig.runtimeDir());
        ASSERT_TRUE(kernel->mapped());
    }

    // Each notification runs an input pass: notifies until DONE holds (or 20 s have gone).
    bool NotifyUntil(const std::function<bool()>& done) {
        return WaitUntil(
            [&] {
                // One notification might not do: its pass may run before the receiver's source is
                // enabled, and then leaves the bytes in the ring.
                if (done()) return true;
                rig.Sim({"notify"});
                return false;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(50));
    }

    Rig rig;
    // Declared after rig and so destroyed before it.
    std::unique_ptr<KernelSide> kernel;
};

}  // namespace

TEST_F(Paths, SentBytesReachTheRingOfTheirBoxAndPortWithTheirDelays) {
    ASSERT_NO_FATAL_FAILURE(Start());

    const uint64_t T = 8000000;
    std::string err;
    ASSERT_EQ(rig.Client({"send", "Kestrane1394 MIDI Device 01 Port 2", "--hold", HostTimeOfTick(T), "90", "3C", "40",
                          HostTimeOfTick(T + 100), "C0", "05", HostTimeOfTick(T + 102), "3C", "00"},
                         nullptr, &err),
              0)
        << err;
    ASSERT_EQ(rig.Client({"send", "Kestrane1394 MIDI Device 01 Port 2", HostTimeOfTick(T + 5102), "80", "3C", "00"},
                         nullptr, &err),
              0)
        << err;
    MIDIRingBuffer* ring = kernel->Out(0, 1);
    // 3 + 2 + 2 + 3 bytes: 3C 00 goes in as sent, with no status byte put before it.
    ASSERT_EQ(ring->writeIndex, 10u);
    const uint8_t data[] = {0x90, 0x3C, 0x40, 0xC0, 0x05, 0x3C, 0x00, 0x80, 0x3C, 0x00};
    // A packet's delay sits on its first byte and counts from the packet before: T + 100 less T is
    // 100. The gap of 2 ticks before 3C 00 is written as 0, yet the reference moves on to T + 102,
    // so the last packet gets 5102 - 102 = 5000, even from a separate client run.
    const uint32_t delays[] = {0, 0, 0, 100, 0, 0, 0, 5000, 0, 0};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ring->data[i], data[i]) << i;
        EXPECT_EQ(ring->delayTicks[i], delays[i]) << i;
    }
    EXPECT_EQ(ring->lastTick, T + 5102);
    EXPECT_EQ(kernel->Out(0, 0)->writeIndex, 0u);
    EXPECT_EQ(kernel->Out(0, 2)->writeIndex, 0u);

    // The second box's only destination is its port 0.
    ASSERT_EQ(rig.Client({"send", "Kestrane1394 MIDI Device 02 Port 1", "F8"}, nullptr, &err), 0) << err;
    EXPECT_EQ(kernel->Out(1, 0)->writeIndex, 1u);
    EXPECT_EQ(kernel->Out(1, 0)->data[0], 0xF8);
}

TEST_F(Paths, InputWaitsForAReceiverThenComesOutAsMessages) {
    ASSERT_NO_FATAL_FAILURE(Start());

    const std::vector<uint8_t> bytes = {0x90, 0x3C, 0x40, 0x3E, 0x40, 0xF8, 0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7};
    std::vector<uint64_t> nanos;
    const uint64_t t0 = 7000000000;
    // 320000 ns is one byte on a MIDI cable, 10 bits at 31250 baud.
    for (size_t i = 0; i < bytes.size(); ++i) nanos.push_back(t0 + i * 320000);
    kernel->Produce(0, 2, bytes, nanos);

    // No receiver: the source is disabled and the bytes stay in the ring,
    // through passes that drain the ring of a port that has one.
    auto other = rig.StartClient({"receive", "Kestrane1394 MIDI Device 02 Port 1", "--count", "1"});
    kernel->Produce(1, 0, {0xF8}, {t0});
    EXPECT_TRUE(NotifyUntil([&] { return kernel->In(1, 0)->readIndex == 1; }));
    EXPECT_EQ(other->wait(std::chrono::seconds(20)), 0) << other->stderrText();
    // The other port's byte has been read, so a pass did run and left these bytes alone.
    EXPECT_EQ(kernel->In(0, 2)->readIndex, 0u);

    auto receiver = rig.StartClient({"receive", "Kestrane1394 MIDI Device 01 Port 3", "--count", "5"});
    // Each notification runs a pass; the first one after the source is enabled drains the ring.
    EXPECT_TRUE(NotifyUntil([&] { return kernel->In(0, 2)->readIndex == bytes.size(); }));
    EXPECT_EQ(receiver->wait(std::chrono::seconds(20)), 0) << receiver->stderrText();

    auto host = [&](size_t i) { return std::to_string(AudioConvertNanosToHostTime(nanos[i])); };
    std::ostringstream expected;
    // Each time is that of the byte completing the message: the running status note ends at byte
    // 4, 7000000000 + 4 * 320000 = 7001280000 ns. The system exclusive comes in pieces, bytes 6 to
    // 9, then 10 and 11.
    expected << host(2) << " 90 3C 40\n"
             << host(4) << " 90 3E 40\n"
             << host(5) << " F8\n"
             << host(9) << " F0 01 02 03\n"
             << host(11) << " 04 F7\n";
    EXPECT_EQ(receiver->stdoutText(), expected.str());
    EXPECT_EQ(kernel->In(0, 0)->readIndex, 0u);
}

TEST_F(Paths, TheUnitPlaysSentBytesWithTheirDelays) {
    ASSERT_NO_FATAL_FAILURE(Start(kTwoBoxes, false));
    std::vector<std::string> argv = {BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "1", "--count", "5"};
    Subprocess monitor(argv, rig.options());
    // Bytes played before the monitor listens would be missing from its five.
    ASSERT_TRUE(WaitForMonitor(monitor));

    const uint64_t T = 9000000;
    std::string err;
    ASSERT_EQ(rig.Client({"send", "Kestrane1394 MIDI Device 01 Port 2", "--hold", HostTimeOfTick(T), "90", "3C", "40",
                          HostTimeOfTick(T + 100), "C0", "05"},
                         nullptr, &err),
              0)
        << err;
    ASSERT_EQ(monitor.wait(std::chrono::seconds(20)), 0) << monitor.stderrText();

    const std::vector<nlohmann::json> bytes = MonitorLines(monitor.stdoutText());
    ASSERT_EQ(bytes.size(), 5u) << monitor.stdoutText();
    const int data[] = {0x90, 0x3C, 0x40, 0xC0, 0x05};
    const int delays[] = {0, 0, 0, 100, 0};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(bytes[i]["box"], 0);
        EXPECT_EQ(bytes[i]["port"], 1);
        EXPECT_EQ(bytes[i]["byte"], data[i]) << i;
        EXPECT_EQ(bytes[i]["delay"], delays[i]) << i;
    }
    // The second packet waited its delay after the start of the first.
    EXPECT_GE(bytes[3]["tick"].get<long long>() - bytes[0]["tick"].get<long long>(), 100);
}

TEST_F(Paths, InjectedInputIsStampedWithTheArrivalOfItsLastByte) {
    ASSERT_NO_FATAL_FAILURE(Start());

    auto receiver = rig.StartClient({"receive", "Kestrane1394 MIDI Device 01 Port 3", "--count", "3"});
    ASSERT_EQ(rig.Sim({"inject", "0", "2", "90", "3C", "40", "F8", "C0", "05", "--spacing-us", "2000"}), 0);
    // Should the bytes have come before the receiver, they wait; a notification drains them.
    MIDIRingBuffer* ring = kernel->In(0, 2);
    EXPECT_TRUE(NotifyUntil([&] { return ring->writeIndex == 6 && ring->readIndex == 6; }));
    EXPECT_EQ(receiver->wait(std::chrono::seconds(20)), 0) << receiver->stderrText();

    // Reading leaves the stamps in place, and six bytes from index 0 don't wrap, so slot i still
    // holds the time of byte i.
    auto host = [&](int i) { return std::to_string(AudioConvertNanosToHostTime(ring->timeNanos[i])); };
    // With equal stamps, the comparison below couldn't tell the last byte's time from the first's.
    EXPECT_LT(ring->timeNanos[2], ring->timeNanos[5]);
    EXPECT_EQ(receiver->stdoutText(), host(2) + " 90 3C 40\n" + host(3) + " F8\n" + host(5) + " C0 05\n");
}

TEST_F(Paths, LoopbackBringsSentBytesBack) {
    ASSERT_NO_FATAL_FAILURE(Start({"--unit", "2:3", "--unit", "1:1", "--loopback"}, false));
    auto receiver = rig.StartClient({"receive", "Kestrane1394 MIDI Device 02 Port 1", "--count", "1"});
    ASSERT_EQ(rig.Client({"send", "Kestrane1394 MIDI Device 02 Port 1", "B0", "07", "64"}), 0);
    // Bytes looped back before the source is enabled wait in the ring, so passes run until the
    // receiver has its one message and exits.
    EXPECT_TRUE(NotifyUntil([&] { return !receiver->running(); }));
    EXPECT_EQ(receiver->wait(std::chrono::seconds(5)), 0) << receiver->stderrText();
    const std::string out = receiver->stdoutText();
    EXPECT_NE(out.find(" B0 07 64\n"), std::string::npos) << out;
}

TEST_F(Paths, ARingWithABadIndexIsLeftAloneAndTheOthersGoOn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto port1 = rig.StartClient({"receive", "Kestrane1394 MIDI Device 01 Port 1", "--count", "1"});
    auto port2 = rig.StartClient({"receive", "Kestrane1394 MIDI Device 01 Port 2", "--count", "1"});
    // Without a receiver on port 1, its unread ring would prove nothing about the bad index.
    ASSERT_TRUE(WaitUntil([&] {
        return port1->stderrText().find("receiving from") != std::string::npos &&
               port2->stderrText().find("receiving from") != std::string::npos;
    }));

    // Input ring 0 (box 0, port 0) and output ring 161 (box 0, port 1) get a write index past the ring.
    ASSERT_EQ(rig.Sim({"fault", "ring-index", "0", "write", "5000"}), 0);
    ASSERT_EQ(rig.Sim({"fault", "ring-index", "161", "write", "4096"}), 0);
    ASSERT_EQ(rig.Sim({"inject", "0", "1", "90", "3C", "40"}), 0);
    EXPECT_EQ(port2->wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(port2->stdoutText().find(" 90 3C 40\n"), std::string::npos);
    EXPECT_EQ(kernel->In(0, 0)->readIndex, 0u);
    EXPECT_TRUE(port1->running());

    ASSERT_EQ(rig.Client({"send", "Kestrane1394 MIDI Device 01 Port 2", "80", "3C", "00"}), 0);
    // The client's send succeeds, but its bytes are dropped: the index stays as the fault set it
    // and the first slot is 0, not 80.
    EXPECT_EQ(kernel->Out(0, 1)->writeIndex, 4096u);
    EXPECT_EQ(kernel->Out(0, 1)->data[0], 0);
    EXPECT_TRUE(rig.server().running());

    // Sound indices again: both rings carry MIDI.
    ASSERT_EQ(rig.Sim({"fault", "ring-index", "0", "off"}), 0);
    ASSERT_EQ(rig.Sim({"fault", "ring-index", "161", "off"}), 0);
    ASSERT_EQ(rig.Sim({"inject", "0", "0", "B0", "07", "64"}), 0);
    EXPECT_EQ(port1->wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(port1->stdoutText().find(" B0 07 64\n"), std::string::npos);
    ASSERT_EQ(rig.Client({"send", "Kestrane1394 MIDI Device 01 Port 2", "80", "3C", "00"}), 0);
    // Three bytes from index 0, this send's alone: those dropped during the fault don't turn up
    // later.
    EXPECT_EQ(kernel->Out(0, 1)->writeIndex, 3u);
}
