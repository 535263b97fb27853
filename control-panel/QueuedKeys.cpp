// Keys that waited while the message thread was busy (the wait before a
// unit is shown) were typed over the overlay: they are dropped before the
// overlay goes, rather than reaching the box that gets the focus back.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "NoDevice.h"

#include <juce_gui_basics/juce_gui_basics.h>

void DiscardQueuedKeys() {
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr) return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    // After the round trip every key the server delivered so far is queued.
    XSync(display, False);
    XEvent event;
    while (XCheckMaskEvent(display, KeyPressMask, &event)) {}
}
