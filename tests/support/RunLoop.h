// Waiting on this thread's run loop for what arrives through it: IOKit
// notifications and completions, as the plug-in and the panel get them.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <chrono>
#include <functional>

namespace olmar::test {

// Runs the loop until DONE holds or the time is up; DONE's last value.
inline bool RunLoopUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
    }
    return true;
}

}  // namespace olmar::test
