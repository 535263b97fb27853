// One thread per loaded driver, running that thread's run loop. Start, Stop
// and EnableSource run there, so they never overlap the driver's own run-loop
// work; other threads hand them over through a run-loop source and wait.
#pragma once

#include "BundleLoader.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace olmar::midi {

class DriverThread {
public:
    explicit DriverThread(LoadedDriver loaded);
    ~DriverThread();  // stops the driver if Shutdown was not called
    DriverThread(const DriverThread&) = delete;
    DriverThread& operator=(const DriverThread&) = delete;

    // Starts the thread and calls the driver's Start there with the devices
    // the setup remembers for it; returns once Start has returned.
    void Launch();
    // Calls Stop on the driver thread, releases the driver, ends the thread.
    void Shutdown();

    OSStatus EnableSource(MIDIEndpointRef source, bool enabled);
    // From any thread; the caller keeps calls for one destination apart.
    OSStatus Send(const MIDIPacketList* list, void* refCon1, void* refCon2);

    MIDIDriverRef driver() const { return mLoaded.driver; }
    const LoadedDriver& loaded() const { return mLoaded; }

private:
    struct Task {
        std::function<void()> work;
        bool done = false;
    };

    // Runs work on the driver thread and waits for it; false once the thread is gone.
    bool Perform(std::function<void()> work);
    void Run();
    static void PerformPending(void* info);

    LoadedDriver mLoaded;
    std::thread mThread;
    CFRunLoopRef mLoop = nullptr;
    CFRunLoopSourceRef mSource = nullptr;

    std::mutex mTasksLock;
    std::condition_variable mTasksDone;
    std::deque<Task*> mTasks;
    bool mLoopReady = false;
    bool mQuit = false;  // set on the driver thread when Stop has run
    bool mLaunched = false;

    std::shared_mutex mSendLock;  // Send holds it shared; Stop waits for every Send to finish
    bool mStopped = false;
};

}  // namespace olmar::midi
