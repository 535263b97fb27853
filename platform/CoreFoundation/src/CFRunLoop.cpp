// Run loops: one per thread, with modes, signalled and descriptor sources,
// timers, and observers of the loop's activities.
//
// Every membership (which source or timer is in which loop and mode) is
// guarded by one process-wide lock, so that adding, removing, invalidating
// and signalling may come from any thread. No callback ever runs with that
// lock held: dispatch takes a retained snapshot, drops the lock, and checks
// again before each call that the item is still valid and still in the
// loop's mode, so a callback may remove or destroy anything, itself included.
//
// A loop has three descriptors: an eventfd for wake-ups, a timerfd armed to
// its next timer, and an epoll descriptor that holds both plus every
// descriptor source of the loop. The epoll descriptor is the loop's wake
// descriptor for an outside event loop; the loop's own runs poll only the
// sources of the mode they run in.

#include "CFObject.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

const CFStringRef kCFRunLoopDefaultMode = __CFStringMakeConstantString("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = __CFStringMakeConstantString("kCFRunLoopCommonModes");

namespace {

const std::string kCommonKey = "kCFRunLoopCommonModes";

std::mutex& GraphLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

// What sources, timers and observers share: the context whose info they
// hold, whether they are valid, and the loops they are in.
template <typename Context>
struct LoopItem : cf::Object {
    explicit LoopItem(CFTypeID type) : Object(type) {}
    ~LoopItem() override {
        if (context.release && context.info) context.release(context.info);
    }
    // A copy of the caller's context, its info retained.
    void hold(const Context* c) {
        if (!c) return;
        context = *c;
        if (c->retain && c->info) context.info = const_cast<void*>(c->retain(c->info));
    }

    Context context{};
    std::atomic<bool> valid{true};
    std::vector<__CFRunLoop*> loops;  // one entry per (loop, mode) membership; GraphLock
};

}  // namespace

struct __CFRunLoopSource : LoopItem<CFRunLoopSourceContext> {
    enum Kind { kSignalled, kDescriptor };

    __CFRunLoopSource(Kind sourceKind, CFIndex sourceOrder)
        : LoopItem(cf::kRunLoopSourceTypeID), kind(sourceKind), order(sourceOrder) {}

    const Kind kind;
    const CFIndex order;
    // The context is a signalled source's.
    int descriptor = -1;  // descriptor sources
    CFRunLoopDescriptorCallBack callback = nullptr;
    void* callbackInfo = nullptr;

    std::atomic<bool> signalled{false};
};

// A timer is in one loop at most, in any number of its modes.
struct __CFRunLoopTimer : LoopItem<CFRunLoopTimerContext> {
    __CFRunLoopTimer() : LoopItem(cf::kRunLoopTimerTypeID) {}

    CFIndex order = 0;
    uint64_t sequence = 0;  // creation order, the last tie-breaker
    CFRunLoopTimerCallBack callout = nullptr;
    int64_t intervalNanos = 0;  // 0: fires once

    // GraphLock:
    int64_t fireNanos = 0;
    bool firing = false;  // its callout is running; a nested run does not fire it again
};

// An observer is in one loop at most, as a timer is.
struct __CFRunLoopObserver : LoopItem<CFRunLoopObserverContext> {
    __CFRunLoopObserver() : LoopItem(cf::kRunLoopObserverTypeID) {}

    CFOptionFlags activities = 0;
    bool repeats = true;
    CFIndex order = 0;
    CFRunLoopObserverCallBack callout = nullptr;
};

struct __CFRunLoop : cf::Object {
    struct ModeItems {
        std::vector<__CFRunLoopSource*> sources;
        std::vector<__CFRunLoopTimer*> timers;
        std::vector<__CFRunLoopObserver*> observers;
    };

    __CFRunLoop();
    ~__CFRunLoop() override;
    void removeEverything();

    int epollFd = -1;
    int eventFd = -1;
    int timerFd = -1;
    std::atomic<bool> stopPending{false};
    std::atomic<int> observerCount{0};  // memberships of observers, so that a loop without any pays nothing

    // GraphLock:
    std::map<std::string, ModeItems> modes;
    std::map<int, int> watched;  // descriptor -> memberships of sources on it
    bool timerArmed = false;  // whether the timerfd was last set to a time
};

namespace {

using Source = __CFRunLoopSource;
using Timer = __CFRunLoopTimer;
using Observer = __CFRunLoopObserver;
using Loop = __CFRunLoop;

void Wake(Loop* loop) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(loop->eventFd, &one, sizeof one);
}

void Drain(int fd) {
    uint64_t value;
    while (read(fd, &value, sizeof value) > 0) {}
}

// Of each kind of item: its type and its list in a mode.
template <typename T>
struct Kind;
template <>
struct Kind<Source> {
    static constexpr CFTypeID kType = cf::kRunLoopSourceTypeID;
    static constexpr auto kList = &Loop::ModeItems::sources;
    static constexpr bool kOneLoop = false;
};
template <>
struct Kind<Timer> {
    static constexpr CFTypeID kType = cf::kRunLoopTimerTypeID;
    static constexpr auto kList = &Loop::ModeItems::timers;
    static constexpr bool kOneLoop = true;
};
template <>
struct Kind<Observer> {
    static constexpr CFTypeID kType = cf::kRunLoopObserverTypeID;
    static constexpr auto kList = &Loop::ModeItems::observers;
    static constexpr bool kOneLoop = true;
};

template <typename T>
T* As(T* item) {
    return cf::IsType(item, Kind<T>::kType) ? item : nullptr;
}

Loop* AsLoop(CFRunLoopRef l) { return cf::IsType(l, cf::kRunLoopTypeID) ? l : nullptr; }

// The key of a mode; empty for a null or non-string mode, which is refused.
std::string ModeKey(CFStringRef mode) {
    return cf::IsType(mode, cf::kStringTypeID) ? cf::StringToUTF8(mode) : std::string();
}

CFStringRef ModeString(const std::string& key) { return __CFStringMakeConstantString(key.c_str()); }

template <typename T>
bool Contains(const std::vector<T*>& items, const T* item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

template <typename T>
bool EraseOne(std::vector<T*>* items, const T* item) {
    auto it = std::find(items->begin(), items->end(), item);
    if (it == items->end()) return false;
    items->erase(it);
    return true;
}

// The two lists a run of one mode looks at: the mode's own and the common
// modes' (null when the mode is the common one). Found once per run: a
// mode's entry, once made, stays where it is until the loop is emptied
// at its end, so a turn of the loop looks nothing up and copies no name.
struct ModeView {
    Loop::ModeItems* own = nullptr;
    Loop::ModeItems* common = nullptr;
};

// GraphLock held.
ModeView ViewOf(Loop* loop, const std::string& key) {
    ModeView view;
    view.own = &loop->modes[key];
    if (key != kCommonKey) view.common = &loop->modes[kCommonKey];
    return view;
}

// GraphLock held. Calls f for each item of the mode, common-mode items
// included, each once.
template <typename T, typename F>
void ForEachInMode(const ModeView& mode, std::vector<T*> Loop::ModeItems::*list, F f) {
    const std::vector<T*>& own = mode.own->*list;
    for (T* item : own) f(item);
    if (mode.common)
        for (T* item : mode.common->*list)
            if (!Contains(own, item)) f(item);
}

// GraphLock held.
template <typename T>
bool InMode(const ModeView& mode, const T* item, std::vector<T*> Loop::ModeItems::*list) {
    return Contains(mode.own->*list, item) || (mode.common && Contains(mode.common->*list, item));
}

// GraphLock held. The same for a mode named by its key, making no entry.
template <typename T>
bool InMode(Loop* loop, const std::string& key, const T* item, std::vector<T*> Loop::ModeItems::*list) {
    auto has = [&](const std::string& k) {
        auto it = loop->modes.find(k);
        return it != loop->modes.end() && Contains(it->second.*list, item);
    };
    return has(key) || (key != kCommonKey && has(kCommonKey));
}

// Sorted by `before`, keeping the order of equals, without the buffer
// std::stable_sort allocates: the lists are a few items long.
template <typename T, typename Before>
void SortStable(std::vector<T*>* items, Before before) {
    for (size_t i = 1; i < items->size(); ++i)
        for (size_t j = i; j > 0 && before((*items)[j], (*items)[j - 1]); --j) std::swap((*items)[j], (*items)[j - 1]);
}

// GraphLock held.
void Watch(Loop* loop, int fd) {
    if (loop->watched[fd]++ == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
}

// GraphLock held.
void Unwatch(Loop* loop, int fd) {
    auto it = loop->watched.find(fd);
    if (it == loop->watched.end()) return;
    if (--it->second == 0) {
        // Fails harmlessly when the owner already closed the descriptor.
        epoll_ctl(loop->epollFd, EPOLL_CTL_DEL, fd, nullptr);
        loop->watched.erase(it);
    }
}

// GraphLock held. Arms the timerfd to the loop's next timer. After a pass,
// only future dates count: a due timer of a mode that is not being run
// would otherwise keep the wake descriptor readable.
void ArmTimerFd(Loop* loop, bool onlyFuture) {
    const int64_t now = cf::MonotonicNanos();
    int64_t next = INT64_MAX;
    for (auto& [key, items] : loop->modes)
        for (Timer* t : items.timers)
            if (t->valid.load() && !t->firing && (!onlyFuture || t->fireNanos > now))
                next = std::min(next, t->fireNanos);
    // A loop without timers is disarmed once, not on every turn.
    if (next == INT64_MAX && !loop->timerArmed) return;
    loop->timerArmed = next != INT64_MAX;
    itimerspec spec{};
    if (next != INT64_MAX) {
        next = std::max<int64_t>(next, 1);  // zero would disarm
        spec.it_value.tv_sec = next / 1000000000;
        spec.it_value.tv_nsec = next % 1000000000;
    }
    timerfd_settime(loop->timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// ---- The life of an item in a loop ---------------------------------------------
//
// Each kind adds its own steps to the one life cycle below: under the lock
// once an item joins a mode of a loop and once it leaves one, and after the
// lock once it has been added and once it has been taken out.

void Joined(Loop* loop, Source* source) {
    if (source->kind == Source::kDescriptor) Watch(loop, source->descriptor);
}
void Joined(Loop* loop, Timer*) { ArmTimerFd(loop, false); }
void Joined(Loop* loop, Observer*) { ++loop->observerCount; }

// The loop is woken, so that a run waiting on the source's descriptor stops.
void Left(Loop* loop, Source* source) {
    if (source->kind == Source::kDescriptor) Unwatch(loop, source->descriptor);
    Wake(loop);
}
void Left(Loop* loop, Timer*) { ArmTimerFd(loop, false); }
void Left(Loop* loop, Observer*) { --loop->observerCount; }

// The loop is held by the caller until these return.
void Added(Loop* loop, Source* source, CFStringRef mode) {
    if (source->kind == Source::kSignalled && source->context.schedule)
        source->context.schedule(source->context.info, loop, mode);
    Wake(loop);
}
void Added(Loop* loop, Timer*, CFStringRef) { Wake(loop); }
void Added(Loop*, Observer*, CFStringRef) {}

void Removed(Loop* loop, Source* source, const std::string& key) {
    if (source->kind == Source::kSignalled && source->context.cancel)
        source->context.cancel(source->context.info, loop, ModeString(key));
}
void Removed(Loop*, Timer*, const std::string&) {}
void Removed(Loop*, Observer*, const std::string&) {}

// GraphLock held. Takes `item` out of mode `key` of `loop`; false if it was not there.
template <typename T>
bool Detach(Loop* loop, const std::string& key, T* item) {
    auto it = loop->modes.find(key);
    if (it == loop->modes.end() || !EraseOne(&(it->second.*Kind<T>::kList), item)) return false;
    EraseOne(&item->loops, loop);
    Left(loop, item);
    return true;
}

// What was taken out, once the lock is dropped: each membership held a
// reference, so the item outlives these calls.
template <typename T>
void Release(const std::vector<std::pair<Loop*, std::string>>& removed, T* item) {
    for (const auto& [loop, key] : removed) Removed(loop, item, key);
    for (size_t i = 0; i < removed.size(); ++i) CFRelease(item);
}

template <typename T>
void Add(CFRunLoopRef rl, T* candidate, CFStringRef mode) {
    Loop* loop = AsLoop(rl);
    T* item = As(candidate);
    const std::string key = ModeKey(mode);
    if (!loop || !item || key.empty() || !item->valid.load()) return;
    {
        std::lock_guard<std::mutex> guard(GraphLock());
        if (Kind<T>::kOneLoop && !item->loops.empty() && item->loops.front() != loop) return;
        auto& items = loop->modes[key].*Kind<T>::kList;
        if (Contains(items, item)) return;
        CFRetain(item);
        items.push_back(item);
        item->loops.push_back(loop);
        Joined(loop, item);
        // Once the lock is dropped the loop's thread may run the item,
        // return, end and free the loop: hold it until it is woken.
        CFRetain(loop);
    }
    Added(loop, item, mode);
    CFRelease(loop);
}

template <typename T>
void Remove(CFRunLoopRef rl, T* candidate, CFStringRef mode) {
    Loop* loop = AsLoop(rl);
    T* item = As(candidate);
    const std::string key = ModeKey(mode);
    if (!loop || !item || key.empty()) return;
    {
        std::lock_guard<std::mutex> guard(GraphLock());
        if (!Detach(loop, key, item)) return;
    }
    Release({{loop, key}}, item);
}

template <typename T>
bool ContainsItem(CFRunLoopRef rl, T* candidate, CFStringRef mode) {
    Loop* loop = AsLoop(rl);
    T* item = As(candidate);
    const std::string key = ModeKey(mode);
    if (!loop || !item || key.empty()) return false;
    std::lock_guard<std::mutex> guard(GraphLock());
    return InMode(loop, key, item, Kind<T>::kList);
}

// Out of every mode of every loop it is in.
template <typename T>
void Invalidate(T* item) {
    if (!item || !item->valid.exchange(false)) return;
    std::vector<std::pair<Loop*, std::string>> removed;
    {
        std::lock_guard<std::mutex> guard(GraphLock());
        std::vector<Loop*> loops = item->loops;
        std::sort(loops.begin(), loops.end());
        loops.erase(std::unique(loops.begin(), loops.end()), loops.end());
        for (Loop* loop : loops)
            for (auto& [key, items] : loop->modes)
                if (Detach(loop, key, item)) removed.emplace_back(loop, key);
    }
    Release(removed, item);
}

// GraphLock held. Takes every item of its kind out of mode `key` of `loop`, into *out.
template <typename T>
void DetachAll(Loop* loop, const std::string& key, std::vector<std::pair<T*, std::string>>* out) {
    const std::vector<T*> items = loop->modes[key].*Kind<T>::kList;
    for (T* item : items)
        if (Detach(loop, key, item)) out->emplace_back(item, key);
}

// What DetachAll took out, once the lock is dropped.
template <typename T>
void ReleaseDetached(Loop* loop, const std::vector<std::pair<T*, std::string>>& removed) {
    for (const auto& [item, key] : removed) Release({{loop, key}}, item);
}

template <typename T>
Boolean IsValid(T* candidate) {
    T* item = As(candidate);
    return item && item->valid.load();
}

// ---- Dispatch --------------------------------------------------------------------

// One run of a loop in one mode: where its items are, and the lists a turn
// fills, kept for the run so that a turn after the first allocates nothing.
struct Run {
    Run(Loop* l, const std::string& k) : loop(l), key(k) {
        std::lock_guard<std::mutex> guard(GraphLock());
        mode = ViewOf(loop, key);
    }
    Loop* const loop;
    const std::string& key;
    ModeView mode;
    std::vector<Timer*> timers;
    std::vector<Source*> sources;
    std::vector<pollfd> fds;
    std::vector<Observer*> observers;
};

// Fires the due timers of the mode, earliest first.
void FireTimers(Run& run) {
    std::vector<Timer*>& due = run.timers;
    due.clear();
    {
        std::lock_guard<std::mutex> guard(GraphLock());
        const int64_t now = cf::MonotonicNanos();
        ForEachInMode(run.mode, &Loop::ModeItems::timers, [&](Timer* t) {
            if (t->valid.load() && !t->firing && t->fireNanos <= now) due.push_back(t);
        });
        std::sort(due.begin(), due.end(), [](const Timer* a, const Timer* b) {
            if (a->fireNanos != b->fireNanos) return a->fireNanos < b->fireNanos;
            if (a->order != b->order) return a->order < b->order;
            return a->sequence < b->sequence;
        });
        for (Timer* t : due) {
            CFRetain(t);
            t->firing = true;
            if (t->intervalNanos > 0) {
                // Missed firings are skipped, not caught up.
                const int64_t missed = (now - t->fireNanos) / t->intervalNanos + 1;
                t->fireNanos += missed * t->intervalNanos;
            }
        }
    }
    // Moved out: a callout may run this loop again, in a run of its own,
    // but this run's list is not touched until these are done.
    for (size_t i = 0; i < due.size(); ++i) {
        Timer* t = due[i];
        bool stillThere;
        {
            std::lock_guard<std::mutex> guard(GraphLock());
            stillThere = t->valid.load() && InMode(run.mode, t, &Loop::ModeItems::timers);
        }
        if (stillThere && t->callout) t->callout(t, t->context.info);
        {
            std::lock_guard<std::mutex> guard(GraphLock());
            t->firing = false;
        }
        // A one-shot timer is spent once it has fired; one taken out of the
        // loop by an earlier callout has not fired and stays valid.
        if (stillThere && t->intervalNanos <= 0) Invalidate(t);
        CFRelease(t);
    }
    due.clear();
    std::lock_guard<std::mutex> guard(GraphLock());
    ArmTimerFd(run.loop, true);
}

// The valid sources of the mode of one kind, retained, in order, into run.sources.
void SnapshotSources(Run& run, Source::Kind kind) {
    std::vector<Source*>& out = run.sources;
    out.clear();
    std::lock_guard<std::mutex> guard(GraphLock());
    ForEachInMode(run.mode, &Loop::ModeItems::sources, [&](Source* s) {
        if (s->kind == kind && s->valid.load()) {
            CFRetain(s);
            out.push_back(s);
        }
    });
    SortStable(&out, [](const Source* a, const Source* b) { return a->order < b->order; });
}

// Releases what SnapshotSources retained, once its callbacks have run.
void ReleaseSnapshot(Run& run) {
    for (Source* s : run.sources) CFRelease(s);
    run.sources.clear();
}

// Tells the observers of the mode that want to hear of `activity`, in order.
void Notify(Run& run, CFOptionFlags activity) {
    if (run.loop->observerCount.load(std::memory_order_relaxed) == 0) return;
    std::vector<Observer*>& due = run.observers;
    due.clear();
    {
        std::lock_guard<std::mutex> guard(GraphLock());
        ForEachInMode(run.mode, &Loop::ModeItems::observers, [&](Observer* o) {
            if (o->valid.load() && (o->activities & activity)) {
                CFRetain(o);
                due.push_back(o);
            }
        });
    }
    SortStable(&due, [](const Observer* a, const Observer* b) { return a->order < b->order; });
    for (Observer* o : due) {
        bool stillThere;
        {
            std::lock_guard<std::mutex> guard(GraphLock());
            stillThere = o->valid.load() && InMode(run.mode, o, &Loop::ModeItems::observers);
        }
        if (stillThere && o->callout) o->callout(o, activity, o->context.info);
        if (stillThere && !o->repeats) Invalidate(o);
        CFRelease(o);
    }
    due.clear();
}

bool StillInMode(Run& run, Source* source) {
    std::lock_guard<std::mutex> guard(GraphLock());
    return source->valid.load() && InMode(run.mode, source, &Loop::ModeItems::sources);
}

bool PerformSignalled(Run& run) {
    bool handled = false;
    SnapshotSources(run, Source::kSignalled);
    for (Source* s : run.sources) {
        if (s->signalled.load() && StillInMode(run, s) && s->signalled.exchange(false)) {
            if (s->context.perform) s->context.perform(s->context.info);
            handled = true;
        }
    }
    ReleaseSnapshot(run);
    return handled;
}

bool AnySignalled(Run& run) {
    std::lock_guard<std::mutex> guard(GraphLock());
    bool any = false;
    ForEachInMode(run.mode, &Loop::ModeItems::sources, [&](Source* s) {
        any = any || (s->kind == Source::kSignalled && s->valid.load() && s->signalled.load());
    });
    return any;
}

// Waits up to `timeoutNanos` (0: not at all, negative: for ever) for a
// wake-up or a readable descriptor source of the mode, and performs the
// sources that are readable.
bool PollDescriptors(Run& run, int64_t timeoutNanos) {
    SnapshotSources(run, Source::kDescriptor);
    const std::vector<Source*>& sources = run.sources;
    std::vector<pollfd>& fds = run.fds;
    fds.clear();
    fds.push_back({run.loop->eventFd, POLLIN, 0});
    for (Source* s : sources) fds.push_back({s->descriptor, POLLIN, 0});
    timespec ts{};
    if (timeoutNanos >= 0) {
        ts.tv_sec = timeoutNanos / 1000000000;
        ts.tv_nsec = timeoutNanos % 1000000000;
    }
    const int n = ppoll(fds.data(), fds.size(), timeoutNanos >= 0 ? &ts : nullptr, nullptr);
    bool handled = false;
    if (n > 0) {
        if (fds[0].revents & POLLIN) Drain(run.loop->eventFd);
        for (size_t i = 0; i < sources.size(); ++i) {
            Source* s = sources[i];
            const short revents = fds[i + 1].revents;
            if (revents & POLLNVAL) {
                // Closed while still in the loop: it could never fire again, and
                // polling it would spin.
                fprintf(stderr,
                        "CFRunLoop: descriptor %d was closed while its source was in a run loop; the source is "
                        "invalidated\n",
                        s->descriptor);
                CFRunLoopSourceInvalidate(s);
            } else if ((revents & (POLLIN | POLLERR | POLLHUP)) && StillInMode(run, s)) {
                s->callback(s->descriptor, s->callbackInfo);
                handled = true;
            }
        }
    }
    ReleaseSnapshot(run);
    return handled;
}

bool ModeIsEmpty(Run& run) {
    std::lock_guard<std::mutex> guard(GraphLock());
    bool empty = true;
    ForEachInMode(run.mode, &Loop::ModeItems::sources, [&](Source*) { empty = false; });
    ForEachInMode(run.mode, &Loop::ModeItems::timers, [&](Timer*) { empty = false; });
    return empty;
}

int64_t NextTimerNanos(Run& run) {
    std::lock_guard<std::mutex> guard(GraphLock());
    int64_t next = INT64_MAX;
    ForEachInMode(run.mode, &Loop::ModeItems::timers, [&](Timer* t) {
        if (t->valid.load() && !t->firing) next = std::min(next, t->fireNanos);
    });
    return next;
}

int64_t SecondsToNanos(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds >= 9.2e9) return INT64_MAX / 2;  // for ever, with room to add to the clock
    return int64_t(seconds * 1e9);
}

// ---- Per-thread loops ----------------------------------------------------------

bool IsMainThread() { return gettid() == getpid(); }

Loop* MainLoop() {
    // Created on first use from any thread; never freed.
    static Loop* main = new Loop();
    return main;
}

// A thread's own loop is emptied and released when the thread ends.
struct ThreadLoop {
    Loop* loop = nullptr;
    ~ThreadLoop() {
        if (loop) {
            loop->removeEverything();
            CFRelease(loop);
        }
    }
};
thread_local ThreadLoop tThreadLoop;

}  // namespace

__CFRunLoop::__CFRunLoop() : Object(cf::kRunLoopTypeID) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epollFd < 0 || eventFd < 0 || timerFd < 0) {
        fprintf(stderr, "CFRunLoop: cannot create the descriptors of a run loop\n");
        return;
    }
    for (int fd : {eventFd, timerFd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
}

__CFRunLoop::~__CFRunLoop() {
    removeEverything();
    for (int fd : {epollFd, eventFd, timerFd})
        if (fd >= 0) close(fd);
}

void __CFRunLoop::removeEverything() {
    std::vector<std::pair<Source*, std::string>> sources;
    std::vector<std::pair<Timer*, std::string>> timers;
    std::vector<std::pair<Observer*, std::string>> observers;
    {
        std::lock_guard<std::mutex> guard(GraphLock());
        for (auto& [key, items] : modes) {
            DetachAll(this, key, &sources);
            DetachAll(this, key, &timers);
            DetachAll(this, key, &observers);
        }
        modes.clear();
    }
    ReleaseDetached(this, sources);
    ReleaseDetached(this, timers);
    ReleaseDetached(this, observers);
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    if (IsMainThread()) return MainLoop();
    if (!tThreadLoop.loop) tThreadLoop.loop = new Loop();
    return tThreadLoop.loop;
}

CFRunLoopRef CFRunLoopGetMain(void) { return MainLoop(); }

CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    const std::string key = ModeKey(mode);
    if (key.empty()) return kCFRunLoopRunFinished;
    Loop* loop = CFRunLoopGetCurrent();
    // Held for the run: a callback may release the last other reference.
    CFRetain(loop);
    const int64_t start = cf::MonotonicNanos();
    const int64_t deadline = start + SecondsToNanos(seconds);
    CFRunLoopRunResult result = kCFRunLoopRunTimedOut;
    // Whether a stop, or a source handled, ends the run here.
    auto ends = [&](bool handled) {
        if (loop->stopPending.exchange(false))
            result = kCFRunLoopRunStopped;
        else if (handled && returnAfterSourceHandled)
            result = kCFRunLoopRunHandledSource;
        else
            return false;
        return true;
    };
    Run run(loop, key);
    Notify(run, kCFRunLoopEntry);
    for (;;) {
        if (ends(false)) break;
        FireTimers(run);
        bool handled = PerformSignalled(run);
        if (ends(handled)) break;
        // Checked after the timers, which may have spent the last of themselves.
        if (ModeIsEmpty(run)) {
            result = kCFRunLoopRunFinished;
            break;
        }
        const int64_t now = cf::MonotonicNanos();
        int64_t wait = std::max<int64_t>(0, std::min(deadline, NextTimerNanos(run)) - now);
        if (handled || AnySignalled(run)) wait = 0;
        // Before every poll, which is where the loop may sleep: what the
        // callbacks so far left to be done in one go is done now.
        Notify(run, kCFRunLoopBeforeWaiting);
        handled = PollDescriptors(run, wait) || handled;
        if (ends(handled)) break;
        if (cf::MonotonicNanos() >= deadline) {
            // A last look at the timers that fell due with the deadline.
            FireTimers(run);
            result = kCFRunLoopRunTimedOut;
            break;
        }
    }
    Notify(run, kCFRunLoopExit);
    CFRelease(loop);
    return result;
}

void CFRunLoopRun(void) {
    for (;;) {
        const CFRunLoopRunResult r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
        if (r == kCFRunLoopRunStopped || r == kCFRunLoopRunFinished) return;
    }
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (Loop* loop = AsLoop(rl)) {
        // Once the flag is set the loop's thread may return from its run,
        // end, and free the loop: hold it until the wake-up is written.
        CFRetain(loop);
        loop->stopPending.store(true);
        Wake(loop);
        CFRelease(loop);
    }
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (Loop* loop = AsLoop(rl)) Wake(loop);
}

// ---- Sources ---------------------------------------------------------------------

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context) {
    if (!context) return nullptr;
    auto* source = new Source(Source::kSignalled, order);
    source->hold(context);
    return source;
}

CFRunLoopSourceRef CFRunLoopSourceCreateWithDescriptor(CFAllocatorRef, int descriptor,
                                                       CFRunLoopDescriptorCallBack callback, void* info) {
    if (descriptor < 0 || !callback) return nullptr;
    auto* source = new Source(Source::kDescriptor, 0);
    source->descriptor = descriptor;
    source->callback = callback;
    source->callbackInfo = info;
    return source;
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef rls) {
    Source* source = As(rls);
    if (!source || source->kind != Source::kSignalled) return;
    source->signalled.store(true);
    // The loops are woken by their caller with CFRunLoopWakeUp, as on the
    // platform; waking them here as well costs nothing and loses no signal.
    std::lock_guard<std::mutex> guard(GraphLock());
    for (Loop* loop : source->loops) Wake(loop);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef rls) { Invalidate(As(rls)); }

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef rls) { return IsValid(rls); }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef rls, CFStringRef mode) { Add(rl, rls, mode); }

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef rls, CFStringRef mode) { Remove(rl, rls, mode); }

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef rls, CFStringRef mode) {
    return ContainsItem(rl, rls, mode);
}

// ---- Timers ------------------------------------------------------------------------

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags,
                                       CFIndex order, CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context) {
    static std::atomic<uint64_t> sequence{0};
    auto* timer = new Timer();
    timer->order = order;
    timer->sequence = sequence.fetch_add(1);
    timer->callout = callout;
    timer->hold(context);
    timer->fireNanos = fireDate > 0 ? SecondsToNanos(fireDate) : 0;
    timer->intervalNanos = SecondsToNanos(interval);
    return timer;
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef rlt) { Invalidate(As(rlt)); }

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef rlt) { return IsValid(rlt); }

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef rlt, CFStringRef mode) { Add(rl, rlt, mode); }

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef rlt, CFStringRef mode) { Remove(rl, rlt, mode); }

// ---- Observers -------------------------------------------------------------------

CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef, CFOptionFlags activities, Boolean repeats, CFIndex order,
                                             CFRunLoopObserverCallBack callout, CFRunLoopObserverContext* context) {
    auto* observer = new Observer();
    observer->activities = activities;
    observer->repeats = repeats != 0;
    observer->order = order;
    observer->callout = callout;
    observer->hold(context);
    return observer;
}

void CFRunLoopObserverInvalidate(CFRunLoopObserverRef rlo) { Invalidate(As(rlo)); }

Boolean CFRunLoopObserverIsValid(CFRunLoopObserverRef rlo) { return IsValid(rlo); }

void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef rlo, CFStringRef mode) { Add(rl, rlo, mode); }

void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef rlo, CFStringRef mode) { Remove(rl, rlo, mode); }

// ---- Driving a loop from outside ---------------------------------------------------

int CFRunLoopGetWakeDescriptor(CFRunLoopRef rl) {
    Loop* loop = AsLoop(rl);
    return loop ? loop->epollFd : -1;
}

void CFRunLoopPerformPending(CFRunLoopRef rl, CFStringRef mode) {
    Loop* loop = AsLoop(rl);
    const std::string key = ModeKey(mode);
    if (!loop || key.empty()) return;
    CFRetain(loop);
    Drain(loop->eventFd);
    {
        Run run(loop, key);
        FireTimers(run);  // re-arms the timerfd, which clears it
        PerformSignalled(run);
        PollDescriptors(run, 0);
        Notify(run, kCFRunLoopBeforeWaiting);
    }
    CFRelease(loop);
}
