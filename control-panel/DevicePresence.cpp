// Watching units arrive and leave: IOKit matching notifications on the
// message thread's run loop show and hide the "No Device" overlay.
#include "CMainComponent.h"
#include "NoDevice.h"

#include <Carbon/Carbon.h>

namespace {

const char* const kDeviceAddedMessage = "DeviceAdded";
const char* const kDeviceRemovedMessage = "DeviceRemoved";

// The unit needs a moment after it appears or goes before the change is
// shown; the wait is a busy loop on the message thread, as it always was.
void WaitMoreThanThreeSeconds() {
    AbsoluteTime start = UpTime();
    for (;;) {
        Nanoseconds elapsed = AbsoluteToNanoseconds(SubAbsoluteFromAbsolute(UpTime(), start));
        float seconds = float(double(elapsed) * 1e-9);
        if (seconds > 3.0f) break;
    }
}

void TakeServices(void* refCon, io_iterator_t iterator, void (CMainComponent::*method)()) {
    while (io_service_t service = IOIteratorNext(iterator)) {
        // A null context is the initial drain that arms the notification.
        if (refCon != nullptr) {
            WaitMoreThanThreeSeconds();
            (static_cast<CMainComponent*>(refCon)->*method)();
        }
        IOObjectRelease(service);
    }
}

}  // namespace

void myDeviceAddedCallback(void* refCon, io_iterator_t iterator) {
    TakeServices(refCon, iterator, &CMainComponent::DeviceAdded);
}

void myDeviceRemovedCallback(void* refCon, io_iterator_t iterator) {
    TakeServices(refCon, iterator, &CMainComponent::DeviceRemoved);
}

void CMainComponent::RegisterForIOKitEvents() {
    // Here the master port is the registry's default port, whose name is 0
    // (kIOMasterPortDefault): only the call's result tells a failure.
    mach_port_t masterPort = kIOMasterPortDefault;
    if (IOMasterPort(MACH_PORT_NULL, &masterPort) != kIOReturnSuccess) {
        Debugger();
        return;
    }

    mNotifyPort = IONotificationPortCreate(masterPort);
    mRunLoopSource = IONotificationPortGetRunLoopSource(mNotifyPort);
    mRunLoop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(mRunLoop, mRunLoopSource, kCFRunLoopDefaultMode);

    CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireDevice");
    if (matching == nullptr) {
        Debugger();
        return;
    }
    CFDictionaryAddValue(matching, CFSTR("FireWire Vendor Name"), CFSTR("Kestrane"));
    CFDictionaryAddValue(matching, CFSTR("FireWire Product Name"), CFSTR("Olmar"));
    // Each registration consumes one reference.
    CFRetain(matching);

    if (IOServiceAddMatchingNotification(mNotifyPort, kIOPublishNotification, matching, myDeviceAddedCallback, this,
                                         &mDeviceAddedIterator) != kIOReturnSuccess)
        Debugger();
    // Units already present are taken without action; draining arms the notification.
    myDeviceAddedCallback(nullptr, mDeviceAddedIterator);

    if (IOServiceAddMatchingNotification(mNotifyPort, kIOTerminatedNotification, matching, myDeviceRemovedCallback,
                                         this, &mDeviceRemovedIterator) != kIOReturnSuccess)
        Debugger();
    myDeviceRemovedCallback(nullptr, mDeviceRemovedIterator);
}

void CMainComponent::DeviceAdded() {
    sendActionMessage(kDeviceAddedMessage);
    actionListenerCallback(kDeviceAddedMessage);
}

void CMainComponent::DeviceRemoved() {
    sendActionMessage(kDeviceRemovedMessage);
    actionListenerCallback(kDeviceRemovedMessage);
}

void CMainComponent::actionListenerCallback(const juce::String& message) {
    if (message == kDeviceAddedMessage) {
        ShowUnitSettings();
        // Typed during the wait, over the overlay: they reach nothing.
        DiscardQueuedKeys();
        ShowNoDevice(false);
    } else if (message == kDeviceRemovedMessage) {
        ShowNoDevice(true);
    }
}

void CMainComponent::ShowNoDevice(bool shown) {
    juce::ComboBox* boxes[] = {mSampleRateBox, mClockSourceBox};
    if (shown) {
        for (juce::ComboBox* box : boxes) {
            if (!box) continue;
            box->hidePopup();
            if (box->hasKeyboardFocus(true)) mFocusBeforeOverlay = box;
            box->setWantsKeyboardFocus(false);
        }
        mNoDevice->setVisible(true);
        // The overlay takes the focus from whichever box had it; if it
        // cannot (the window is not showing yet), nothing keeps it.
        if (mFocusBeforeOverlay != nullptr || hasKeyboardFocus(true)) {
            if (mNoDevice->isShowing())
                mNoDevice->grabKeyboardFocus();
            else if (mFocusBeforeOverlay != nullptr)
                mFocusBeforeOverlay->giveAwayKeyboardFocus();
        }
        return;
    }
    for (juce::ComboBox* box : boxes)
        if (box) box->setWantsKeyboardFocus(true);
    const bool overlayHadFocus = mNoDevice->hasKeyboardFocus(true);
    mNoDevice->setVisible(false);
    if (overlayHadFocus && mFocusBeforeOverlay != nullptr && mFocusBeforeOverlay->isShowing())
        mFocusBeforeOverlay->grabKeyboardFocus();
    mFocusBeforeOverlay = nullptr;
}
