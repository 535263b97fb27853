// Notification ports against a real olmar-sim: matching notifications for
// units coming and going, and the data-received completion, which is
// delivered only to a callback that this process registered.
#include "KernelInterface.h"
#include "RunLoop.h"
#include "SimProcess.h"
#include "UserClient.h"

#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace olmar::test;
using namespace Kestrane;

namespace {

// For checks that something does not happen: it gives an unwanted or late callback time to arrive
// before the counters are read.
void RunFor(double seconds) { CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false); }

// A null argument leaves its property out of the dictionary, so that any value will match. The
// result is meant for a registration call, which consumes the reference; callers do not release
// it.
CFMutableDictionaryRef UnitMatching(const char* vendor, const char* product) {
    CFMutableDictionaryRef d = IOServiceMatching("IOFireWireDevice");
    auto add = [&](const char* key, const char* value) {
        if (!value) return;
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFStringRef v = CFStringCreateWithCString(nullptr, value, kCFStringEncodingUTF8);
        // The dictionary retains both strings, so the references made here are released straight
        // after.
        CFDictionaryAddValue(d, k, v);
        CFRelease(k);
        CFRelease(v);
    };
    add("FireWire Vendor Name", vendor);
    add("FireWire Product Name", product);
    return d;
}

// Two counters, because one callback may hand over several services and a wrong call may hand over
// none.
struct Watch {
    int calls = 0;
    int services = 0;
};

// Serves as the notification callback and is also called by hand after registering. Emptying the
// iterator arms the next notification, so a version that stopped early would silence those that
// follow.
void Drain(void* refcon, io_iterator_t it) {
    auto* w = static_cast<Watch*>(refcon);
    ++w->calls;
    while (io_object_t s = IOIteratorNext(it)) {
        ++w->services;
        IOObjectRelease(s);
    }
}

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        // On a failure here the test body is skipped, but TearDown still runs.
        ASSERT_TRUE(sim.ready()) << sim.process().stderrText();
        sim.pointThisProcessHere();
        port = IONotificationPortCreate(kIOMasterPortDefault);
        // The source is tied to this thread's loop, so callbacks run while RunUntil or RunFor is
        // running it, on the test's own thread. That is why the counters need no lock.
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    }
    void TearDown() override { IONotificationPortDestroy(port); }

    // Registers Drain with w as its reference, so w must outlive the registration. With drain
    // false the notification stays unarmed and the caller has to empty the returned iterator.
    io_iterator_t Add(const char* type, CFMutableDictionaryRef matching, Watch* w, bool drain = true) {
        io_iterator_t it = 0;
        EXPECT_EQ(IOServiceAddMatchingNotification(port, type, matching, Drain, w, &it), 0);
        if (drain) {
            Drain(w, it);
            w->calls = 0;  // the drain that arms it is not a notification
        }
        return it;
    }

    // Starts without units, so that each attach in a test is an event of its own and the first
    // drain finds nothing.
    SimProcess sim{{"--units", "0"}};
    IONotificationPortRef port = nullptr;
};

}  // namespace

// Only a dictionary equal to the unit's properties in every character hears
// of it; the class alone matches any unit.
TEST_F(Notifications, AttachAndDetachReachOnlyMatchingDictionaries) {
    struct Case {
        const char* vendor;
        const char* product;
        bool matches;
    } cases[] = {
        {"Kestrane", "Olmar", true},   {nullptr, nullptr, true},     {"Kestrane", nullptr, true},
        {"kestrane", "Olmar", false},  {"Kestrane", "OLMAR", false}, {"Kestranf", "Olmar", false},
        {"Kestrane", "Olmar ", false}, {"Kestrane", "Olma", false},  {"", "Olmar", false},
    };
    constexpr size_t n = std::size(cases);
    Watch published[n], terminated[n];
    std::vector<io_iterator_t> iterators;
    for (size_t i = 0; i < n; ++i) {
        iterators.push_back(
            Add(kIOPublishNotification, UnitMatching(cases[i].vendor, cases[i].product), &published[i]));
        iterators.push_back(
            Add(kIOTerminatedNotification, UnitMatching(cases[i].vendor, cases[i].product), &terminated[i]));
    }
    sim.must({"attach"});
    ASSERT_TRUE(RunLoopUntil([&] { return published[0].calls == 1; }));
    sim.must({"detach"});
    ASSERT_TRUE(RunLoopUntil([&] { return terminated[0].calls == 1; }));
    RunFor(0.2);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(std::string(cases[i].vendor ? cases[i].vendor : "-") + "/" +
                     (cases[i].product ? cases[i].product : "-"));
        EXPECT_EQ(published[i].calls, cases[i].matches ? 1 : 0);
        EXPECT_EQ(published[i].services, cases[i].matches ? 1 : 0);
        EXPECT_EQ(terminated[i].calls, cases[i].matches ? 1 : 0);
        EXPECT_EQ(terminated[i].services, cases[i].matches ? 1 : 0);
    }
    for (io_iterator_t it : iterators) IOObjectRelease(it);
}

// As on the platform: existing units come in the first iterator, nothing is
// called before the iterator is drained, and a callback that leaves it
// undrained hears nothing more until it is drained.
TEST_F(Notifications, ANotificationIsArmedOnlyByDrainingItsIterator) {
    sim.must({"attach"});
    Watch w;
    io_iterator_t it = Add(kIOPublishNotification, UnitMatching("Kestrane", "Olmar"), &w, false);
    sim.must({"attach"});
    RunFor(0.3);
    EXPECT_EQ(w.calls, 0) << "not armed yet";
    Drain(&w, it);
    EXPECT_EQ(w.services, 2) << "the unit there before and the one attached since";

    w = Watch{};
    static int undrainedCalls;
    undrainedCalls = 0;
    io_iterator_t lazy = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(
                  port, kIOPublishNotification, UnitMatching("Kestrane", "Olmar"),
                  [](void*, io_iterator_t) { ++undrainedCalls; }, nullptr, &lazy),
              0);
    while (io_object_t s = IOIteratorNext(lazy)) IOObjectRelease(s);
    sim.must({"attach"});
    ASSERT_TRUE(RunLoopUntil([&] { return w.calls == 1 && undrainedCalls == 1; }));
    sim.must({"attach"});
    ASSERT_TRUE(RunLoopUntil([&] { return w.calls == 2; }));
    RunFor(0.2);
    EXPECT_EQ(undrainedCalls, 1);
    IOObjectRelease(it);
    IOObjectRelease(lazy);
}

namespace {
// Kept at file scope because the completion is a plain function; the test sets the count to 0
// before it starts counting.
int gCompletions = 0;
void* gLastRefcon = nullptr;
IOReturn gLastResult = -1;
void OnData(void* refcon, IOReturn result) {
    ++gCompletions;
    gLastRefcon = refcon;
    gLastResult = result;
}
int gStrays = 0;
// Never registered during the first half of the test, where a call to it is an error. Later it
// takes the place of OnData, and then gStrays counts its rightful calls.
void NeverRegistered(void*, IOReturn) { ++gStrays; }
}  // namespace

TEST_F(Notifications, CompletionsReachOnlyTheRegisteredCallback) {
    sim.must({"attach"});
    io_connect_t connect = OpenUserClient();
    ASSERT_NE(connect, 0u);
    ASSERT_EQ(IOConnectSetNotificationPort(connect, kMIDINotificationType, IONotificationPortGetMachPort(port), 0), 0);
    int refconTarget = 0;
    ASSERT_EQ(IOConnectMethodScalarIScalarO(connect, kSelectorSetMIDICallback, 2, 0,
                                            reinterpret_cast<io_user_scalar_t>(&OnData),
                                            reinterpret_cast<io_user_scalar_t>(&refconTarget)),
              0);
    gCompletions = 0;
    sim.must({"notify"});
    ASSERT_TRUE(RunLoopUntil([&] { return gCompletions == 1; }));
    EXPECT_EQ(gLastRefcon, &refconTarget);
    EXPECT_EQ(gLastResult, 0);

    // The registered callback with another reference, and another callback
    // with the registered reference, are both refused.
    char buf[32];
    auto forge = [&](void (*cb)(void*, IOReturn), void* ref) {
        std::vector<std::string> args = {"notify", "--callback"};
        snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(cb));
        args.push_back(buf);
        args.push_back("--refcon");
        snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)reinterpret_cast<uintptr_t>(ref));
        args.push_back(buf);
        sim.must(args);
    };
    gStrays = 0;
    forge(&NeverRegistered, &refconTarget);
    forge(&OnData, &gStrays);
    sim.must({"notify"});
    ASSERT_TRUE(RunLoopUntil([&] { return gCompletions == 2; }));
    RunFor(0.2);
    EXPECT_EQ(gStrays, 0);
    EXPECT_EQ(gCompletions, 2);
    EXPECT_EQ(gLastRefcon, &refconTarget);

    // Registering again replaces the callback: the old one is called no more.
    int otherTarget = 0;
    ASSERT_EQ(IOConnectMethodScalarIScalarO(connect, kSelectorSetMIDICallback, 2, 0,
                                            reinterpret_cast<io_user_scalar_t>(&NeverRegistered),
                                            reinterpret_cast<io_user_scalar_t>(&otherTarget)),
              0);
    forge(&OnData, &refconTarget);
    sim.must({"notify"});
    ASSERT_TRUE(RunLoopUntil([&] { return gStrays == 1; }));
    RunFor(0.2);
    EXPECT_EQ(gCompletions, 2);
    auto st = sim.status();
    ASSERT_EQ(st["connections"].size(), 1u);
    EXPECT_EQ(st["connections"][0]["callbacks"].size(), 1u);
    IOServiceClose(connect);
}

// A port name is bound only by the process that made the port.
TEST_F(Notifications, APortOfAnotherProcessCannotBeBound) {
    // The first pipe carries the child's port name to this process; the second keeps the child,
    // and with it the port, alive while the name is tried.
    int pipeFd[2], holdFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    ASSERT_EQ(pipe(holdFd), 0);
    pid_t child = fork();
    if (child == 0) {
        IONotificationPortRef other = IONotificationPortCreate(kIOMasterPortDefault);
        mach_port_t name = IONotificationPortGetMachPort(other);
        if (write(pipeFd[1], &name, sizeof name) != sizeof name) _exit(1);
        char c;
        // The child must close its own copy of the write end, or its read could not see the end of
        // the pipe once the parent closes the other copy.
        close(holdFd[1]);
        if (read(holdFd[0], &c, 1) < 0) _exit(1);  // hold the port until the parent is done
        _exit(0);
    }
    mach_port_t foreign = 0;
    // Blocks until the child has made its port and sent the name, so the name belongs to a live
    // port when it is used below.
    ASSERT_EQ(read(pipeFd[0], &foreign, sizeof foreign), ssize_t(sizeof foreign));
    io_connect_t connect = OpenUserClient();
    ASSERT_NE(connect, 0u);
    // A real name owned by another process and a made-up name get the same refusal, so the result
    // does not tell which of the two it was.
    EXPECT_EQ(IOConnectSetNotificationPort(connect, 0, foreign, 0), kIOReturnNotPermitted);
    EXPECT_EQ(IOConnectSetNotificationPort(connect, 0, 0x7777, 0), kIOReturnNotPermitted);
    // With the process's own port, the wrong notification type is a different error and type 0
    // succeeds, which ties the two refusals above to the port.
    EXPECT_EQ(IOConnectSetNotificationPort(connect, 1, IONotificationPortGetMachPort(port), 0), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectSetNotificationPort(connect, 0, IONotificationPortGetMachPort(port), 0), 0);
    for (int fd : {pipeFd[0], pipeFd[1], holdFd[0], holdFd[1]}) close(fd);
    // Closing the pipe already lets the child leave; the signal makes sure of it, so that waitpid
    // cannot block.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    IOServiceClose(connect);
}

// The port's source stays quiet once olmar-sim has gone.
TEST_F(Notifications, APortOutlivesTheSimulator) {
    // No unit was ever attached, so there is nothing to report as terminated: losing the simulator
    // must not by itself cause a callback.
    Watch w;
    io_iterator_t it = Add(kIOTerminatedNotification, UnitMatching("Kestrane", "Olmar"), &w);
    sim.process().terminate();
    RunFor(0.3);
    EXPECT_EQ(w.calls, 0);
    IOObjectRelease(it);
}

namespace {

// A runtime folder of the test's own, in which olmar-sim is started and
// stopped while a port of this process lives on.
class Registry : public ::testing::Test {
protected:
    // Set on construction, so that a port made before any simulator is started already looks in
    // this folder.
    Registry() { setenv("OLMAR_RUNTIME_DIR", dir.path().c_str(), 1); }
    void TearDown() override {
        // Iterators go before the port that they were registered on. The port may be null, as a
        // test can destroy it itself.
        for (io_iterator_t it : iterators) IOObjectRelease(it);
        if (port) IONotificationPortDestroy(port);
    }

    // Serves one unit from the start, so a service count of 1 in the tests accounts for all of
    // them.
    bool Start() {
        sim = std::make_unique<SimProcess>(std::vector<std::string>{"--units", "1"}, dir.path());
        return sim->ready();
    }

    // Waits for the process to end before dropping it, so a following Start never overlaps with
    // the old one.
    void Stop(int sig) {
        sim->process().signal(sig);
        sim->process().wait();
        sim.reset();
    }

    // Not part of the set-up, because the tests differ in whether the port comes before or after
    // the simulator.
    void MakePort() {
        port = IONotificationPortCreate(kIOMasterPortDefault);
        ASSERT_NE(port, nullptr);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    }

    // Counters are cleared after the first drain, so units already present do not count as events.
    // The iterator is kept because releasing it would end the notification.
    void Add(const char* type, CFMutableDictionaryRef matching, Watch* w) {
        io_iterator_t it = 0;
        EXPECT_EQ(IOServiceAddMatchingNotification(port, type, matching, Drain, w, &it), 0);
        Drain(w, it);
        *w = Watch{};
        iterators.push_back(it);
    }

    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    IONotificationPortRef port = nullptr;
    std::vector<io_iterator_t> iterators;
};

}  // namespace

// A port made before any olmar-sim hears of the unit it serves once it
// starts, through the same run-loop source.
TEST_F(Registry, APortMadeBeforeTheSimulatorHearsItsUnits) {
    MakePort();
    Watch published, firstPublished, other;
    Add(kIOPublishNotification, UnitMatching("Kestrane", "Olmar"), &published);
    Add(kIOFirstPublishNotification, UnitMatching("Kestrane", nullptr), &firstPublished);
    Add(kIOPublishNotification, UnitMatching("Kestrane", "OLMAR"), &other);
    RunFor(0.2);
    EXPECT_EQ(published.calls, 0);
    ASSERT_TRUE(Start()) << sim->process().stderrText();
    ASSERT_TRUE(RunLoopUntil([&] { return published.calls == 1 && firstPublished.calls == 1; }));
    EXPECT_EQ(published.services, 1);
    EXPECT_EQ(firstPublished.services, 1);
    EXPECT_EQ(other.calls, 0);
    EXPECT_LT(IONotificationPortGetMachPort(port), 0xFFFFFF00u) << "the port now has olmar-sim's name";
}

// A restart under a running port: the units of the one that went are
// terminated, those of the next published, whether the first stopped
// cleanly or left its socket behind.
TEST_F(Registry, ARestartGivesTerminateThenPublish) {
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        ASSERT_TRUE(Start()) << sim->process().stderrText();
        MakePort();
        Watch published, terminated, terminatedByVendor, otherPublished, otherTerminated;
        Add(kIOPublishNotification, UnitMatching("Kestrane", "Olmar"), &published);
        Add(kIOTerminatedNotification, UnitMatching("Kestrane", "Olmar"), &terminated);
        // Known present through its own dictionary, not the publish one.
        Add(kIOTerminatedNotification, UnitMatching("Kestrane", nullptr), &terminatedByVendor);
        Add(kIOPublishNotification, UnitMatching("Kestrane", "Olmar "), &otherPublished);
        Add(kIOTerminatedNotification, UnitMatching("Kestrane", "Olmar "), &otherTerminated);

        Stop(sig);
        ASSERT_TRUE(RunLoopUntil([&] { return terminated.calls == 1 && terminatedByVendor.calls == 1; }));
        EXPECT_EQ(terminated.services, 1);
        EXPECT_EQ(terminatedByVendor.services, 1);
        EXPECT_EQ(published.calls, 0);

        ASSERT_TRUE(Start()) << sim->process().stderrText();
        ASSERT_TRUE(RunLoopUntil([&] { return published.calls == 1; }));
        EXPECT_EQ(published.services, 1);

        // Registered again: a unit attached now is heard as before.
        ASSERT_EQ(sim->command({"attach"}), 0);
        ASSERT_TRUE(RunLoopUntil([&] { return published.calls == 2; }));
        RunFor(0.2);
        EXPECT_EQ(terminated.calls, 1);
        EXPECT_EQ(otherPublished.calls, 0);
        EXPECT_EQ(otherTerminated.calls, 0);

        for (io_iterator_t it : iterators) IOObjectRelease(it);
        iterators.clear();
        IONotificationPortDestroy(port);
        port = nullptr;
        Stop(SIGTERM);
    }
}

// A runtime folder removed under a waiting port stays removed.
TEST_F(Registry, APortDoesNotMakeARemovedFolderAgain) {
    MakePort();
    Watch published;
    Add(kIOPublishNotification, UnitMatching("Kestrane", "Olmar"), &published);
    // rmdir succeeds only on an empty folder, so this also shows that the waiting port has put
    // nothing in it.
    ASSERT_EQ(rmdir(dir.path().c_str()), 0);
    // Time for the port to look for a simulator again while the folder is missing; stat must still
    // fail afterwards.
    RunFor(0.3);
    struct stat st;
    EXPECT_NE(stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(published.calls, 0);
}
