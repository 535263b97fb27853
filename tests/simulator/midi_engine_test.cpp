// olmar-sim's MIDI engine with this test in the plug-in's place: producing
// into output rings, consuming input rings, and receiving the data-received
// notification through a run-loop source.
#include "SimProcess.h"
#include "KernelInterface.h"
#include "RunLoop.h"
#include "UserClient.h"

#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <fstream>
#include <map>
#include <thread>

#ifdef OLMAR_REFUSE_USERFAULTFD
#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

using namespace olmar::test;
using namespace Kestrane;
using nlohmann::json;

namespace {

#ifdef OLMAR_REFUSE_USERFAULTFD
// The whole suite again as on a kernel that refuses userfaultfd (as the
// seccomp profiles of container runtimes do): the filter holds for this
// process and for olmar-sim, its child, so neither side gets write watches.
class RefuseUserfaultfd : public ::testing::Environment {
    void SetUp() override {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_userfaultfd, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{sizeof filter / sizeof filter[0], filter};
        ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
        ASSERT_LT(syscall(SYS_userfaultfd, 0), 0);
    }
};
const ::testing::Environment* const gRefuse = ::testing::AddGlobalTestEnvironment(new RefuseUserfaultfd);
constexpr bool kWatches = false;
#else
constexpr bool kWatches = true;
#endif

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Slot {
    uint8_t byte;
    uint32_t delay;
};

int gNotifications = 0;
std::function<void()> gOnData;  // what a test does on each notification, besides counting it
void OnData(void*, IOReturn) {
    ++gNotifications;
    if (gOnData) gOnData();
}

class Engine : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args) {
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ready()) << sim->process().stderrText();
        sim->pointThisProcessHere();
        connect = OpenUserClient();
        ASSERT_NE(connect, 0u);
        vm_address_t address = 0;
        vm_size_t size = kSharedMemorySize;
        ASSERT_EQ(IOConnectMapMemory(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere), 0);
        memory = reinterpret_cast<uint8_t*>(address);
        port = IONotificationPortCreate(0);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
        ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, IONotificationPortGetMachPort(port), 0), 0);
        ASSERT_EQ(IOConnectMethodScalarIScalarO(connect, kSelectorSetMIDICallback, 2, 0,
                                                reinterpret_cast<io_user_scalar_t>(&OnData), io_user_scalar_t(this)),
                  0);
        gNotifications = 0;
        gOnData = nullptr;
    }
    void TearDown() override {
        gOnData = nullptr;
        if (port) IONotificationPortDestroy(port);
        if (connect) IOServiceClose(connect);
    }

    MIDIRingBuffer* Ring(uint32_t direction, uint32_t box, uint32_t p) {
        return reinterpret_cast<MIDIRingBuffer*>(memory + RingOffset(direction, box, p));
    }

    // The plug-in's side of an output ring: slots, then one index store.
    // Writes what fits and returns how many.
    size_t Produce(uint32_t box, uint32_t p, const std::vector<Slot>& slots) {
        MIDIRingBuffer* r = Ring(kDirectionOutput, box, p);
        uint32_t w = r->writeIndex;
        uint32_t read = __atomic_load_n(&r->readIndex, __ATOMIC_ACQUIRE);
        size_t n = 0;
        for (; n < slots.size() && (w + 1) % kRingSlots != read; ++n) {
            r->data[w] = slots[n].byte;
            r->delayTicks[w] = slots[n].delay;
            w = (w + 1) % kRingSlots;
        }
        __atomic_store_n(&r->writeIndex, w, __ATOMIC_RELEASE);
        return n;
    }

    // The plug-in's side of an input ring: everything up to the snapshot.
    std::vector<std::pair<uint8_t, uint64_t>> Consume(uint32_t box, uint32_t p) {
        MIDIRingBuffer* r = Ring(kDirectionInput, box, p);
        uint32_t w = __atomic_load_n(&r->writeIndex, __ATOMIC_ACQUIRE);
        std::vector<std::pair<uint8_t, uint64_t>> out;
        for (uint32_t i = r->readIndex; i != w; i = (i + 1) % kRingSlots) out.push_back({r->data[i], r->timeNanos[i]});
        __atomic_store_n(&r->readIndex, w, __ATOMIC_RELEASE);
        return out;
    }

    std::unique_ptr<Subprocess> Monitor(std::vector<std::string> args) {
        std::vector<std::string> argv = {BinPath("olmar-sim"), "monitor"};
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess::Options options;
        options.env["OLMAR_RUNTIME_DIR"] = sim->runtimeDir();
        auto m = std::make_unique<Subprocess>(argv, options);
        EXPECT_TRUE(WaitForMonitor(*m));
        return m;
    }

    static std::vector<json> Lines(Subprocess& m) { return MonitorLines(m.stdoutText()); }

    std::unique_ptr<SimProcess> sim;
    io_connect_t connect = 0;
    uint8_t* memory = nullptr;
    IONotificationPortRef port = nullptr;
};

}  // namespace

// A monitor ends on SIGINT or SIGTERM with every line it had shown whole:
// status 0 without a count, 130 when the signal cut its count short. Its
// standard output holds nothing but the JSON lines (its notice goes to
// standard error), so that it can be piped into jq; into a pipe whose
// reader goes, it ends with 0 at its next line.
TEST_F(Engine, MonitorEndsCleanlyOnASignalOrWhenItsReaderGoes) {
    Start({"--unit", "2:2"});
    const struct {
        int sig;
        std::vector<std::string> args;
        int status;
    } cases[] = {{SIGINT, {}, 0}, {SIGTERM, {}, 0}, {SIGINT, {"--count", "10"}, 130}};
    for (const auto& c : cases) {
        auto monitor = Monitor(c.args);
        ASSERT_EQ(Produce(0, 0, {{0x90, 0}, {0x3C, 0}, {0x40, 0}}), 3u);
        ASSERT_TRUE(WaitUntil([&] { return Lines(*monitor).size() == 3; })) << monitor->stdoutText();
        monitor->signal(c.sig);
        EXPECT_EQ(monitor->wait(), c.status) << c.sig;
        const std::string text = monitor->stdoutText();
        EXPECT_EQ(text.back(), '\n') << text;
        EXPECT_EQ(Lines(*monitor).size(), 3u) << c.sig;
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
            EXPECT_TRUE(json::accept(text.substr(at, text.find('\n', at) - at))) << text;
    }

    Subprocess::Options options;
    options.env["OLMAR_RUNTIME_DIR"] = sim->runtimeDir();
    Subprocess piped({"/bin/bash", "-c", "set -o pipefail; '" + BinPath("olmar-sim") + "' monitor | head -1"}, options);
    ASSERT_TRUE(WaitForMonitor(piped));
    for (int i = 0; i < 400 && piped.running(); ++i) {
        Produce(0, 1, {{0xF8, 0}});
        usleep(50000);  // paces the traffic that the monitor shows until head has gone
    }
    EXPECT_EQ(piped.wait(), 0) << piped.stderrText();
    EXPECT_EQ(MonitorLines(piped.stdoutText()).size(), 1u) << piped.stdoutText();
}

// Bytes leave in ring order; a byte with a delay starts no earlier than that
// many ticks after the start of the packet before it (its last status byte or
// delayed byte), so no packet starts before its delay.
TEST_F(Engine, OutputLeavesInOrderAndNoPacketBeforeItsDelay) {
    Start({"--unit", "2:2"});
    const std::vector<Slot> slots = {
        {0x90, 0},    {0x3C, 0}, {0x40, 0},  // at once
        {0x80, 800},  {0x3C, 0}, {0x00, 0},  // 100 ms after the first packet
        {0xF8, 0},  // no wait
        {0xC0, 1600}, {0x05, 0},  // 200 ms after the one before
        {0xFE, 3},  // three ticks
    };
    auto monitor = Monitor({"--box", "0", "--port", "1", "--count", std::to_string(slots.size())});
    ASSERT_EQ(Produce(0, 1, slots), slots.size());
    ASSERT_EQ(monitor->wait(std::chrono::seconds(20)), 0);
    auto lines = Lines(*monitor);
    ASSERT_EQ(lines.size(), slots.size());
    // Scripts read the lines by their text as well: the layout stays.
    const std::string text = monitor->stdoutText();
    EXPECT_EQ(text.find("{\"box\": 0, \"port\": 1, \"byte\": 144, \"hex\": \"90\", \"delay\": 0, \"tick\": "), 0u)
        << text;
    uint64_t packetStart = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", slots[i].byte);
        EXPECT_EQ(lines[i]["byte"], slots[i].byte) << i;
        EXPECT_EQ(lines[i]["hex"], hex) << i;
        EXPECT_EQ(lines[i]["delay"], slots[i].delay) << i;
        EXPECT_EQ(lines[i]["port"], 1);
        EXPECT_EQ(lines[i]["tick"], lines[i]["nanos"].get<uint64_t>() / kNanosPerTick);
        const uint64_t start = lines[i]["nanos"].get<uint64_t>();
        if (i > 0) {
            EXPECT_GE(start - lines[i - 1]["nanos"].get<uint64_t>(), 320000u)
                << "one byte at a time on the wire, " << i;
            EXPECT_GE(start - packetStart, uint64_t(slots[i].delay) * kNanosPerTick) << i;
        }
        if (slots[i].delay || slots[i].byte >= 0x80) packetStart = start;
    }
    EXPECT_EQ(Ring(kDirectionOutput, 0, 1)->readIndex, slots.size());
    auto st = sim->status();
    EXPECT_EQ(st["boxes"][0]["ports"][1]["bytesOut"], slots.size());
    EXPECT_EQ(st["boxes"][0]["ports"][1]["recentOut"], "903c40803c00f8c005fe");
    EXPECT_EQ(st["boxes"][0]["ports"][0]["bytesOut"], 0);
}

// Timed notes keep their times: each delay counts from the start of the note
// before, not from its last byte, so 20 notes 5 ms apart start exactly 5 ms
// apart and the last is not 19 × 640 µs late. A lone clock byte between them
// is a packet of its own: the note after it counts from it.
TEST_F(Engine, DelaysCountFromThePacketBeforeSoTimedNotesDoNotDrift) {
    Start({"--unit", "2:2"});
    constexpr uint32_t kTicks = 40;  // 5 ms
    std::vector<Slot> slots;
    for (int i = 0; i < 20; ++i) {
        slots.push_back({uint8_t(i % 2 ? 0x80 : 0x90), i ? kTicks : 0});
        slots.push_back({0x3C, 0});
        slots.push_back({0x40, 0});
    }
    slots.push_back({0xF8, 0});  // as the plug-in stamps a lone clock: at once
    slots.push_back({0x90, kTicks});
    slots.push_back({0x3E, 0});
    slots.push_back({0x40, 0});
    auto monitor = Monitor({"--box", "0", "--port", "0", "--count", std::to_string(slots.size())});
    ASSERT_EQ(Produce(0, 0, slots), slots.size());
    ASSERT_EQ(monitor->wait(std::chrono::seconds(20)), 0);
    auto lines = Lines(*monitor);
    ASSERT_EQ(lines.size(), slots.size());
    const auto start = [&](size_t i) { return lines[i]["nanos"].get<uint64_t>(); };
    for (size_t note = 0; note < 20; ++note)
        EXPECT_EQ(start(note * 3) - start(0), note * kTicks * kNanosPerTick) << "note " << note;
    EXPECT_EQ(start(60) - start(57), 3 * 320000u) << "the clock byte as soon as the wire is free";
    EXPECT_EQ(start(61) - start(60), kTicks * kNanosPerTick) << "the note after the clock byte";
}

// 3125 bytes take about a second at the wire rate: no byte starts less than
// 320 µs after the one before (the model's own times, exact), and the whole
// takes about a second by the clock, with wide margins (a busy machine
// refills the ring late, which only lets the wire idle). Without the limit
// the ring empties several bytes at a time.
TEST_F(Engine, TheWireRateIs3125BytesASecond) {
    Start({});
    std::vector<Slot> all(3125, Slot{0x55, 0});
    auto monitor = Monitor({"--count", "3125"});
    uint64_t begin = Now();
    size_t sent = 0;
    while (sent < all.size()) {
        sent += Produce(0, 0, std::vector<Slot>(all.begin() + long(sent), all.end()));
        usleep(20000);  // paces the refills, as the plug-in's sends would come
    }
    ASSERT_EQ(monitor->wait(std::chrono::seconds(30)), 0);
    double elapsed = double(Now() - begin) / 1e9;
    auto lines = Lines(*monitor);
    ASSERT_EQ(lines.size(), 3125u);
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_GE(lines[i]["nanos"].get<uint64_t>() - lines[i - 1]["nanos"].get<uint64_t>(), 320000u) << i;
    double span = double(lines.back()["nanos"].get<uint64_t>() - lines.front()["nanos"].get<uint64_t>()) / 1e9;
    EXPECT_LT(span, 4.0);
    EXPECT_EQ(sim->status()["boxes"][0]["ports"][0]["recentOut"], std::string(128, '5')) << "the last 64 only";
    EXPECT_GT(elapsed / 1.0, 0.9);
    EXPECT_LT(elapsed / 1.0, 4.0);
}

TEST_F(Engine, WithoutTheLimitBytesLeaveTogether) {
    Start({"--unlimited-rate"});
    auto monitor = Monitor({"--count", "500"});
    ASSERT_EQ(Produce(0, 0, std::vector<Slot>(500, Slot{0x55, 0})), 500u);
    ASSERT_EQ(monitor->wait(std::chrono::seconds(20)), 0);
    auto lines = Lines(*monitor);
    ASSERT_EQ(lines.size(), 500u);
    int together = 0;
    for (size_t i = 1; i < lines.size(); ++i) together += lines[i]["nanos"] == lines[i - 1]["nanos"];
    EXPECT_GT(together, 250);
    EXPECT_EQ(sim->status()["wireRate"], "unlimited");
}

// Injected bytes arrive with CLOCK_MONOTONIC times; one notification per
// batch, a batch being what one pass wrote.
TEST_F(Engine, InjectedBytesArriveTimedWithANotificationPerBatch) {
    Start({"--unit", "1:2"});
    uint64_t before = Now();
    sim->must({"inject", "0", "1", "90 3C 40"});
    ASSERT_TRUE(RunLoopUntil([&] { return gNotifications >= 1; }));
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, false);
    EXPECT_EQ(gNotifications, 1) << "three bytes at once are one batch";
    auto got = Consume(0, 1);
    uint64_t after = Now();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 0x90);
    EXPECT_EQ(got[2].first, 0x40);
    for (auto& [byte, nanos] : got) {
        EXPECT_GE(nanos, before);
        EXPECT_LE(nanos, after);
    }
    EXPECT_TRUE(Consume(0, 0).empty()) << "only the port injected into";

    gNotifications = 0;
    bool lastSeen = false;  // a notification came with the last byte in the ring
    gOnData = [&] { lastSeen = Ring(kDirectionInput, 0, 1)->writeIndex == 7; };
    before = Now();
    sim->must({"inject", "0", "1", "F8F8F8F8", "--spacing-us", "150000"});
    ASSERT_TRUE(RunLoopUntil([&] { return lastSeen; }));
    got = Consume(0, 1);
    after = Now();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].second - got[i - 1].second, 150000000u);
    EXPECT_GE(got[0].second, before);
    EXPECT_LE(got[3].second, after);
    EXPECT_GE(gNotifications, 2) << "bytes 150 ms apart come in batches of their own";
    EXPECT_LE(gNotifications, 4);
    EXPECT_EQ(sim->status()["boxes"][0]["ports"][1]["bytesIn"], 7);

    std::string err;
    EXPECT_EQ(sim->command({"inject", "0", "2", "90"}, nullptr, &err), 1);
    EXPECT_NE(err.find("2 MIDI in ports"), std::string::npos) << err;
    EXPECT_EQ(sim->command({"inject", "0", "0", "9"}, nullptr, &err), 2) << "bad usage";
    EXPECT_EQ(sim->command({"inject", "0", "0", "zz"}, nullptr, &err), 2);

    // A byte an argument: as many as fit in one command, and a clear refusal past that.
    std::vector<std::string> many = {"inject", "0", "0"};
    many.insert(many.end(), 300, "7F");
    std::string out;
    EXPECT_EQ(sim->command(many, &out, &err), 0) << err;
    EXPECT_EQ(out, "injected 300 bytes\n");
    many.insert(many.end(), 3000, "7F");
    EXPECT_EQ(sim->command(many, nullptr, &err), 1);
    EXPECT_NE(err.find("too long"), std::string::npos) << err;
}

// A full ring keeps its unread bytes; what does not fit is counted as lost.
TEST_F(Engine, AFullInputRingLosesTheNewBytesNeverTheUnreadOnes) {
    Start({});
    std::string first(1030 * 2, '0');
    for (int i = 0; i < 1030; ++i) snprintf(&first[size_t(i) * 2], 3, "%02x", i % 128);
    sim->must({"inject", "0", "0", first});
    ASSERT_TRUE(RunLoopUntil([&] { return gNotifications >= 1; }));
    const int filled = gNotifications;
    sim->must({"inject", "0", "0", "7F7F7F7F7F"});
    ASSERT_TRUE(WaitUntil([&] { return sim->status()["boxes"][0]["ports"][0]["bytesLost"] == 12; }));
    // Bytes that find the ring full are announced too, so that a reader that
    // missed the completion that filled it is still called to read it.
    EXPECT_TRUE(RunLoopUntil([&] { return gNotifications > filled; }));
    MIDIRingBuffer* r = Ring(kDirectionInput, 0, 0);
    EXPECT_EQ(r->writeIndex, 1023u);
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(r->data[i], i % 128) << i;

    // Reading ten frees ten slots, and only those.
    __atomic_store_n(&r->readIndex, 10u, __ATOMIC_RELEASE);
    sim->must({"inject", "0", "0", "7E 7E 7E 7E 7E 7E 7E 7E 7E 7E 7E"});
    ASSERT_TRUE(WaitUntil([&] { return sim->status()["boxes"][0]["ports"][0]["bytesLost"] == 13; }));
    EXPECT_EQ(r->writeIndex, 9u);
    EXPECT_EQ(r->data[1023], 0x7E);
    EXPECT_EQ(r->data[8], 0x7E);
    EXPECT_EQ(r->data[10], 10) << "the next unread byte is intact";
    auto st = sim->status()["boxes"][0]["ports"][0];
    EXPECT_EQ(st["bytesIn"], 1033);
    EXPECT_EQ(st["inRing"]["writeIndex"], 9);
    EXPECT_EQ(st["inRing"]["readIndex"], 10);
}

// What was written for a unit while it was away never reaches the unit
// attached in its place: its output rings start empty.
TEST_F(Engine, AUnitAttachedAgainStartsWithItsOutputRingsEmpty) {
    Start({});
    sim->must({"detach"});
    ASSERT_EQ(Produce(0, 0, {{0x90, 0}, {0x3C, 0}, {0x40, 0}}), 3u);
    ASSERT_EQ(Produce(0, 1, {{0xF8, 0}}), 1u);
    sim->must({"attach", "--out", "2", "--in", "2"});
    EXPECT_EQ(Ring(kDirectionOutput, 0, 0)->readIndex, 3u);
    EXPECT_EQ(Ring(kDirectionOutput, 0, 1)->readIndex, 1u);
    auto monitor = Monitor({"--box", "0", "--count", "1"});
    ASSERT_EQ(Produce(0, 0, {{0x80, 0}}), 1u);
    ASSERT_EQ(monitor->wait(std::chrono::seconds(30)), 0);
    const std::vector<json> lines = Lines(*monitor);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["hex"], "80");
    EXPECT_EQ(sim->status()["boxes"][0]["ports"][0]["bytesOut"], 1);
}

TEST_F(Engine, LoopbackReturnsEachPortsOutputToTheSamePortsInput) {
    Start({"--units", "2"});
    sim->must({"loopback", "0", "on"});
    uint64_t before = Now();
    ASSERT_EQ(Produce(0, 1, {{0x90, 0}, {0x3C, 0}, {0x40, 0}}), 3u);
    ASSERT_EQ(Produce(1, 1, {{0x80, 0}}), 1u);  // box 1 has no loopback
    std::vector<std::pair<uint8_t, uint64_t>> got;
    ASSERT_TRUE(RunLoopUntil([&] {
        auto more = Consume(0, 1);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 3;
    }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 0x90);
    EXPECT_EQ(got[1].first, 0x3C);
    EXPECT_EQ(got[2].first, 0x40);
    EXPECT_GT(got[0].second, before);
    EXPECT_LE(got[2].second, Now());
    EXPECT_GE(got[1].second - got[0].second, 320000u);
    EXPECT_TRUE(Consume(0, 0).empty());
    ASSERT_TRUE(WaitUntil([&] { return sim->status()["boxes"][1]["ports"][1]["bytesOut"] == 1; }));
    EXPECT_TRUE(Consume(1, 1).empty());
    auto st = sim->status();
    EXPECT_EQ(st["boxes"][0]["loopback"], true);
    EXPECT_EQ(st["boxes"][0]["ports"][1]["bytesIn"], 3);
    EXPECT_EQ(st["boxes"][0]["ports"][1]["bytesOut"], 3);
}

// An index of 1024 or more is never used to address a slot: a faulted ring
// is left alone, and a producer's bad index only skips that ring.
TEST_F(Engine, IndicesOutOfRangeAreNeverUsed) {
    Start({});
    sim->must({"fault", "ring-index", "1", "write", "2000"});
    EXPECT_EQ(Ring(kDirectionInput, 0, 1)->writeIndex, 2000u);
    sim->must({"inject", "0", "1", "90 3C 40"});
    // A byte for the ring beside it, injected after, arrives with its
    // notification: the faulted ring's bytes had their pass by then.
    sim->must({"inject", "0", "0", "F8"});
    ASSERT_TRUE(RunLoopUntil([&] { return gNotifications == 1 && Ring(kDirectionInput, 0, 0)->writeIndex == 1; }));
    EXPECT_EQ(Ring(kDirectionInput, 0, 1)->writeIndex, 2000u);
    EXPECT_EQ(Consume(0, 0).size(), 1u);
    sim->must({"fault", "ring-index", "1", "off"});
    ASSERT_TRUE(RunLoopUntil([&] { return gNotifications == 2; }));
    EXPECT_EQ(Consume(0, 1).size(), 3u) << "held back, then delivered";

    MIDIRingBuffer* out = Ring(kDirectionOutput, 0, 0);
    out->data[0] = 0x90;
    __atomic_store_n(&out->writeIndex, 5000u, __ATOMIC_RELEASE);
    ASSERT_TRUE(WaitUntil([&] { return sim->status()["badIndexPasses"].get<int>() > 0; }));
    EXPECT_EQ(out->readIndex, 0u);
    __atomic_store_n(&out->writeIndex, 1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(WaitUntil([&] { return out->readIndex == 1; }));
    EXPECT_TRUE(sim->process().running());
    EXPECT_EQ(sim->command({"fault", "ring-index", "320", "write", "1"}), 2);
}

// A message's first byte starts no earlier than the producer wrote it, nor
// before the byte ahead of it has left, also when the pass that should have
// found the ring empty comes late: here olmar-sim is stopped while a message
// is on the wire and the next is written after that message would have ended.
TEST_F(Engine, NoMessageStartsBeforeItWasWritten) {
    Start({});
    auto monitor = Monitor({"--port", "0"});
    std::vector<uint64_t> sends;  // when each message was written
    std::vector<size_t> firsts;  // the index of its first byte among all sent
    size_t total = 0;
    auto send = [&](const std::vector<Slot>& message) {
        firsts.push_back(total);
        total += message.size();
        sends.push_back(Now());
        ASSERT_EQ(Produce(0, 0, message), message.size());
    };
    auto sentSoFar = [&](size_t n) {
        return WaitUntil([&] { return Lines(*monitor).size() >= n; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(1));
    };
    const std::vector<Slot> note = {{0x90, 0}, {0x3C, 0}, {0x40, 0}};
    const std::vector<Slot> longer(30, Slot{0xF8, 0});  // 9.6 ms on the wire

    // Stalls: stopped while a message is on the wire, the next written once
    // that one would have ended, and a while before the stall ends.
    MIDIRingBuffer* ring = Ring(kDirectionOutput, 0, 0);
    for (int stall = 0; stall < 3; ++stall) {
        const uint32_t from = ring->writeIndex;
        send(longer);
        // On the wire once olmar-sim has taken its first byte.
        ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&ring->readIndex, __ATOMIC_ACQUIRE) != from; },
                              std::chrono::seconds(10), std::chrono::milliseconds(1)));
        sim->process().signal(SIGSTOP);
        usleep(15000 + stall * 5000);  // stopped on purpose past that message's end
        send(note);
        usleep(3000);  // and a while longer with the next one written
        sim->process().signal(SIGCONT);
        ASSERT_TRUE(sentSoFar(total));
    }
    // Without stopping: the next message written when the one before has just
    // left, or a little later, or while it is still on the wire.
    for (int gapUs : {0, 50, 100, 200, 400, 700, 1000, 1500, 2500, -500}) {
        send(note);
        ASSERT_TRUE(sentSoFar(total));
        uint64_t lastStart = Lines(*monitor).back()["nanos"].get<uint64_t>();
        uint64_t next = lastStart + 320000 + uint64_t(int64_t(gapUs) * 1000);
        while (Now() < next) {}
        send(note);
        ASSERT_TRUE(sentSoFar(total));
    }

    auto lines = Lines(*monitor);
    ASSERT_EQ(lines.size(), total);
    for (size_t m = 0; m < sends.size(); ++m) {
        uint64_t start = lines[firsts[m]]["nanos"];
        EXPECT_GE(start, sends[m]) << "message " << m << " starts " << (sends[m] - start) / 1000
                                   << " µs before it was written";
    }
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_GE(lines[i]["nanos"].get<uint64_t>(), lines[i - 1]["nanos"].get<uint64_t>() + 320000) << i;
}

// A looped-back byte arrives when its last bit does, 320 µs after monitor
// shows it starting; it is in the input ring, with its notification, in the
// cycle it arrives; cycles that bring nothing notify nobody.
TEST_F(Engine, LoopedBackBytesArriveAtTheirEndWithANotificationInTheirCycle) {
    Start({"--loopback"});
    const std::vector<Slot> slots = {{0x90, 0}, {0x3C, 0}, {0x40, 0}, {0xF8, 8}, {0xB0, 40}, {0x07, 0}, {0x7F, 0}};
    std::vector<std::pair<uint8_t, uint64_t>> got;
    std::vector<uint64_t> seenAt;  // when the test found each byte, on a notification
    gOnData = [&] {
        auto more = Consume(0, 1);
        uint64_t now = Now();
        for (auto& b : more) {
            got.push_back(b);
            seenAt.push_back(now);
        }
    };
    auto monitor = Monitor({"--port", "1", "--count", std::to_string(slots.size())});
    ASSERT_EQ(Produce(0, 1, slots), slots.size());
    ASSERT_TRUE(RunLoopUntil([&] { return got.size() >= slots.size(); }));
    ASSERT_EQ(monitor->wait(), 0);
    auto lines = Lines(*monitor);
    ASSERT_EQ(lines.size(), slots.size());
    ASSERT_EQ(got.size(), slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(got[i].first, slots[i].byte) << i;
        EXPECT_EQ(got[i].second, lines[i]["nanos"].get<uint64_t>() + 320000) << i;
        EXPECT_GE(seenAt[i], got[i].second) << "never in the ring before it arrives, " << i;
        EXPECT_LT(seenAt[i] - got[i].second, 50000000u) << "notified in its cycle, give or take the load, " << i;
    }
    EXPECT_GE(gNotifications, 1);
    EXPECT_LE(gNotifications, int(slots.size())) << "one notification per cycle that wrote, at most";
    int notified = gNotifications;
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, false);
    EXPECT_EQ(gNotifications, notified) << "cycles that write nothing notify nobody";
    EXPECT_EQ(sim->status()["cycleNanos"], 125000);
}

// monitor --count stops at that many bytes even when one pass sent more.
TEST_F(Engine, MonitorCountsBytesNotPasses) {
    Start({"--unlimited-rate"});
    auto monitor = Monitor({"--count", "5"});
    ASSERT_EQ(Produce(0, 0, std::vector<Slot>(200, Slot{0x55, 0})), 200u);
    ASSERT_EQ(monitor->wait(), 0);
    EXPECT_EQ(Lines(*monitor).size(), 5u);
}

// A batch that does not fit in the port's queue of arrivals is refused whole.
TEST_F(Engine, InjectRefusesWhatThePortCannotHold) {
    Start({});
    std::string err;
    EXPECT_EQ(sim->command({"inject", "0", "0", std::string(4097 * 2, 'f')}, nullptr, &err), 1);
    EXPECT_NE(err.find("room for 4096"), std::string::npos) << err;
    // The first of these arrives at once, the next ten seconds later.
    sim->must({"inject", "0", "0", std::string(4000 * 2, 'f'), "--spacing-us", "10000000"});
    ASSERT_TRUE(WaitUntil([&] { return sim->status()["boxes"][0]["ports"][0]["bytesIn"] == 1; }));
    EXPECT_EQ(sim->command({"inject", "0", "0", std::string(98 * 2, 'f')}, nullptr, &err), 1);
    EXPECT_NE(err.find("room for 97"), std::string::npos) << err;
    sim->must({"inject", "0", "0", std::string(97 * 2, 'f')});
    EXPECT_EQ(sim->command({"inject", "0", "0", "ff"}, nullptr, &err), 1);
    EXPECT_NE(err.find("room for 0"), std::string::npos) << err;
}

// The cycle timer runs only while there is something to watch: with no unit
// attached and nothing on its way in, olmar-sim sleeps until asked.
namespace {

long long VoluntaryWakeUps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
    return -1;
}

// Waits for a spell of 100 ms in which olmar-sim did not wake: whatever it
// had to answer (a command's connection closing among them) is answered.
bool WaitForQuietSpell(pid_t pid) {
    long long last = -1;
    return WaitUntil(
        [&] {
            const long long now = VoluntaryWakeUps(pid);
            const bool quiet = now == last;
            last = now;
            return quiet;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
}

}  // namespace

TEST_F(Engine, NoWakeUpsWithoutAUnit) {
    Start({});
    sim->must({"detach"});
    const pid_t pid = sim->process().pid();
    ASSERT_TRUE(WaitForQuietSpell(pid)) << "olmar-sim keeps waking without a unit";
    const long long before = VoluntaryWakeUps(pid);
    usleep(1500000);  // a window on purpose: 12000 cycles in which no timer may fire
    EXPECT_EQ(VoluntaryWakeUps(pid), before);
    sim->must({"attach"});
    EXPECT_GT(VoluntaryWakeUps(pid), before);
}

// With a unit attached and nothing moving, olmar-sim sleeps once the write
// watch of this process's mapping is armed (or, where the kernel refuses
// watches, looks at the rings every 2 ms); the first byte written after a
// long quiet spell goes out at once, and the engine goes quiet again. A
// second ring written straight after the first meets what is left of the
// protection while it is being lifted: it goes out too.
TEST_F(Engine, AQuietEngineSleepsAndTheFirstWriteWakesIt) {
    Start({});
    auto monitor = Monitor({"--count", "4"});
    const char* quiet = kWatches ? "sleeping" : "polling";
    auto state = [&] { return sim->status()["engineState"]; };
    ASSERT_TRUE(WaitUntil([&] { return state() == quiet; })) << sim->status().dump();
    json status = sim->status();
    EXPECT_EQ(status["idleWake"], kWatches ? "userfaultfd" : "polling");
    EXPECT_EQ(status["connections"][0]["memoryWatches"], kWatches ? 1 : 0);
    if (!kWatches) {
        EXPECT_NE(status["idleWakeRefused"].get<std::string>().find("userfaultfd"), std::string::npos);
    }
    const long long before = VoluntaryWakeUps(sim->process().pid());
    const uint64_t passes = status["passes"];
    usleep(1500000);  // a window on purpose, for passes and wake-ups that should not come
    const uint64_t quietPasses = sim->status()["passes"].get<uint64_t>() - passes;
    if (kWatches) {
        EXPECT_LE(VoluntaryWakeUps(sim->process().pid()) - before, 5) << "no cycle timer while asleep";
        EXPECT_EQ(quietPasses, 0u);
    } else {
        // One pass every 16 cycles: 750 in 1.5 s, against 12000 at one a cycle.
        EXPECT_GT(quietPasses, 0u);
        EXPECT_LT(quietPasses, 1500u);
    }

    for (int i = 0; i < 2; ++i) {
        const uint64_t written = Now();
        ASSERT_EQ(Produce(0, 1, {{uint8_t(0xF8 + i), 0}}), 1u);
        ASSERT_EQ(Produce(0, 0, {{uint8_t(0xFA + i), 0}}), 1u);
        ASSERT_TRUE(WaitUntil([&] { return Lines(*monitor).size() == size_t(2 * i + 2); })) << i;
        std::map<int, int> bytes;  // port: byte
        for (size_t k = size_t(2 * i); k < size_t(2 * i + 2); ++k) {
            const json line = Lines(*monitor)[k];
            bytes[line["port"].get<int>()] = line["byte"].get<int>();
            EXPECT_LT(line["nanos"].get<uint64_t>() - written, 50000000u)
                << "the first bytes after the quiet spell start at once, " << i;
        }
        EXPECT_EQ(bytes, (std::map<int, int>{{0, 0xFA + i}, {1, 0xF8 + i}})) << i;
        ASSERT_TRUE(WaitUntil([&] { return state() == quiet; })) << i;
    }
}

// olmar-sim stopped or gone while the rings are write-protected leaves no
// writer stuck: the protection is this process's own, lifted by its own
// thread. A stopped one sends the byte once it runs again.
TEST_F(Engine, AWriterIsNeverStuckOnTheProtectionOfAStoppedOrGoneSim) {
    if (!kWatches) GTEST_SKIP() << "no protection without watches";
    for (int sig : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(sig);
        Start({});
        auto monitor = Monitor({"--count", "3"});
        ASSERT_TRUE(WaitUntil([&] { return sim->status()["engineState"] == "sleeping"; }));
        sim->process().signal(sig);
        std::atomic<bool> wrote{false};
        std::thread writer([&] {
            Produce(0, 0, {{0x90, 0}, {0x3C, 0}, {0x40, 0}});
            wrote = true;
        });
        const bool wroteFirst = WaitUntil([&] { return wrote.load(); }, std::chrono::seconds(30));
        if (sig == SIGSTOP) sim->process().signal(SIGCONT);
        EXPECT_TRUE(wroteFirst) << "the store waited for olmar-sim";
        if (!wroteFirst && sig == SIGKILL) {
            writer.detach();  // stuck for good: the failure above says so
            return;
        }
        writer.join();
        if (sig == SIGSTOP) {
            ASSERT_TRUE(WaitUntil([&] { return Lines(*monitor).size() == 3; })) << monitor->stdoutText();
        }
        TearDown();
        connect = 0;
        port = nullptr;
    }
}
