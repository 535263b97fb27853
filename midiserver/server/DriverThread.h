// One thread per loaded driver, running that thread's run loop. Start, Stop
// and EnableSource run there, so they never overlap the driver's own run-loop
// work; other threads hand them over through a run-loop source and wait.
//
// The driver's lifetime is the server's: a driver that follows IOKit
// services (its bundle's OlmarFollowsServices) is stopped and started again
// whenever one of them comes or goes, as the platform's MIDIRestart does,
// so that it reaches its kernel service whenever that appears and publishes
// the units as they are.
#pragma once

#include "BundleLoader.h"
#include "ServiceWatch.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

    // Stop, then Start with the devices the setup remembers for the driver,
    // on the driver thread; returns once Start has returned. Its devices
    // are offline in between (and stay so unless Start takes them over),
    // and the sources that were enabled are enabled again after it.
    void Restart();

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
    void StartDriver();
    void RestartHere();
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
    // Changed on the driver thread only, under mSendLock.
    bool mStopped = false;  // for good
    bool mRestarting = false;  // between Stop and Start of a restart

    // The driver thread's.
    std::unique_ptr<ServiceWatch> mWatch;
    std::set<MIDIEndpointRef> mEnabled;  // sources the server has enabled
};

}  // namespace olmar::midi
