// Follows the IOKit services of some classes on the calling thread's run
// loop: whenever one is published or terminated (a unit attached or
// detached, olmar-sim starting or going), it calls back, once per burst.
// The IOKit stand-in's notification port waits for olmar-sim itself while
// none runs, so nothing here polls.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <functional>
#include <string>
#include <vector>

namespace olmar::midi {

class ServiceWatch {
public:
    // Events within kSettle of the first make one call: olmar-sim publishes
    // a unit's service and hangs up all of them at once, but in packets of
    // their own.
    static constexpr CFTimeInterval kSettle = 0.05;

    // The services present now are taken as known: no call for them.
    ServiceWatch(const std::vector<std::string>& classes, std::function<void()> changed);
    // On the thread that made it.
    ~ServiceWatch();
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

private:
    static void OnServices(void* refcon, io_iterator_t iterator);
    static void OnSettled(CFRunLoopTimerRef timer, void* info);

    std::function<void()> mChanged;
    CFRunLoopRef mLoop = nullptr;
    IONotificationPortRef mPort = nullptr;
    std::vector<io_iterator_t> mNotifications;
    CFRunLoopTimerRef mTimer = nullptr;  // a call due; null while none is
};

}  // namespace olmar::midi
