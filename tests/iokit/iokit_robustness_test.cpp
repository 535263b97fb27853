// Both ends of the IOKit socket against bad peers: olmar-sim against garbage
// and against a client of another user, the client library against a
// registry that answers with malformed replies.
#include "IOKitWire.h"
#include "KernelInterface.h"
#include "SimProcess.h"

#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace olmar::test;
using namespace olmar::iokit;
using namespace Kestrane;

namespace {

int RawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> Packet(uint32_t type, const std::vector<uint8_t>& body, uint32_t magic = kMagic) {
    Header h{magic, type, 7, 0};
    std::vector<uint8_t> p(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
    return out;
}

}  // namespace

TEST(Robustness, GarbageLeavesTheSimulatorServing) {
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    sim.pointThisProcessHere();
    const std::vector<std::vector<uint8_t>> bad = {
        {1, 2, 3},  // shorter than a header
        Packet(kMsgMatch, {}, 0xDEADBEEF),  // wrong magic
        Packet(kMsgMatch, U32s({5, 100})),  // dictionary longer than the packet
        Packet(kMsgMatch, U32s({1000000})),  // absurd entry count
        Packet(kMsgCall, U32s({0, 0, 0xFFFFFFFF})),  // scalar count beyond the limit
        Packet(kMsgCall, U32s({1, 2, 0, 0, 3760})),  // structure cut short
        Packet(kMsgOpen, U32s({1})),  // truncated open
        Packet(kMsgMapMemory, U32s({0, 1})),  // map before open
        Packet(kMsgControl, U32s({0xFFFFFFFF})),  // argument count beyond the limit
        Packet(kMsgControl, U32s({1, 0xFFFFFF})),  // string longer than the packet
        Packet(999, {}),  // unknown type
        std::vector<uint8_t>(kMaxMessage + 100, 0xAB),  // longer than any message
    };
    int fd = RawConnect(sim.socketPath());
    ASSERT_GE(fd, 0);
    for (const auto& p : bad) ASSERT_EQ(send(fd, p.data(), p.size(), MSG_NOSIGNAL), ssize_t(p.size()));
    // After all of it, the same socket still gets a proper answer.
    Writer w(kMsgPortCreate, 42);
    ASSERT_TRUE(SendPacket(fd, w.data()));
    std::vector<uint8_t> reply;
    long n;
    do {
        n = ReceivePacket(fd, &reply, nullptr, 5000);
    } while (n > 0 && Reader(reply.data(), reply.size()).header().seq != 42);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Reader(reply.data(), reply.size()).header().result, 0);
    close(fd);

    auto st = sim.status();
    EXPECT_GE(st["rejectedMessages"].get<int>(), int(bad.size()) - 1);
    EXPECT_TRUE(sim.process().running());
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClassName), &it), 0);
    io_object_t s = IOIteratorNext(it);
    EXPECT_NE(s, 0u);
    IOObjectRelease(s);
    IOObjectRelease(it);
}

TEST(Robustness, AClientOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    sim.pointThisProcessHere();
    // Open the folder and socket to everyone, so that only the credential
    // check stands between the other user and olmar-sim.
    ASSERT_EQ(chmod(sim.runtimeDir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(sim.socketPath().c_str(), 0777), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int fd = RawConnect(sim.socketPath());
        if (fd < 0) _exit(11);
        Writer w(kMsgPortCreate, 1);
        SendPacket(fd, w.data());
        std::vector<uint8_t> reply;
        long n = ReceivePacket(fd, &reply, nullptr, 5000);
        _exit(n > 0 ? 1 : 0);  // any answer is a failure
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(sim.runtimeDir().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto st = sim.status();
    EXPECT_EQ(st["refusedPeers"], 1);
    EXPECT_EQ(st["notificationPorts"], 0);
    EXPECT_NE(sim.process().stderrText().find("refused a client of uid 65534"), std::string::npos);
}

namespace {

// A registry that opens fine and then answers every method call with the
// next reply of the script. Only a fake can send replies this wrong.
class FakeRegistry {
public:
    using Script = std::vector<std::function<std::vector<uint8_t>(const Header&)>>;
    explicit FakeRegistry(Script script) : mScript(std::move(script)) {
        setenv("OLMAR_RUNTIME_DIR", mDir.path().c_str(), 1);
        mListen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, mDir.file("iokit.sock").c_str(), sizeof addr.sun_path - 1);
        bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(mListen, 8);
        mThread = std::thread([this] { Serve(); });
    }
    ~FakeRegistry() {
        mStop = true;
        shutdown(mListen, SHUT_RDWR);
        mThread.join();
        close(mListen);
    }

private:
    void Serve() {
        size_t step = 0;
        while (!mStop) {
            int fd = accept(mListen, nullptr, nullptr);
            if (fd < 0) return;
            std::vector<uint8_t> p;
            while (!mStop && ReceivePacket(fd, &p, nullptr, 200) != 0) {
                if (p.empty()) continue;
                Header h = *reinterpret_cast<const Header*>(p.data());
                Writer w(h.type, h.seq);
                if (h.type == kMsgMatch) {
                    w.u32(1);
                    w.u32(1);
                } else if (h.type == kMsgOpen) {
                    w.u32(9);
                } else if (step < mScript.size()) {
                    auto reply = mScript[step++](h);
                    SendPacket(fd, reply);
                    continue;
                }
                SendPacket(fd, w.data());
            }
            close(fd);
        }
    }
    TempDir mDir;
    Script mScript;
    int mListen = -1;
    std::thread mThread;
    std::atomic<bool> mStop{false};
};

std::vector<uint8_t> Reply(const Header& h, const std::vector<uint8_t>& body, int32_t result = 0) {
    Header r{kMagic, h.type, h.seq, result};
    std::vector<uint8_t> p(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

}  // namespace

TEST(Robustness, MalformedRepliesGiveErrorsAndNeverOverrun) {
    FakeRegistry fake({
        [](const Header& h) { return Reply(h, {}); },  // no fields at all
        [](const Header& h) {
            return Reply(h, U32s({0, 5}));
        },  // more scalars than asked for
        [](const Header& h) {
            return Reply(h, U32s({0, 0, 100}));
        },  // structure beyond capacity
        [](const Header& h) {
            return Reply(h, U32s({0, 0, 8, 1}));
        },  // structure cut short
        [](const Header& h) {
            return Reply(h, U32s({0, 0}), 0);
        },  // again cut short
        [](const Header& h) {
            return Reply(h, U32s({0, 0, 0, 0}));
        },  // map reply with no descriptor
    });
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClassName), &it), 0);
    io_object_t service = IOIteratorNext(it);
    ASSERT_NE(service, 0u);
    io_connect_t c = 0;
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &c), 0);
    IOObjectRelease(service);
    IOObjectRelease(it);

    io_user_scalar_t scalar = 0;
    EXPECT_EQ(IOConnectMethodScalarIScalarO(c, 0, 0, 1, &scalar), kIOReturnIPCError);
    EXPECT_EQ(IOConnectMethodScalarIScalarO(c, 0, 0, 1, &scalar), kIOReturnIPCError);
    uint8_t buffer[16];
    memset(buffer, 0xCC, sizeof buffer);
    IOByteCount size = 4;
    EXPECT_EQ(IOConnectMethodScalarIStructureO(c, 2, 0, &size, buffer), kIOReturnIPCError);
    for (size_t i = 4; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xCC) << i;
    size = 8;
    EXPECT_EQ(IOConnectMethodScalarIStructureO(c, 2, 0, &size, buffer), kIOReturnIPCError);
    size = 8;
    EXPECT_EQ(IOConnectMethodScalarIStructureO(c, 2, 0, &size, buffer), kIOReturnIPCError);
    vm_address_t address = 0;
    vm_size_t mapped = 0;
    EXPECT_EQ(IOConnectMapMemory(c, 0, mach_task_self(), &address, &mapped, kIOMapAnywhere), kIOReturnIPCError);
    EXPECT_EQ(address, 0u);
    IOServiceClose(c);
}
