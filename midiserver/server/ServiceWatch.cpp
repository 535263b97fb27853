// The watch behind a driver's restarts: IOKit matching notifications on
// the driver thread's run loop, and a one-shot timer that gathers a burst.
#include "ServiceWatch.h"

namespace olmar::midi {

ServiceWatch::ServiceWatch(const std::vector<std::string>& classes, std::function<void()> changed)
    : mChanged(std::move(changed)) {
    mLoop = CFRunLoopGetCurrent();
    mPort = IONotificationPortCreate(kIOMasterPortDefault);
    if (!mPort) return;
    CFRunLoopAddSource(mLoop, IONotificationPortGetRunLoopSource(mPort), kCFRunLoopDefaultMode);
    for (const std::string& name : classes) {
        for (const char* type : {kIOPublishNotification, kIOTerminatedNotification}) {
            io_iterator_t iterator = 0;
            if (IOServiceAddMatchingNotification(mPort, type, IOServiceMatching(name.c_str()), OnServices, this,
                                                 &iterator) != kIOReturnSuccess)
                continue;
            // Draining arms it; what is there now is already served.
            while (io_service_t service = IOIteratorNext(iterator)) IOObjectRelease(service);
            mNotifications.push_back(iterator);
        }
    }
}

ServiceWatch::~ServiceWatch() {
    if (mTimer) {
        CFRunLoopTimerInvalidate(mTimer);
        CFRelease(mTimer);
    }
    for (io_iterator_t iterator : mNotifications) IOObjectRelease(iterator);
    if (mPort) IONotificationPortDestroy(mPort);
}

void ServiceWatch::OnServices(void* refcon, io_iterator_t iterator) {
    auto* self = static_cast<ServiceWatch*>(refcon);
    bool any = false;
    while (io_service_t service = IOIteratorNext(iterator)) {
        IOObjectRelease(service);
        any = true;
    }
    if (!any || self->mTimer) return;
    CFRunLoopTimerContext context{};
    context.info = self;
    self->mTimer =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kSettle, 0, 0, 0, OnSettled, &context);
    CFRunLoopAddTimer(self->mLoop, self->mTimer, kCFRunLoopDefaultMode);
}

void ServiceWatch::OnSettled(CFRunLoopTimerRef timer, void* info) {
    auto* self = static_cast<ServiceWatch*>(info);
    // Events from here on make another call.
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    self->mTimer = nullptr;
    self->mChanged();
}

}  // namespace olmar::midi
