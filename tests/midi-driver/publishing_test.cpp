// Device publishing, taking remembered devices over, and delivery of input
// to the sources, against the CoreMIDI object model in this process.
#include "DriverFixture.h"
#include "TestSupport.h"

#include "MIDIServer.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Kestrane;
using namespace olmar::test;

namespace {

// Drivers register under this string and device lists are fetched by it. A second driver in a test
// finds the devices of the first only because both use the same identity.
const char* const kIdentity = "Kestrane1394MidiPlugin-test";

// The status is not checked. The value starts at -1 so that a read that stores nothing cannot pass
// for 0, which is what several checks expect.
SInt32 Integer(MIDIObjectRef object, const char* property) {
    SInt32 value = -1;
    CFStringRef key = CFStringCreateWithCString(nullptr, property, kCFStringEncodingUTF8);
    MIDIObjectGetIntegerProperty(object, key, &value);
    CFRelease(key);
    return value;
}

SInt32 Integer(MIDIObjectRef object, CFStringRef property) {
    SInt32 value = -1;
    MIDIObjectGetIntegerProperty(object, property, &value);
    return value;
}

// The property getter hands over a reference that the caller must release, hence the CFRelease on
// the path that got one. A string that does not fit in 256 bytes with its terminator gives
// "<unreadable>", not a shortened name.
std::string Text(MIDIObjectRef object, CFStringRef property) {
    CFStringRef value = nullptr;
    if (MIDIObjectGetStringProperty(object, property, &value) != 0 || value == nullptr) return "<none>";
    char buffer[256];
    const bool ok = CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(value);
    return ok ? buffer : "<unreadable>";
}

void SetText(MIDIObjectRef object, CFStringRef property, const char* text) {
    CFStringRef value = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    MIDIObjectSetStringProperty(object, property, value);
    CFRelease(value);
}

// One packet as it reached a source. The bytes are a copy, so tests can compare them after the
// hook has returned.
struct Received {
    MIDIEndpointRef source;
    std::vector<uint8_t> bytes;
    MIDITimeStamp time;
};

// Appends to the vector behind `context`, so packets from several lists form one sequence in order
// of delivery.
void Record(MIDIEndpointRef source, const MIDIPacketList* list, void* context) {
    auto* out = static_cast<std::vector<Received>*>(context);
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        out->push_back({source, std::vector<uint8_t>(packet->data, packet->data + packet->length), packet->timeStamp});
        // Packets vary in length, so the next one is found from the current one and not by
        // indexing. After the last packet the result points past the list, and the loop ends
        // before it is read.
        packet = MIDIPacketNext(packet);
    }
}

// Gives each test a registered driver, an empty setup and a block of shared memory to stand for
// the kernel's side. The setup belongs to the process, not to a driver: devices published by one
// driver are still there for the next, which is what the takeover tests rely on, and why it is
// cleared both before and after a test.
class PublishingTest : public ::testing::Test {
protected:
    void SetUp() override {
        olmar::midi::ClearSetup();
        driver = NewDriver();
    }
    void TearDown() override {
        // The hook holds a pointer to this fixture, so it goes before anything else is taken down.
        olmar::midi::SetReceivedHook(nullptr, nullptr);
        DropDriver(driver);
        olmar::midi::ClearSetup();
    }
    static Vade1394REZIDriver* NewDriver() {
        auto* d = new Vade1394REZIDriver;
        olmar::midi::RegisterDriver(d->Self(), kIdentity);
        return d;
    }
    // Unregisters while the object still exists, then frees it. Its devices stay in the setup. A
    // test that drops `driver` itself must assign a new one, because TearDown drops whatever the
    // member points to.
    static void DropDriver(Vade1394REZIDriver* d) {
        olmar::midi::UnregisterDriver(d->Self());
        delete d;
    }
    // Each pair is output ports, then input ports: {2, 3} means two out and three in. The box
    // count takes the full size of the list, while port counts are written for the first five
    // boxes at most.
    void SetBoxes(Vade1394REZIDriver* d, const std::vector<std::pair<uint32_t, uint32_t>>& boxes) {
        Access(*d).mMIDIInfo.numBoxes = uint32_t(boxes.size());
        for (size_t b = 0; b < boxes.size() && b < 5; ++b) {
            Access(*d).mMIDIInfo.numOutPorts[b] = boxes[b].first;
            Access(*d).mMIDIInfo.numInPorts[b] = boxes[b].second;
        }
    }
    // Publishes with the devices the setup remembers for the driver, as Start does.
    bool Publish(Vade1394REZIDriver* d) {
        // The list is fetched anew for each call, so it includes what earlier calls added.
        // Disposing of it leaves the devices in the setup.
        MIDIDeviceListRef list = olmar::midi::CreateDeviceList(kIdentity);
        const bool ok = Access(*d).CreateRequiredMIDIDevices(list);
        olmar::midi::DisposeDeviceList(list);
        return ok;
    }
    // Publishes the boxes over `block`, enables the source of box 0's
    // `port` and records what reaches any source; 0 if publishing failed.
    MIDIEndpointRef Listen(const std::vector<std::pair<uint32_t, uint32_t>>& boxes, uint32_t port) {
        // The order matters: the port counts must be set before publishing, and mSources has the
        // endpoint only after it. Sources start out disabled, so the one to be heard is enabled
        // last.
        SetBoxes(driver, boxes);
        if (!Publish(driver)) return 0;
        olmar::midi::SetReceivedHook(Receive, this);
        Access(*driver).mSharedMemory = block.base();
        const MIDIEndpointRef source = Access(*driver).mSources[0][port];
        driver->EnableSource(source, true);
        return source;
    }
    size_t SetupSize() {
        MIDIDeviceListRef list = olmar::midi::CreateDeviceList(kIdentity);
        const size_t n = MIDIDeviceListGetNumberOfDevices(list);
        olmar::midi::DisposeDeviceList(list);
        return n;
    }
    // Static because the hook is a plain function pointer; the fixture comes back through the
    // context given to SetReceivedHook.
    static void Receive(MIDIEndpointRef source, const MIDIPacketList* list, void* self) {
        auto* test = static_cast<PublishingTest*>(self);
        ++test->lists;
        Record(source, list, &test->received);
    }
    Vade1394REZIDriver* driver;
    SharedBlock block;
    std::vector<Received> received;
    size_t lists = 0;  // the packet lists that brought them
};

}  // namespace

TEST_F(PublishingTest, OneDevicePerBoxOneEntityPerPort) {
    SetBoxes(driver, {{2, 3}, {0, 0}});
    ASSERT_TRUE(Publish(driver));
    EXPECT_EQ(SetupSize(), 2u);

    const MIDIDeviceRef device = Access(*driver).mDevices[0];
    ASSERT_NE(device, 0u);
    EXPECT_EQ(Text(device, kMIDIPropertyName), "Kestrane1394 MIDI 01");
    EXPECT_EQ(Text(device, kMIDIPropertyModel), "Kestrane1394 MIDI 01");
    EXPECT_EQ(Text(device, kMIDIPropertyManufacturer), "Kestrane Audio Electronics, Inc.");
    EXPECT_EQ(Integer(device, "DiceMIDINumOutPorts"), 2);
    EXPECT_EQ(Integer(device, "DiceMIDINumInPorts"), 3);
    EXPECT_EQ(Integer(device, kMIDIPropertyOffline), 0);
    EXPECT_EQ(Integer(device, kMIDIPropertyAdvanceScheduleTimeMuSec), 0);
    // Box 0 has two outputs and three inputs, and gets three entities. The loop expects a
    // destination on the third as well, though there are only two output ports.
    ASSERT_EQ(MIDIDeviceGetNumberOfEntities(device), 3u);
    for (ItemCount j = 0; j < 3; ++j) {
        const MIDIEntityRef entity = MIDIDeviceGetEntity(device, j);
        EXPECT_EQ(Text(entity, kMIDIPropertyName), "Kestrane1394 MIDI Device 01 Port " + std::to_string(j + 1));
        EXPECT_EQ(Access(*driver).mEntities[0][j], entity);
        EXPECT_EQ(Access(*driver).mSources[0][j], MIDIEntityGetSource(entity, 0));
        EXPECT_NE(Access(*driver).mSources[0][j], 0u);
        EXPECT_EQ(Access(*driver).mSourceEnabled[0][j], 0);
        // Starting from 99 and not from null keeps a reference that was never written from passing
        // for box 0 or port 0.
        void* ref1 = RefCon(99);
        void* ref2 = RefCon(99);
        MIDIEndpointGetRefCons(MIDIEntityGetDestination(entity, 0), &ref1, &ref2);
        EXPECT_EQ(ref1, RefCon(0));
        EXPECT_EQ(ref2, RefCon(j));
    }
    EXPECT_EQ(Access(*driver).mEntities[0][3], 0u);

    // A box without ports still has its device, online.
    ASSERT_NE(Access(*driver).mDevices[1], 0u);
    EXPECT_EQ(Text(Access(*driver).mDevices[1], kMIDIPropertyName), "Kestrane1394 MIDI 02");
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(Access(*driver).mDevices[1]), 0u);
    EXPECT_EQ(Integer(Access(*driver).mDevices[1], kMIDIPropertyOffline), 0);
}

TEST_F(PublishingTest, RememberedDevicesAreTakenOverWhileNameAndCountsFit) {
    SetBoxes(driver, {{2, 3}, {1, 1}});
    ASSERT_TRUE(Publish(driver));
    const MIDIDeviceRef box0 = Access(*driver).mDevices[0];
    const MIDIDeviceRef box1 = Access(*driver).mDevices[1];
    const MIDIEndpointRef destination = MIDIEntityGetDestination(MIDIDeviceGetEntity(box0, 2), 0);
    // Spoils the references on purpose. Finding 0 and 2 again after the next publish shows that
    // taking a device over writes them anew.
    MIDIEndpointSetRefCons(destination, RefCon(7), RefCon(7));
    DropDriver(driver);

    // The next run: same counts, so both devices come back, relabelled.
    driver = NewDriver();
    SetBoxes(driver, {{2, 3}, {1, 1}});
    ASSERT_TRUE(Publish(driver));
    EXPECT_EQ(Access(*driver).mDevices[0], box0);
    EXPECT_EQ(Access(*driver).mDevices[1], box1);
    EXPECT_EQ(SetupSize(), 2u);
    void* ref1 = nullptr;
    void* ref2 = nullptr;
    MIDIEndpointGetRefCons(destination, &ref1, &ref2);
    EXPECT_EQ(ref1, RefCon(0));
    EXPECT_EQ(ref2, RefCon(2));
    DropDriver(driver);

    // One count changed, a name changed by the user: neither is reused.
    SetText(box0, kMIDIPropertyName, "My Synth");
    driver = NewDriver();
    SetBoxes(driver, {{2, 3}, {1, 2}});
    ASSERT_TRUE(Publish(driver));
    EXPECT_NE(Access(*driver).mDevices[0], box0);
    EXPECT_NE(Access(*driver).mDevices[1], box1);
    EXPECT_EQ(Text(Access(*driver).mDevices[0], kMIDIPropertyName), "Kestrane1394 MIDI 01");
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(Access(*driver).mDevices[1]), 2u);
    // Devices that do not fit are left in the setup: two old ones plus two new ones.
    EXPECT_EQ(SetupSize(), 4u);
}

// Two devices with the same name and counts both fit box 0. The one added first is taken, and the
// count staying at 2 shows that no third was created.
TEST_F(PublishingTest, TheFirstFittingRememberedDeviceWins) {
    MIDIDeviceRef devices[2];
    for (MIDIDeviceRef& device : devices) {
        CFStringRef name = CFSTR("Kestrane1394 MIDI 01");
        ASSERT_EQ(MIDIDeviceCreate(driver->Self(), name, name, name, &device), 0);
        MIDIObjectSetIntegerProperty(device, CFSTR("DiceMIDINumOutPorts"), 1);
        MIDIObjectSetIntegerProperty(device, CFSTR("DiceMIDINumInPorts"), 1);
        MIDIDeviceAddEntity(device, name, false, 1, 1, nullptr);
        MIDISetupAddDevice(device);
    }
    SetBoxes(driver, {{1, 1}});
    ASSERT_TRUE(Publish(driver));
    EXPECT_EQ(Access(*driver).mDevices[0], devices[0]);
    EXPECT_EQ(SetupSize(), 2u);
}

TEST_F(PublishingTest, StartMarksRememberedDevicesOfflineOnlyForTheSecondInterface) {
    TempDir runtime;  // no olmar-sim here: the connection fails
    setenv("OLMAR_RUNTIME_DIR", runtime.path().c_str(), 1);
    SetBoxes(driver, {{1, 1}});
    ASSERT_TRUE(Publish(driver));
    const MIDIDeviceRef device = Access(*driver).mDevices[0];

    for (SInt32 version : {0, 1, 2}) {
        // Put back online on each round, so the value read afterwards comes from this round's
        // Start alone.
        MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 0);
        Vade1394REZIDriver* next = NewDriver();
        next->mInterfaceVersion = version;
        MIDIDeviceListRef list = olmar::midi::CreateDeviceList(kIdentity);
        testing::internal::CaptureStderr();
        // Start reports success even though the connection failed; the failure shows in the
        // message, the null notify port and the device slot left at 0.
        EXPECT_EQ(next->Start(list), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        olmar::midi::DisposeDeviceList(list);
        EXPECT_EQ(err, "Vade1394REZI: Could not connect to the Kext.\n");
        EXPECT_EQ(Integer(device, kMIDIPropertyOffline), version == 2 ? 1 : 0) << version;
        EXPECT_EQ(Access(*next).mNotifyPort, nullptr);
        EXPECT_EQ(Access(*next).mDevices[0], 0u);
        next->Stop();
        DropDriver(next);
    }
    unsetenv("OLMAR_RUNTIME_DIR");
}

TEST_F(PublishingTest, InputReachesTheSourceStampedWithTheArrivalOfItsLastByte) {
    const MIDIEndpointRef source = Listen({{1, 2}}, 1);
    ASSERT_NE(source, 0u);

    const uint64_t t0 = 5000000000;  // arrival times in ns, 1 µs apart
    // The arrival time of byte i, counted from 0 over all three Produce calls, in the host time
    // units that packets carry.
    auto host = [&](int i) { return AudioConvertNanosToHostTime(t0 + uint64_t(i) * 1000); };
    block.Produce(0, 1, {0x90, 0x3C, 0x40}, t0);
    Access(*driver).MIDIDataReceived();
    block.Produce(0, 1, {0x3E}, t0 + 3000);
    Access(*driver).MIDIDataReceived();
    EXPECT_EQ(received.size(), 1u);  // an incomplete message waits across passes
    // Bytes 4 to 7. The first 40 completes the note begun by 3E under the running status 90, so it
    // is stamped host(4). F8 is byte 5 and goes out alone without ending running status, so 40 00
    // becomes a third note, complete at byte 7.
    block.Produce(0, 1, {0x40, 0xF8, 0x40, 0x00}, t0 + 4000);
    Access(*driver).MIDIDataReceived();

    const std::vector<Received> expected = {{source, {0x90, 0x3C, 0x40}, host(2)},
                                            {source, {0x90, 0x3E, 0x40}, host(4)},
                                            {source, {0xF8}, host(5)},
                                            {source, {0x90, 0x40, 0x00}, host(7)}};
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].source, expected[i].source) << i;
        EXPECT_EQ(received[i].bytes, expected[i].bytes) << i;
        EXPECT_EQ(received[i].time, expected[i].time) << i;
    }

    // Disabling in the middle of a system exclusive message leaves exclusive mode.
    received.clear();
    block.Produce(0, 1, {0xF0, 0x01});
    Access(*driver).MIDIDataReceived();
    driver->EnableSource(source, false);
    driver->EnableSource(source, true);
    // If exclusive mode had survived, 02 and 03 would count as its data. Instead they belong to no
    // message and are dropped, and C0 05 is all that arrives.
    block.Produce(0, 1, {0x02, 0x03, 0xC0, 0x05});
    Access(*driver).MIDIDataReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, (std::vector<uint8_t>{0xC0, 0x05}));
}

TEST_F(PublishingTest, AFullRingOfOneByteMessagesArrivesWholeAndInOrder) {
    // A ring's messages go to the server in packet lists of their own; 1023
    // timing clocks, each a packet, are more than one list holds.
    ASSERT_NE(Listen({{1, 1}}, 0), 0u);
    const uint64_t t0 = 3000000000;
    // One slot fewer than the ring has is the most it can hold, since a completely filled ring
    // would have equal indexes and look empty.
    block.Produce(0, 0, std::vector<uint8_t>(kRingSlots - 1, 0xF8), t0);
    Access(*driver).MIDIDataReceived();
    ASSERT_EQ(received.size(), size_t(kRingSlots - 1));
    EXPECT_GT(lists, 1u);
    for (size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i].bytes, std::vector<uint8_t>{0xF8}) << i;
        ASSERT_EQ(received[i].time, AudioConvertNanosToHostTime(t0 + i * 1000)) << i;
    }
}

TEST_F(PublishingTest, ThePassDeliversWhatFeedingByteByByteDelivers) {
    // The pass keeps a port's parser state in locals while it drains a ring;
    // feeding the same bytes one call at a time through MIDIParseData must
    // give the same messages, times and final state, whatever the chunks.
    const MIDIEndpointRef drained = Listen({{2, 2}}, 0), fed = Access(*driver).mSources[0][1];
    ASSERT_NE(drained, 0u);

    // Seven in ten data bytes; the rest half channel status and exclusive
    // openers, half any status byte at all (undefined ones, F7 outside
    // exclusive, real-time inside everything).
    std::mt19937 random(5);
    const uint8_t kinds[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4,
                             0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    std::vector<uint8_t> bytes(30000);
    for (uint8_t& b : bytes) {
        const uint32_t r = uint32_t(random() % 100);
        // Below 70 a data byte; from 70 to 84 a status with random low bits; from 85 the table's
        // value as it stands. So 90 with 5 gives 95, while F3 with 4 gives F7, which the next line
        // turns into F0.
        b = r < 70 ? uint8_t(random() % 128) : uint8_t(kinds[random() % sizeof kinds] | (r < 85 ? random() % 16 : 0));
        if (b >= 0xF0 && r < 85) b = 0xF0;
    }
    const uint64_t t0 = 7000000000;
    size_t done = 0;
    while (done < bytes.size()) {
        // Between 1 and 1023 bytes, so a chunk fits the ring that the previous pass has emptied.
        // Chunks end anywhere, also in the middle of a message.
        const size_t n = std::min<size_t>(bytes.size() - done, 1 + random() % 1023);
        block.Produce(0, 0, std::vector<uint8_t>(bytes.begin() + long(done), bytes.begin() + long(done + n)),
                      t0 + done * 1000);
        Access(*driver).MIDIDataReceived();
        done += n;
    }
    std::vector<Received> viaPass;
    // Leaves `received` empty for the second path.
    viaPass.swap(received);
    for (size_t i = 0; i < bytes.size(); ++i)
        Access(*driver).MIDIParseData(0, 1, bytes[i], AudioConvertNanosToHostTime(t0 + i * 1000));

    // Keeps the comparison from passing because both paths delivered little or nothing.
    ASSERT_GT(viaPass.size(), 5000u);
    ASSERT_EQ(viaPass.size(), received.size());
    for (size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(viaPass[i].source, drained) << i;
        ASSERT_EQ(received[i].source, fed) << i;
        ASSERT_EQ(viaPass[i].bytes, received[i].bytes) << i;
        ASSERT_EQ(viaPass[i].time, received[i].time) << i;
    }
    const ParserState& a = Access(*driver).mParserState[0][0];
    const ParserState& b = Access(*driver).mParserState[0][1];
    EXPECT_EQ(a.messageLength, b.messageLength);
    // Compares the whole buffer, including bytes past messageLength left over from earlier
    // messages.
    EXPECT_EQ(std::memcmp(a.messageBuffer, b.messageBuffer, sizeof a.messageBuffer), 0);
    EXPECT_EQ(a.bytesExpected, b.bytesExpected);
    EXPECT_EQ(a.runningStatus, b.runningStatus);
    EXPECT_EQ(a.inSysEx, b.inSysEx);
}

TEST_F(PublishingTest, APassDrainingARingThatIsBeingWrittenDeliversEveryByteInOrder) {
    // The kernel's side on a thread of its own, as olmar-sim writes an input
    // ring: a run of bytes and their arrival times, then one release store
    // of the write index, never past the read index. The passes run on
    // another thread meanwhile. Whole messages go in, so the packets that
    // come out, put together, are the bytes written, each packet stamped
    // with the arrival of its last byte.
    const MIDIEndpointRef source = Listen({{1, 1}}, 0);
    ASSERT_NE(source, 0u);

    std::mt19937 random(11);
    std::vector<uint8_t> bytes;
    while (bytes.size() < 50000) {
        const uint8_t channel = uint8_t(random() % 16);
        switch (random() % 4) {
        case 0:
        case 1:
            bytes.insert(bytes.end(), {uint8_t(0x90 | channel), uint8_t(random() % 128), uint8_t(random() % 128)});
            break;
        case 2: bytes.insert(bytes.end(), {uint8_t(0xC0 | channel), uint8_t(random() % 128)}); break;
        case 3: {
            bytes.push_back(0xF0);
            for (uint32_t n = uint32_t(random() % 10); n > 0; --n) bytes.push_back(uint8_t(random() % 128));
            bytes.push_back(0xF7);
            break;
        }
        }
        // A clock goes only between messages. Inside one it could be delivered ahead of bytes that
        // came before it, and the packets put together would no longer match what was written.
        if (random() % 8 == 0) bytes.push_back(0xF8);
    }
    const uint64_t t0 = 1000000000;

    std::thread producer([&] {
        MIDIRingBuffer* ring = block.In(0, 0);
        uint32_t w = 0;
        size_t done = 0;
        while (done < bytes.size()) {
            size_t n = std::min<size_t>(
                {RingFree(w, RingLoadIndex(ring->readIndex)), 1 + random() % 300, bytes.size() - done});
            // Only a full ring gives 0 here, as the other two limits are at least 1 inside the
            // loop.
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            for (; n > 0; --n, ++done) {
                ring->data[w] = bytes[done];
                ring->timeNanos[w] = t0 + done * 1000;
                w = RingAdvance(w);
            }
            // Comes after the whole run is written. Stored any earlier, it would let the pass read
            // slots whose byte or time is not there yet.
            RingStoreIndex(ring->writeIndex, w);
        }
    });
    size_t delivered = 0;
    std::thread consumer([&] {
        // If bytes were lost the count would never be reached; the deadline ends the loop and the
        // check on `delivered` then reports it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        size_t seen = 0;
        while (delivered < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            Access(*driver).MIDIDataReceived();
            // `seen` carries over between passes, so each packet is counted once. Until the joins
            // only this thread touches `received` and `delivered`.
            for (; seen < received.size(); ++seen) delivered += received[seen].bytes.size();
            std::this_thread::yield();
        }
    });
    producer.join();
    consumer.join();

    // Must hold before the loop below: with the totals equal, no packet's comparison can run past
    // the end of `bytes`.
    ASSERT_EQ(delivered, bytes.size());
    size_t at = 0;
    for (const Received& r : received) {
        ASSERT_EQ(r.source, source);
        ASSERT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), bytes.begin() + long(at))) << "at byte " << at;
        at += r.bytes.size();
        // `at` has already moved past this packet, so its last byte is at - 1. A first packet of
        // three bytes is expected at t0 + 2000.
        ASSERT_EQ(r.time, AudioConvertNanosToHostTime(t0 + (at - 1) * 1000)) << "at byte " << at;
    }
}
