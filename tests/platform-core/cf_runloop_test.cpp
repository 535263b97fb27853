// Run loops: descriptor and signalled sources, modes, timers, stopping,
// nesting, and driving a loop from another event loop. Each test runs on a
// thread of its own so that it starts with a fresh, empty run loop.
#include "TestSupport.h"

#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using olmar::test::WaitUntil;
using namespace std::chrono_literals;

template <typename F>
void OnNewThread(F body) {
    std::thread t(body);
    t.join();
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void put() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    void take() {
        char c;
        [[maybe_unused]] ssize_t n = read(fds[0], &c, 1);
    }
    int readEnd() const { return fds[0]; }
    int fds[2];
};

// A descriptor source that records each firing and drains its pipe.
struct Watched {
    Watched() {
        source = CFRunLoopSourceCreateWithDescriptor(kCFAllocatorDefault, pipe.readEnd(), &Watched::fired, this);
    }
    ~Watched() { CFRelease(source); }
    static void fired(int, void* info) {
        auto* self = static_cast<Watched*>(info);
        self->pipe.take();
        self->count++;
        self->thread = std::this_thread::get_id();
        if (self->onFire) self->onFire();
    }
    Pipe pipe;
    CFRunLoopSourceRef source;
    int count = 0;
    std::thread::id thread;
    std::function<void()> onFire;
};

// A timer that appends its tag to a log.
struct Tagged {
    Tagged(std::vector<std::string>* into, std::string name, CFAbsoluteTime when, CFTimeInterval interval = 0)
        : log(into), tag(std::move(name)) {
        CFRunLoopTimerContext ctx{0, this, nullptr, nullptr, nullptr};
        timer = CFRunLoopTimerCreate(kCFAllocatorDefault, when, interval, 0, 0, &Tagged::fired, &ctx);
    }
    ~Tagged() { CFRelease(timer); }
    static void fired(CFRunLoopTimerRef, void* info) {
        auto* self = static_cast<Tagged*>(info);
        self->log->push_back(self->tag);
        if (self->onFire) self->onFire();
    }
    std::vector<std::string>* log;
    std::string tag;
    CFRunLoopTimerRef timer;
    std::function<void()> onFire;
};

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// A far-off timer that keeps a mode from being empty.
CFRunLoopTimerRef AddKeepAlive(CFStringRef mode) {
    CFRunLoopTimerRef t = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 1e6, 0, 0, 0, [](CFRunLoopTimerRef, void*) {}, nullptr);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, mode);
    CFRelease(t);
    return t;
}

const CFStringRef kOtherMode = CFSTR("OlmarTestMode");

pid_t ThisThread() { return pid_t(syscall(SYS_gettid)); }

// Whether a thread of this process sleeps in a loop's run: blocked in ppoll,
// as the kernel sees it ("running" reads as no number).
bool AsleepInRun(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return bool(in >> number) && number == SYS_ppoll;
}

// A thread that runs BODY with a loop of its own, and says whether that loop
// sleeps in its run and whether the thread has ended.
class LoopThread {
public:
    explicit LoopThread(std::function<void()> body)
        : mThread([this, body = std::move(body)] {
              mId = ThisThread();
              mLoop = CFRunLoopGetCurrent();
              body();
          }) {}
    ~LoopThread() { Join(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    CFRunLoopRef loop() const { return mLoop; }
    // False when the loop is not asleep within 10 s.
    bool WaitAsleep() const {
        return WaitUntil([this] { return mLoop && AsleepInRun(mId); }, 10s, 1ms);
    }
    bool Ended() const { return mId && access(("/proc/self/task/" + std::to_string(mId)).c_str(), F_OK) != 0; }
    void Join() {
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<pid_t> mId{0};
    std::atomic<CFRunLoopRef> mLoop{nullptr};
    std::thread mThread;
};

// A race test runs its round until it has made its race happen five times
// or 20 s have gone, says how often it did, and fails when it never did.
void Race(const char* race, const std::function<void(bool& raced)>& round) {
    int races = 0, rounds = 0;
    for (const auto end = Clock::now() + 20s; races < 5 && Clock::now() < end && !testing::Test::HasFailure();) {
        bool raced = false;
        round(raced);
        ++rounds;
        races += raced;
    }
    std::printf("%s: %d of %d rounds\n", race, races, rounds);
    testing::Test::RecordProperty("races", races);
    EXPECT_GT(races, 0) << "no round made this race happen: " << race;
}

}  // namespace

TEST(CFRunLoop, DescriptorSourceFiresOnItsOwnThreadOnlyInItsModes) {
    Watched watched;
    std::thread::id worker;
    std::atomic<bool> ready{false};
    CFRunLoopRunResult inOther = 0, inDefault = 0, inCommon = 0;
    int countAfterOther = -1;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        CFRunLoopAddSource(CFRunLoopGetCurrent(), watched.source, kCFRunLoopDefaultMode);
        AddKeepAlive(kOtherMode);
        ready = true;
        EXPECT_TRUE(WaitUntil([&] { return Readable(watched.pipe.readEnd()); }, 10s, 1ms));
        inOther = CFRunLoopRunInMode(kOtherMode, 0.1, true);
        countAfterOther = watched.count;
        inDefault = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, true);

        // Added for the common modes, it fires in any mode.
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), watched.source, kCFRunLoopDefaultMode);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), watched.source, kCFRunLoopCommonModes);
        EXPECT_TRUE(CFRunLoopContainsSource(CFRunLoopGetCurrent(), watched.source, kOtherMode));
        watched.pipe.put();
        inCommon = CFRunLoopRunInMode(kOtherMode, 30, true);
    });
    EXPECT_TRUE(WaitUntil([&] { return ready.load(); }, 10s, 1ms));
    watched.pipe.put();
    t.join();

    EXPECT_EQ(inOther, kCFRunLoopRunTimedOut);
    EXPECT_EQ(countAfterOther, 0);
    EXPECT_EQ(inDefault, kCFRunLoopRunHandledSource);
    EXPECT_EQ(inCommon, kCFRunLoopRunHandledSource);
    EXPECT_EQ(watched.count, 2);
    EXPECT_EQ(watched.thread, worker);
}

TEST(CFRunLoop, RemovedOrInvalidatedSourcesNeverFireAgain) {
    OnNewThread([] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        Watched removed, invalidated, remover;
        for (Watched* w : {&remover, &removed, &invalidated})
            CFRunLoopAddSource(loop, w->source, kCFRunLoopDefaultMode);
        AddKeepAlive(kCFRunLoopDefaultMode);

        CFRunLoopRemoveSource(loop, removed.source, kCFRunLoopDefaultMode);
        EXPECT_FALSE(CFRunLoopContainsSource(loop, removed.source, kCFRunLoopDefaultMode));
        removed.pipe.put();
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut);
        EXPECT_EQ(removed.count, 0);

        // Both readable in one pass; the first one's callback takes the second
        // out, which must then not fire although its descriptor was ready.
        remover.onFire = [&] { CFRunLoopSourceInvalidate(invalidated.source); };
        remover.pipe.put();
        invalidated.pipe.put();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
        EXPECT_EQ(remover.count, 1);
        EXPECT_EQ(invalidated.count, 0);
        EXPECT_FALSE(CFRunLoopSourceIsValid(invalidated.source));
        EXPECT_FALSE(CFRunLoopContainsSource(loop, invalidated.source, kCFRunLoopDefaultMode));
        EXPECT_EQ(CFGetRetainCount(invalidated.source), 1);  // the loop let go of it
    });
}

// An owner that frees itself, source and all, from its own callback, the
// way IONotificationPortDestroy does.
struct SelfDestroying {
    Pipe pipe;
    CFRunLoopSourceRef source = nullptr;
    int* fired = nullptr;
    static void callback(int, void* info) {
        auto* self = static_cast<SelfDestroying*>(info);
        ++*self->fired;
        CFRunLoopSourceInvalidate(self->source);
        CFRelease(self->source);
        delete self;
    }
};

TEST(CFRunLoop, CallbackMayDestroyTheObjectThatOwnsItsSource) {
    OnNewThread([] {
        int fired = 0;
        auto* owner = new SelfDestroying();
        owner->fired = &fired;
        owner->source = CFRunLoopSourceCreateWithDescriptor(kCFAllocatorDefault, owner->pipe.readEnd(),
                                                            &SelfDestroying::callback, owner);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), owner->source, kCFRunLoopDefaultMode);
        owner->pipe.put();
        // Once its only source is gone the mode is empty and the run finishes.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunFinished);
        EXPECT_EQ(fired, 1);
    });
}

TEST(CFRunLoop, TimersFireInDateOrderAndOnlyInTheirModes) {
    OnNewThread([] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        std::vector<std::string> log;
        const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
        // Added out of order; the first three are already due.
        Tagged c(&log, "c", now - 1), a(&log, "a", now - 3), b(&log, "b", now - 2);
        Tagged later(&log, "later", now + 0.05), other(&log, "other", now - 4);
        // Due as well, but taken out by an earlier callout: it must not fire.
        Tagged removed(&log, "removed", now - 0.5);
        c.onFire = [&] { CFRunLoopRemoveTimer(loop, removed.timer, kCFRunLoopDefaultMode); };
        for (Tagged* t : {&c, &a, &later, &removed, &b}) CFRunLoopAddTimer(loop, t->timer, kCFRunLoopDefaultMode);
        CFRunLoopAddTimer(loop, other.timer, kOtherMode);

        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
        // "later" too, should this thread have stalled for its 50 ms.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3), (std::vector<std::string>{"a", "b", "c"}));
        // One-shot timers are spent once fired.
        EXPECT_FALSE(CFRunLoopTimerIsValid(a.timer));
        EXPECT_TRUE(CFRunLoopTimerIsValid(removed.timer));
        EXPECT_EQ(CFGetRetainCount(removed.timer), 1);

        // With only the later timer left, the run waits for it, then finds the mode empty.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunFinished);
        EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "later"}));
        EXPECT_TRUE(CFRunLoopTimerIsValid(other.timer));
        CFRunLoopRunInMode(kOtherMode, 0, false);
        EXPECT_EQ(log.back(), "other");
    });
}

TEST(CFRunLoop, RepeatingTimerFiresUntilInvalidated) {
    OnNewThread([] {
        std::vector<std::string> log;
        Tagged tick(&log, "tick", CFAbsoluteTimeGetCurrent(), 0.001);
        tick.onFire = [&] {
            if (log.size() == 5) CFRunLoopTimerInvalidate(tick.timer);
        };
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), tick.timer, kCFRunLoopDefaultMode);
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunFinished);
        EXPECT_EQ(log.size(), 5u);
        EXPECT_EQ(CFGetRetainCount(tick.timer), 1);
    });
}

TEST(CFRunLoop, RunInModeReturnsOnTimeOutAndOnStop) {
    OnNewThread([] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunFinished);  // nothing in it

        AddKeepAlive(kCFRunLoopDefaultMode);
        const auto start = Clock::now();
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false), kCFRunLoopRunTimedOut);
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(100));
        EXPECT_LT(elapsed, std::chrono::seconds(20));

        // Stopped from another thread while blocked.
        std::thread stopper([loop, self = ThisThread()] {
            EXPECT_TRUE(WaitUntil([&] { return AsleepInRun(self); }, 10s, 1ms));
            CFRunLoopStop(loop);
        });
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 60, false), kCFRunLoopRunStopped);
        stopper.join();

        // Stopped from a callback on the loop's own thread; CFRunLoopRun returns too.
        std::vector<std::string> log;
        Tagged stop(&log, "stop", CFAbsoluteTimeGetCurrent() + 0.01);
        stop.onFire = [loop] { CFRunLoopStop(loop); };
        CFRunLoopAddTimer(loop, stop.timer, kCFRunLoopDefaultMode);
        CFRunLoopRun();
        EXPECT_EQ(log.size(), 1u);
    });
}

TEST(CFRunLoop, ASourceAddedFromAnotherThreadMayEndTheLoopsThreadBeforeTheAddReturns) {
    // The source's schedule callback, which runs in CFRunLoopAddSource on
    // the adding thread, signals it and waits until the loop's thread has
    // run it, returned and ended, freeing its loop; the add then still has
    // the loop to wake.
    Race("an add to a sleeping loop whose thread ends inside the add", [](bool& raced) {
        struct Shared {
            CFRunLoopSourceRef source = nullptr;
            const LoopThread* thread = nullptr;
            std::atomic<bool> returned{false}, ended{false};
            std::atomic<int> performed{0};
        } shared;
        CFRunLoopSourceContext ctx{};
        ctx.info = &shared;
        ctx.schedule = [](void* info, CFRunLoopRef, CFStringRef) {
            auto* s = static_cast<Shared*>(info);
            CFRunLoopSourceSignal(s->source);
            s->ended = WaitUntil([s] { return s->returned && s->thread->Ended(); }, 20s, 1ms);
        };
        ctx.perform = [](void* info) { static_cast<Shared*>(info)->performed++; };
        shared.source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &ctx);
        CFRunLoopSourceContext idleContext{};
        CFRunLoopSourceRef idle = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &idleContext);
        {
            LoopThread t([&] {
                CFRunLoopAddSource(CFRunLoopGetCurrent(), idle, kCFRunLoopDefaultMode);  // so that the run waits
                EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 60, true), kCFRunLoopRunHandledSource);
                shared.returned = true;
            });
            shared.thread = &t;
            const bool asleep = t.WaitAsleep();
            ASSERT_NE(t.loop(), nullptr);
            CFRunLoopAddSource(t.loop(), shared.source, kCFRunLoopDefaultMode);
            raced = asleep && shared.ended;
        }
        EXPECT_EQ(shared.performed, 1);
        CFRelease(shared.source);
        CFRelease(idle);
    });
}

TEST(CFRunLoop, ASourceRemovedFromAnotherThreadMayEndTheLoopsThreadBeforeTheRemoveReturns) {
    // The same with the cancel callback, which runs in CFRunLoopRemoveSource:
    // it makes another source of the loop ready and waits until the loop's
    // thread has run that one, returned and ended.
    Race("a remove from a sleeping loop whose thread ends inside the remove", [](bool& raced) {
        struct Shared {
            Watched watched;
            const LoopThread* thread = nullptr;
            std::atomic<bool> returned{false}, ended{false};
        } shared;
        CFRunLoopSourceContext ctx{};
        ctx.info = &shared;
        ctx.cancel = [](void* info, CFRunLoopRef, CFStringRef) {
            auto* s = static_cast<Shared*>(info);
            s->watched.pipe.put();
            s->ended = WaitUntil([s] { return s->returned && s->thread->Ended(); }, 20s, 1ms);
        };
        CFRunLoopSourceRef removed = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &ctx);
        {
            LoopThread t([&] {
                CFRunLoopAddSource(CFRunLoopGetCurrent(), shared.watched.source, kCFRunLoopDefaultMode);
                CFRunLoopAddSource(CFRunLoopGetCurrent(), removed, kCFRunLoopDefaultMode);
                EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 60, true), kCFRunLoopRunHandledSource);
                shared.returned = true;
            });
            shared.thread = &t;
            const bool asleep = t.WaitAsleep();
            ASSERT_NE(t.loop(), nullptr);
            CFRunLoopRemoveSource(t.loop(), removed, kCFRunLoopDefaultMode);
            raced = asleep && shared.ended;
        }
        EXPECT_EQ(shared.watched.count, 1);
        CFRelease(removed);
    });
}

TEST(CFRunLoop, SignalledSourceWakesABlockedLoopFromAnotherThread) {
    Race("a signal and wake-up for a sleeping loop", [](bool& raced) {
        struct Counter {
            std::atomic<int> performed{0};
            std::atomic<int> retained{0}, released{0};
        } counter;
        CFRunLoopSourceContext ctx{};
        ctx.info = &counter;
        ctx.retain = [](const void* info) {
            static_cast<Counter*>(const_cast<void*>(info))->retained++;
            return info;
        };
        ctx.release = [](const void* info) { static_cast<Counter*>(const_cast<void*>(info))->released++; };
        ctx.perform = [](void* info) { static_cast<Counter*>(info)->performed++; };
        CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &ctx);

        CFRunLoopRunResult result = 0;
        CFRunLoopRef loop = nullptr;
        {
            LoopThread t([&] {
                CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
                result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 60, true);
                // The thread ends with the source still in its loop: the loop lets go of it.
            });
            raced = t.WaitAsleep();
            ASSERT_NE(t.loop(), nullptr);
            // The signal may be handled, and the thread end, before the
            // wake-up below is written: the loop is held until then.
            loop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(t.loop())));
            CFRunLoopSourceSignal(source);
            CFRunLoopWakeUp(loop);
        }
        CFRelease(loop);

        EXPECT_EQ(result, kCFRunLoopRunHandledSource);
        EXPECT_EQ(counter.performed, 1);
        EXPECT_EQ(CFGetRetainCount(source), 1);
        CFRelease(source);
        EXPECT_EQ(counter.retained, 1);
        EXPECT_EQ(counter.released, 1);
    });
}

TEST(CFRunLoop, CallbackMayRunTheLoopAgain) {
    OnNewThread([] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        Watched inner;
        std::vector<std::string> log;
        Tagged outer(&log, "outer", CFAbsoluteTimeGetCurrent());
        CFRunLoopRunResult nested = 0;
        outer.onFire = [&] {
            inner.pipe.put();
            nested = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, true);
            log.push_back("outer done");
        };
        CFRunLoopAddSource(loop, inner.source, kCFRunLoopDefaultMode);
        CFRunLoopAddTimer(loop, outer.timer, kCFRunLoopDefaultMode);
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
        EXPECT_EQ(nested, kCFRunLoopRunHandledSource);
        EXPECT_EQ(inner.count, 1);
        EXPECT_EQ(log, (std::vector<std::string>{"outer", "outer done"}));
        CFRunLoopRemoveSource(loop, inner.source, kCFRunLoopDefaultMode);
    });
}

TEST(CFRunLoop, WakeDescriptorLetsAnotherEventLoopDriveTheLoop) {
    OnNewThread([] {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        const int wake = CFRunLoopGetWakeDescriptor(loop);
        ASSERT_GE(wake, 0);
        EXPECT_FALSE(Readable(wake));

        Watched watched;
        CFRunLoopAddSource(loop, watched.source, kCFRunLoopDefaultMode);
        CFRunLoopPerformPending(loop, kCFRunLoopDefaultMode);  // takes the wake-up of the add
        EXPECT_FALSE(Readable(wake));

        watched.pipe.put();
        EXPECT_TRUE(Readable(wake));
        CFRunLoopPerformPending(loop, kCFRunLoopDefaultMode);
        EXPECT_EQ(watched.count, 1);
        EXPECT_FALSE(Readable(wake));

        CFRunLoopWakeUp(loop);
        EXPECT_TRUE(Readable(wake));
        CFRunLoopPerformPending(loop, kCFRunLoopDefaultMode);
        EXPECT_FALSE(Readable(wake));

        // A timer makes it readable when it falls due, not before.
        std::vector<std::string> log;
        const CFAbsoluteTime due = CFAbsoluteTimeGetCurrent() + 0.05;
        Tagged soon(&log, "soon", due);
        CFRunLoopAddTimer(loop, soon.timer, kCFRunLoopDefaultMode);
        CFRunLoopPerformPending(loop, kCFRunLoopDefaultMode);
        if (CFAbsoluteTimeGetCurrent() < due) {  // not stalled past the date
            EXPECT_TRUE(log.empty());
        }
        pollfd p{wake, POLLIN, 0};
        if (log.empty()) {
            EXPECT_EQ(poll(&p, 1, 20000), 1);
            CFRunLoopPerformPending(loop, kCFRunLoopDefaultMode);
        }
        EXPECT_EQ(log, std::vector<std::string>{"soon"});
        EXPECT_FALSE(Readable(wake));

        CFRunLoopRemoveSource(loop, watched.source, kCFRunLoopDefaultMode);
    });
}

TEST(CFRunLoop, OneLoopPerThreadAndOneMainLoop) {
    CFRunLoopRef mine = CFRunLoopGetCurrent();  // gtest runs tests on the main thread
    EXPECT_EQ(mine, CFRunLoopGetCurrent());
    EXPECT_EQ(mine, CFRunLoopGetMain());
    CFRunLoopRef seenMain = nullptr, seenCurrent = nullptr;
    OnNewThread([&] {
        seenMain = CFRunLoopGetMain();
        seenCurrent = CFRunLoopGetCurrent();
    });
    EXPECT_EQ(seenMain, mine);
    EXPECT_NE(seenCurrent, mine);
}

TEST(CFRunLoop, SourceAddedFromAnotherThreadIsWatchedAtOnce) {
    Race("a source added to a sleeping loop", [](bool& raced) {
        Watched watched;
        watched.pipe.put();  // readable before it is even added
        CFRunLoopRunResult result = 0;
        {
            LoopThread t([&] {
                AddKeepAlive(kCFRunLoopDefaultMode);
                result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 60, true);
            });
            raced = t.WaitAsleep();
            ASSERT_NE(t.loop(), nullptr);
            CFRunLoopAddSource(t.loop(), watched.source, kCFRunLoopDefaultMode);
        }
        EXPECT_EQ(result, kCFRunLoopRunHandledSource);
        EXPECT_EQ(watched.count, 1);
    });
}

TEST(CFRunLoop, NoSignalIsLostBetweenThreads) {
    // Hand-offs one at a time, the way a server hands calls to a driver
    // thread: a lost wake-up would leave the loop asleep for its full minute.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        int performed = 0;
    } shared;
    CFRunLoopSourceContext ctx{};
    ctx.info = &shared;
    ctx.perform = [](void* info) {
        auto* s = static_cast<Shared*>(info);
        std::lock_guard<std::mutex> guard(s->lock);
        s->performed++;
        s->changed.notify_all();
    };
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &ctx);
    LoopThread worker([&] {
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 60, false) != kCFRunLoopRunStopped) {}
    });
    EXPECT_TRUE(worker.WaitAsleep());  // its source added
    CFRunLoopRef loop = worker.loop();
    const int rounds = 2000;
    for (int i = 1; i <= rounds; ++i) {
        CFRunLoopSourceSignal(source);
        CFRunLoopWakeUp(loop);
        std::unique_lock<std::mutex> guard(shared.lock);
        if (!shared.changed.wait_for(guard, std::chrono::seconds(30), [&] { return shared.performed >= i; })) {
            ADD_FAILURE() << "round " << i;
            break;
        }
    }
    CFRunLoopStop(loop);
    worker.Join();
    EXPECT_EQ(shared.performed, rounds);
    CFRelease(source);
}
