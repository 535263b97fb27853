// Both ends of the IOKit socket against bad peers: olmar-sim against garbage,
// against clients that hand it descriptors or misuse their write watches and
// against a client of another user; the client library against a registry
// that answers with malformed replies, and against one that is stopped.
#include "IOKitWire.h"
#include "KernelInterface.h"
#include "OlmarDescriptors.h"
#include "SimProcess.h"
#include "UserClient.h"

#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// The values' bytes, one after another, as the wire lays them out.
template <typename Word>
std::vector<uint8_t> Words(std::initializer_list<Word> values) {
    std::vector<uint8_t> out;
    for (Word v : values)
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + sizeof v);
    return out;
}

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) { return Words(values); }
std::vector<uint8_t> U64s(std::initializer_list<uint64_t> values) { return Words(values); }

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

namespace {

// The descriptors a process holds.
size_t OpenDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    size_t n = 0;
    while (dir && readdir(dir)) ++n;
    if (dir) closedir(dir);
    return n;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A user client made by hand over a socket of its own, as a hostile client
// would: it sends what it likes, descriptors along.
class RawClient {
public:
    explicit RawClient(const SimProcess& sim) : mFd(RawConnect(sim.socketPath())) {}
    ~RawClient() {
        if (mMemory) munmap(mMemory, kSharedMemorySize);
        for (int fd : mDoorbells) close(fd);
        if (mFd >= 0) close(mFd);
    }

    // A request with these descriptors, not waiting for an answer.
    bool Send(uint32_t type, const std::vector<uint8_t>& body, const std::vector<int>& fds = {}) {
        std::vector<uint8_t> p = Packet(type, body);
        reinterpret_cast<Header*>(p.data())->seq = ++mSeq;
        iovec iov{p.data(), p.size()};
        return olmar::SendWithDescriptors(mFd, &iov, 1, fds.data(), fds.size(), 0) == ssize_t(p.size());
    }

    // A request and its answer's result (kNoAnswer when none comes); a
    // descriptor that comes back is kept in *back. Answers to anything sent
    // before are counted in strays().
    static constexpr IOReturn kNoAnswer = 1;
    IOReturn Ask(uint32_t type, const std::vector<uint8_t>& body, int* back = nullptr) {
        if (!Send(type, body)) return kNoAnswer;
        for (;;) {
            std::vector<uint8_t> reply;
            int fd = -1;
            if (ReceivePacket(mFd, &reply, &fd, 10000) <= 0) return kNoAnswer;
            const Header& h = *reinterpret_cast<const Header*>(reply.data());
            if (h.seq != mSeq) {
                ++mStrays;
                if (fd >= 0) close(fd);
                continue;
            }
            if (back)
                *back = fd;
            else if (fd >= 0)
                close(fd);
            return h.result;
        }
    }
    int strays() const { return mStrays; }

    // Opens the user client and maps the block.
    bool OpenAndMap() {
        if (Ask(kMsgOpen, U32s({1, kUserClientType})) != 0) return false;
        int memfd = -1;
        if (Ask(kMsgMapMemory, U32s({kMIDIMemoryType, 0}), &memfd) != 0 || memfd < 0) return false;
        void* p = mmap(nullptr, kSharedMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        close(memfd);
        mMemory = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        return mMemory != nullptr;
    }

    // A doorbell asked for as the IOKit stand-in asks; its result.
    IOReturn AskDoorbell() {
        int doorbell = -1;
        const IOReturn kr = Ask(kMsgWatchMemory, {}, &doorbell);
        if (doorbell >= 0) mDoorbells.push_back(doorbell);
        return kr;
    }

    // A userfaultfd of this process over its mapping of the output rings,
    // with these flags and features.
    int Userfaultfd(int flags, uint64_t features, uint64_t length) const {
        const int uffd = int(syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY | flags));
        uffdio_api api{UFFD_API, features, 0};
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        uffdio_register reg{};
        reg.range.start = reinterpret_cast<uintptr_t>(mMemory) + RingOffset(kDirectionOutput, 0, 0) / page * page;
        reg.range.len = length;
        reg.mode = UFFDIO_REGISTER_MODE_WP;
        EXPECT_EQ(ioctl(uffd, UFFDIO_API, &api), 0) << strerror(errno);
        ioctl(uffd, UFFDIO_REGISTER, &reg);
        return uffd;
    }

    int fd() const { return mFd; }
    const std::vector<int>& doorbells() const { return mDoorbells; }

private:
    int mFd;
    uint32_t mSeq = 100;
    int mStrays = 0;
    uint8_t* mMemory = nullptr;
    std::vector<int> mDoorbells;
};

}  // namespace

// Clients that hand olmar-sim descriptors, or misuse their write watches:
// olmar-sim takes no descriptor from anyone (each such message is dropped,
// the descriptors never enter it, and it says so once a connection), gives
// a connection doorbells for at most 4 watches, and keeps answering. Once
// they have gone, a proper client's engine sleeps again.
TEST(Robustness, HostileWatchesLeaveTheSimulatorServing) {
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    sim.pointThisProcessHere();
    const pid_t pid = sim.process().pid();
    const uint64_t rings = kSharedMemorySize - RingOffset(kDirectionOutput, 0, 0) / 4096 * 4096;
    const std::string dropped = "refused a message with descriptors";
    struct Case {
        const char* name;
        std::function<void(RawClient&)> act;
        size_t descriptorsKept;  // by olmar-sim for the client (its doorbells' ends)
        size_t saidDropped;  // lines about dropped messages
    };
    const Case cases[] = {
        {"a blocking userfaultfd as a watch (twice)",
         [&](RawClient& c) {
             const int uffd = c.Userfaultfd(0, UFFD_FEATURE_WP_HUGETLBFS_SHMEM, rings & ~uint64_t(4095));
             for (int i = 0; i < 2; ++i) EXPECT_TRUE(c.Send(kMsgWatchMemory, U64s({0, rings}), {uffd}));
             close(uffd);
         },
         0, 1},
        {"a 64 GiB watch",
         [&](RawClient& c) {
             EXPECT_EQ(c.Ask(kMsgWatchMemory, U64s({0x7f0000000000, uint64_t(64) << 30})), kIOReturnBadArgument);
         },
         0, 0},
        // (A fork would now wait for its event to be read: olmar-sim never has it.)
        {"a fork-event watch",
         [&](RawClient& c) {
             const int uffd = c.Userfaultfd(O_NONBLOCK, UFFD_FEATURE_EVENT_FORK, rings & ~uint64_t(4095));
             EXPECT_TRUE(c.Send(kMsgWatchMemory, {}, {uffd}));
             close(uffd);
         },
         0, 1},
        {"five descriptors on one message, then a proper request",
         [&](RawClient& c) {
             int p[2];
             ASSERT_EQ(pipe(p), 0);
             EXPECT_TRUE(c.Send(kMsgPortCreate, {}, {p[0], p[1], p[0], p[1], p[0]}));
             close(p[0]);
             close(p[1]);
         },
         0, 1},
        {"1016 watches on one mapping",
         [&](RawClient& c) {
             EXPECT_EQ(c.AskDoorbell(), 0);
             for (int i = 0; i < 1015; ++i) ASSERT_EQ(c.AskDoorbell(), kIOReturnNotPermitted) << i;
         },
         1, 0},
        {"8 mappings and a watch for each",
         [&](RawClient& c) {
             for (int i = 0; i < 7; ++i) ASSERT_EQ(c.Ask(kMsgMapMemory, U32s({kMIDIMemoryType, 0})), 0);
             for (int i = 0; i < 8; ++i) EXPECT_EQ(c.AskDoorbell(), i < 4 ? 0 : kIOReturnNotPermitted) << i;
         },
         4, 0},
        {"a doorbell that never arms, and rings with descriptors",
         [&](RawClient& c) {
             ASSERT_EQ(c.AskDoorbell(), 0);
             const Header h{kMagic, kMsgWatchWritten, 0, 0};
             const auto* raw = reinterpret_cast<const uint8_t*>(&h);
             const std::vector<uint8_t> ring(raw, raw + sizeof h);
             for (int i = 0; i < 3; ++i) EXPECT_TRUE(SendPacket(c.doorbells()[0], ring, c.fd()));
             // It never says it is armed: olmar-sim polls rather than sleeps.
             EXPECT_TRUE(WaitUntil([&] { return sim.status()["engineState"] == "polling"; }));
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = OpenDescriptors(pid);
        const size_t saidBefore = Count(sim.process().stderrText(), dropped);
        {
            RawClient client(sim);
            ASSERT_TRUE(client.OpenAndMap());
            c.act(client);
            // A dropped message gets no answer: the next request's is the next.
            EXPECT_EQ(client.Ask(kMsgCall, U32s({kSelectorGetVersion, 0, 0, 1, 0, 0})), 0) << "the connection goes on";
            EXPECT_EQ(client.strays(), 0);
            EXPECT_TRUE(WaitUntil([&] { return sim.status().is_object(); })) << "olmar-sim answers";
            EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) == before + 1 + c.descriptorsKept; }))
                << OpenDescriptors(pid) << " descriptors: only its socket and doorbells are new";
        }
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) == before; })) << "all closed once it went";
        EXPECT_EQ(Count(sim.process().stderrText(), dropped) - saidBefore, c.saidDropped) << sim.process().stderrText();
    }
    EXPECT_EQ(Count(sim.process().stderrText(), "refused a write watch beyond one a mapping"), 2u);
    EXPECT_EQ(Count(sim.process().stderrText(), "refused a doorbell packet with descriptors"), 1u);

    // A client of the IOKit stand-in, its watch its own: the engine sleeps.
    const io_connect_t connect = OpenUserClient();
    ASSERT_NE(connect, 0u);
    vm_address_t address = 0;
    vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere), 0);
    EXPECT_TRUE(WaitUntil([&] { return sim.status()["engineState"] == "sleeping"; })) << sim.status().dump();
    IOServiceClose(connect);
}

// A stopped olmar-sim, its backlog full of clients it has not let in: a
// method call and a look-up give up with kIOReturnNotResponding while it is
// still stopped (each after 2 s), and the connection goes on once it runs.
TEST(Robustness, AStoppedSimulatorIsGivenUpOnNotWaitedFor) {
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    sim.pointThisProcessHere();
    const io_connect_t connect = OpenUserClient();
    ASSERT_NE(connect, 0u);

    sim.process().signal(SIGSTOP);
    std::vector<int> waiting;
    for (int i = 0; i < 80; ++i) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, sim.socketPath().c_str(), sizeof addr.sun_path - 1);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        waiting.push_back(fd);
    }
    std::atomic<bool> done{false};
    IOReturn call = 0, lookUp = 0;
    io_iterator_t none = 1;
    std::thread caller([&] {
        io_user_scalar_t version = 0;
        call = IOConnectMethodScalarIScalarO(connect, kSelectorGetVersion, 0, 1, &version);
        lookUp = IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClassName), &none);
        done = true;
    });
    const bool gaveUp = WaitUntil([&] { return done.load(); }, std::chrono::seconds(30));
    sim.process().signal(SIGCONT);
    caller.join();
    ASSERT_TRUE(gaveUp) << "a call waited for the stopped olmar-sim";
    EXPECT_EQ(call, kIOReturnNotResponding);
    EXPECT_EQ(lookUp, kIOReturnNotResponding);
    EXPECT_EQ(none, 0u);
    for (int fd : waiting) close(fd);

    io_user_scalar_t version = 0;
    EXPECT_EQ(IOConnectMethodScalarIScalarO(connect, kSelectorGetVersion, 0, 1, &version), 0);
    EXPECT_EQ(version, kRequiredVersion);
    IOServiceClose(connect);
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
    const io_connect_t c = OpenUserClient();
    ASSERT_NE(c, 0u);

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
