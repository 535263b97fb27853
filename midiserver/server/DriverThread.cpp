#include "DriverThread.h"

#include "Wakeups.h"

#include "MIDIServer.h"

namespace olmar::midi {

DriverThread::DriverThread(LoadedDriver loaded) : mLoaded(std::move(loaded)) {}

DriverThread::~DriverThread() {
    // Joins the thread first, as it uses the loop and source until it ends.
    Shutdown();
    if (mSource) CFRelease(mSource);
    if (mLoop) CFRelease(mLoop);
}

void DriverThread::Launch() {
    RegisterDriver(mLoaded.driver, mLoaded.identity);
    mLaunched = true;
    mThread = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mTasksLock);
    mTasksDone.wait(lock, [this] { return mLoopReady; });
}

namespace {

// Before the loop waits, and when it leaves: every receiving connection
// that the callbacks since the last wait gave data is woken once.
void FlushWakeupsObserver(CFRunLoopObserverRef, CFRunLoopActivity, void*) { FlushWakeups(); }

}  // namespace

void DriverThread::Run() {
    // Held until the object goes: other threads may still wake the loop
    // while this thread ends.
    mLoop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(CFRunLoopGetCurrent())));
    CFRunLoopSourceContext context{};
    context.info = this;
    context.perform = PerformPending;
    mSource = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    CFRunLoopAddSource(mLoop, mSource, kCFRunLoopDefaultMode);
    BatchWakeupsOnThisThread();
    CFRunLoopObserverRef flush = CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopBeforeWaiting | kCFRunLoopExit,
                                                         true, 0, FlushWakeupsObserver, nullptr);
    CFRunLoopAddObserver(mLoop, flush, kCFRunLoopCommonModes);

    // Before Start: a service that appears while Start looks for it
    // restarts the driver rather than going unseen.
    if (!mLoaded.followedServices.empty())
        mWatch = std::make_unique<ServiceWatch>(mLoaded.followedServices, [this] { RestartHere(); });
    StartDriver();
    FlushWakeups();
    {
        std::lock_guard<std::mutex> lock(mTasksLock);
        mLoopReady = true;
    }
    mTasksDone.notify_all();

    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mTasksLock);
            if (mQuit) break;
        }
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3600.0, false);
    }

    // Invalidated but kept until the object goes, like the loop: a late
    // signal finds a source that no longer fires.
    CFRunLoopRemoveSource(mLoop, mSource, kCFRunLoopDefaultMode);
    CFRunLoopSourceInvalidate(mSource);
    CFRunLoopObserverInvalidate(flush);
    CFRelease(flush);
    FlushWakeups();
    // Whatever was handed over after Stop is answered without the driver.
    std::lock_guard<std::mutex> lock(mTasksLock);
    for (Task* task : mTasks) task->done = true;
    mTasks.clear();
    mTasksDone.notify_all();
}

void DriverThread::StartDriver() {
    MIDIDeviceListRef remembered = CreateDeviceList(mLoaded.identity);
    (*mLoaded.driver)->Start(mLoaded.driver, remembered);
    DisposeDeviceList(remembered);
}

void DriverThread::RestartHere() {
    HoldSetupGeneration(true);
    {
        std::unique_lock<std::shared_mutex> lock(mSendLock);
        (*mLoaded.driver)->Stop(mLoaded.driver);
        mRestarting = true;
    }
    // Nothing serves them now; Start sets online again what it takes over.
    MIDIDeviceListRef devices = CreateDeviceList(mLoaded.identity);
    for (ItemCount i = 0; i < MIDIDeviceListGetNumberOfDevices(devices); ++i)
        MIDIObjectSetIntegerProperty(MIDIDeviceListGetDevice(devices, i), kMIDIPropertyOffline, 1);
    DisposeDeviceList(devices);
    StartDriver();
    // Its sources are enabled again before a send reaches it: a driver may
    // drop what is sent while the source it loops back to is not heard.
    for (MIDIEndpointRef source : mEnabled) (*mLoaded.driver)->EnableSource(mLoaded.driver, source, true);
    {
        std::unique_lock<std::shared_mutex> lock(mSendLock);
        mRestarting = false;
    }
    HoldSetupGeneration(false);
}

void DriverThread::Restart() {
    Perform([this] {
        if (!mStopped) RestartHere();
    });
}

void DriverThread::PerformPending(void* info) {
    auto* self = static_cast<DriverThread*>(info);
    for (;;) {
        Task* task;
        {
            std::lock_guard<std::mutex> lock(self->mTasksLock);
            if (self->mTasks.empty()) return;
            task = self->mTasks.front();
            self->mTasks.pop_front();
        }
        // Run without mTasksLock, so other threads can queue more meanwhile and the work can take
        // the lock itself, as Shutdown's does.
        task->work();
        {
            std::lock_guard<std::mutex> lock(self->mTasksLock);
            // The task lives on the waiter's stack and may vanish once this lock is released, so
            // nothing touches it afterwards.
            task->done = true;
        }
        self->mTasksDone.notify_all();
    }
}

bool DriverThread::Perform(std::function<void()> work) {
    // Queueing from the driver's own thread would wait forever for itself, so the work runs at
    // once.
    if (std::this_thread::get_id() == mThread.get_id()) {
        work();
        return true;
    }
    Task task{std::move(work)};
    {
        std::lock_guard<std::mutex> lock(mTasksLock);
        if (!mLoopReady || mQuit) return false;
        mTasks.push_back(&task);
    }
    CFRunLoopSourceSignal(mSource);
    CFRunLoopWakeUp(mLoop);
    std::unique_lock<std::mutex> lock(mTasksLock);
    mTasksDone.wait(lock, [&] { return task.done; });
    return true;
}

OSStatus DriverThread::EnableSource(MIDIEndpointRef source, bool enabled) {
    OSStatus status = kMIDINoConnection;
    Perform([&] {
        if (enabled)
            mEnabled.insert(source);
        else
            mEnabled.erase(source);
        if (!mStopped) status = (*mLoaded.driver)->EnableSource(mLoaded.driver, source, enabled);
    });
    return status;
}

OSStatus DriverThread::Send(const MIDIPacketList* list, void* refCon1, void* refCon2) {
    std::shared_lock<std::shared_mutex> lock(mSendLock);
    if (mStopped) return kMIDINoConnection;
    // Nothing went: it waits in the destination's queue until the driver
    // has started again, like a list the ring cannot take yet.
    if (mRestarting) return MIDIPacketsCutStatus(0);
    return (*mLoaded.driver)->Send(mLoaded.driver, list, refCon1, refCon2);
}

void DriverThread::Shutdown() {
    if (!mLaunched) return;
    mLaunched = false;
    Perform([this] {
        mWatch.reset();
        {
            std::unique_lock<std::shared_mutex> lock(mSendLock);
            (*mLoaded.driver)->Stop(mLoaded.driver);
            mStopped = true;
        }
        UnregisterDriver(mLoaded.driver);
        ReleaseDriver(&mLoaded);
        {
            std::lock_guard<std::mutex> lock(mTasksLock);
            mQuit = true;
        }
        CFRunLoopStop(mLoop);
    });
    mThread.join();
}

}  // namespace olmar::midi
