// midiserver's send and receive paths must not touch the heap once warm:
// from a client's frame to the driver's Send, and from the driver's
// MIDIReceived to the receiving client's socket. The service, a driver
// thread and a small echo driver run in this process, which counts every
// allocation made on the server's threads (the driver thread only inside
// MIDIReceived: its run loop belongs to the platform).
#include "ClientService.h"
#include "DriverThread.h"
#include "MIDIWire.h"
#include "SharedStream.h"
#include "TestSupport.h"
#include "Wakeups.h"

#include "MIDIServer.h"
#include <gtest/gtest.h>

#include "CountingAllocator.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace olmar::midi;
using namespace olmar::test;

namespace {

constexpr int kPorts = 2;

// Echoes what is sent to port p back from source p, through its run loop,
// without allocating: lists wait in a fixed buffer.
struct Echo {
    MIDIDriverInterface* table;
    UInt32 refs = 1;
    CFRunLoopRef loop = nullptr;
    CFRunLoopSourceRef source = nullptr;
    MIDIEndpointRef sources[kPorts] = {};
    std::mutex lock;
    alignas(8) Byte pending[1 << 16];
    size_t used = 0;
    int ports[64];
    size_t count = 0;

    static Echo* From(void* self) { return static_cast<Echo*>(self); }

    static void Perform(void* info) {
        Echo* self = From(info);
        std::lock_guard<std::mutex> guard(self->lock);
        IgnoreAllocationsOnThisThread(false);  // MIDIReceived onwards is the server's
        size_t at = 0;
        for (size_t i = 0; i < self->count; ++i) {
            const auto* list = reinterpret_cast<const MIDIPacketList*>(self->pending + at);
            MIDIReceived(self->sources[self->ports[i]], list);
            at += PacketListSize(list);
            at = (at + 7) & ~size_t(7);
        }
        // What the run loop's observer does next, counted here: the
        // receiving clients are written to from this thread.
        FlushWakeups();
        IgnoreAllocationsOnThisThread(true);
        self->used = self->count = 0;
    }
};

HRESULT EchoQueryInterface(void* self, REFIID, LPVOID* ppv) {
    Echo::From(self)->refs++;
    *ppv = self;
    return S_OK;
}
ULONG EchoAddRef(void* self) { return ++Echo::From(self)->refs; }
ULONG EchoRelease(void* self) {
    const ULONG left = --Echo::From(self)->refs;
    if (left == 0) delete Echo::From(self);
    return left;
}
OSStatus EchoFindDevices(MIDIDriverRef, MIDIDeviceListRef) { return 0; }
OSStatus EchoStart(MIDIDriverRef ref, MIDIDeviceListRef) {
    Echo* self = Echo::From(ref);
    IgnoreAllocationsOnThisThread(true);  // the driver thread's run loop is the platform's
    self->loop = CFRunLoopGetCurrent();
    CFRunLoopSourceContext context{};
    context.info = self;
    context.perform = Echo::Perform;
    self->source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(self->loop, self->source, kCFRunLoopDefaultMode);
    MIDIDeviceRef device;
    CFStringRef name = CFStringCreateWithCString(nullptr, "Echo", kCFStringEncodingUTF8);
    MIDIDeviceCreate(ref, name, name, name, &device);
    for (int port = 0; port < kPorts; ++port) {
        char text[32];
        std::snprintf(text, sizeof text, "Echo Port %d", port + 1);
        CFStringRef entityName = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
        MIDIEntityRef entity;
        MIDIDeviceAddEntity(device, entityName, false, 1, 1, &entity);
        CFRelease(entityName);
        MIDIEndpointSetRefCons(MIDIEntityGetDestination(entity, 0), nullptr, reinterpret_cast<void*>(uintptr_t(port)));
        self->sources[port] = MIDIEntityGetSource(entity, 0);
    }
    CFRelease(name);
    MIDISetupAddDevice(device);
    return 0;
}
OSStatus EchoStop(MIDIDriverRef ref) {
    Echo* self = Echo::From(ref);
    CFRunLoopSourceInvalidate(self->source);
    CFRelease(self->source);
    return 0;
}
OSStatus EchoConfigure(MIDIDriverRef, MIDIDeviceRef) { return 0; }
OSStatus EchoSend(MIDIDriverRef ref, const MIDIPacketList* list, void*, void* refCon2) {
    Echo* self = Echo::From(ref);
    const size_t size = PacketListSize(list);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(self->lock);
            if (self->used + size + 8 <= sizeof self->pending && self->count < 64) {
                std::memcpy(self->pending + self->used, list, size);
                self->used = (self->used + size + 7) & ~size_t(7);
                self->ports[self->count++] = int(reinterpret_cast<uintptr_t>(refCon2));
                break;
            }
        }
        // Full: nothing may be lost, so wait for the run loop to echo; the
        // next look under the lock says whether it has.
        CFRunLoopSourceSignal(self->source);
        CFRunLoopWakeUp(self->loop);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    CFRunLoopSourceSignal(self->source);
    CFRunLoopWakeUp(self->loop);
    return 0;
}
OSStatus EchoEnableSource(MIDIDriverRef, MIDIEndpointRef, Boolean) { return 0; }
OSStatus EchoFlush(MIDIDriverRef, MIDIEndpointRef, void*, void*) { return 0; }
OSStatus EchoMonitor(MIDIDriverRef, MIDIEndpointRef, const MIDIPacketList*) { return 0; }

MIDIDriverInterface gEchoTable = {nullptr,         EchoQueryInterface, EchoAddRef, EchoRelease,
                                  EchoFindDevices, EchoStart,          EchoStop,   EchoConfigure,
                                  EchoSend,        EchoEnableSource,   EchoFlush,  EchoMonitor};

int Dial(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A packet that never comes fails the test rather than hanging it.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

TEST(MIDIServerAllocation, SendingAndReceivingAllocateNothingOnceWarm) {
    IgnoreAllocationsOnThisThread(true);  // this thread is the clients
    TempDir runtime;
    auto* echo = new Echo;
    echo->table = &gEchoTable;
    LoadedDriver loaded;
    loaded.identity = "org.olmar.test.Echo";
    loaded.driver = reinterpret_cast<MIDIDriverRef>(&echo->table);
    DriverThread driver(loaded);
    Hub hub;
    hub.AddDriver(&driver);
    ClientService service(&hub);
    std::string error;
    ASSERT_TRUE(service.Listen(runtime.file("midiserver.sock"), &error)) << error;
    driver.Launch();
    std::atomic<bool> quit{false};
    std::thread acceptor([&] {
        IgnoreAllocationsOnThisThread(true);
        pollfd fd{service.listenDescriptor(), POLLIN, 0};
        while (!quit)
            if (poll(&fd, 1, 50) > 0) service.AcceptOne();
    });

    // Three receivers: one of both sources (tagged frames), one of port 2,
    // and one of port 1 through shared memory.
    const int many = Dial(runtime.file("midiserver.sock")), single = Dial(runtime.file("midiserver.sock"));
    const std::vector<uint8_t> names = wire::SourceNames({"Echo Port 1", "Echo Port 2"});
    char type;
    std::vector<uint8_t> reply;
    ASSERT_TRUE(wire::WriteFrame(many, wire::kReceiveMany, names.data(), names.size()));
    ASSERT_TRUE(wire::ReadFrame(many, &type, &reply, &error));
    ASSERT_EQ(type, wire::kDone);
    ASSERT_TRUE(wire::WriteFrame(single, wire::kReceive, std::string("Echo Port 2")));
    ASSERT_TRUE(wire::ReadFrame(single, &type, &reply, &error));
    ASSERT_EQ(type, wire::kDone);
    wire::Doorbell doorbell;
    wire::SharedStream stream;
    const int shared = Dial(runtime.file("midiserver.sock"));
    const std::string port1 = "Echo Port 1";
    std::string said;
    ASSERT_TRUE(doorbell.Open(&error)) << error;
    ASSERT_TRUE(
        stream.Open(shared, doorbell, wire::kReceive, std::vector<uint8_t>(port1.begin(), port1.end()), &said, &error))
        << error;

    // One sender, alternating between the destinations, three packets a list.
    std::vector<uint8_t> requests[kPorts];
    for (int port = 0; port < kPorts; ++port) {
        const std::string destination = "Echo Port " + std::to_string(port + 1);
        std::vector<uint8_t> list;
        ASSERT_TRUE(wire::ParsePackets({"@5 90 3C 40", "@6 F8", "@7 F0 01 02 03 04 05 F7"}, 0, &list, &error));
        ASSERT_TRUE(wire::SendRequest(destination, list.data(), list.size(), &requests[port]));
    }
    const int sender = Dial(runtime.file("midiserver.sock"));
    reply.reserve(1 << 16);
    auto round = [&](int lists) {
        int expectMany = 0, expectSingle = 0, expectShared = 0;
        for (int i = 0; i < lists; ++i) {
            const int port = i % kPorts;
            ASSERT_TRUE(wire::WriteFrame(sender, wire::kSend, requests[port].data(), requests[port].size()));
            ASSERT_TRUE(wire::ReadFrame(sender, &type, &reply, &error));
            ASSERT_EQ(type, wire::kDone) << std::string(reply.begin(), reply.end());
            expectMany += 3;
            expectSingle += port == 1 ? 3 : 0;
            expectShared += port == 0 ? 3 : 0;
        }
        for (int i = 0; i < expectMany; ++i) {
            ASSERT_TRUE(wire::ReadFrame(many, &type, &reply, &error));
            ASSERT_EQ(type, wire::kTaggedPacket);
        }
        for (int i = 0; i < expectSingle; ++i) {
            ASSERT_TRUE(wire::ReadFrame(single, &type, &reply, &error));
            ASSERT_EQ(type, wire::kPacket);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < expectShared;) {
            const uint8_t* payload;
            size_t size;
            if (stream.Next(&type, &payload, &size)) {
                ASSERT_EQ(type, wire::kPacket);
                ++i;
                continue;
            }
            ASSERT_TRUE(stream.Release());
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << i << " of " << expectShared << " came";
            doorbell.Wait(100, [&] { return stream.Ready(); });
        }
        ASSERT_TRUE(stream.Release());
    };
    round(200);  // warm-up: lookups made, buffers grown
    EXPECT_EQ(AllocationsDuring([&] { round(2000); }), 0);

    close(sender);
    close(many);
    close(single);
    close(shared);
    quit = true;
    acceptor.join();
    service.Close();
    hub.Stop();
    driver.Shutdown();
}

}  // namespace
