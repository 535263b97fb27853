// Services the main thread's CoreFoundation run loop from JUCE's message
// loop, so that run-loop sources (IOKit notifications) fire on the message
// thread between user-interface events.
#pragma once

namespace olmar {

// Call once on the message thread after JUCE has started its message loop
// machinery (in initialise). The loop's timers are not serviced.
void PumpMainRunLoopFromMessageLoop();

}  // namespace olmar
