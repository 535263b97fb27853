/*
 * Watches the main run loop's wake descriptor from JUCE's event loop and performs pending run-loop
 * work when it signals.
 */
#include "RunLoopPump.h"

#include <CoreFoundation/CoreFoundation.h>
#include <juce_events/juce_events.h>

namespace olmar {

void PumpMainRunLoopFromMessageLoop() {
    static bool pumping = false;
    if (pumping) return;
    CFRunLoopRef loop = CFRunLoopGetMain();
    int descriptor = CFRunLoopGetWakeDescriptor(loop);
    if (descriptor < 0) return;
    // Set only after a valid descriptor, so a failed call can be repeated.
    pumping = true;
    juce::LinuxEventLoop::registerFdCallback(descriptor,
                                             [loop](int) { CFRunLoopPerformPending(loop, kCFRunLoopDefaultMode); });
}

}  // namespace olmar
