// The control panel: the artwork, the sample-rate and clock-source boxes,
// and the "No Device" overlay that follows the units' arrival and removal.
#pragma once

#include "LookAndFeel.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <juce_gui_basics/juce_gui_basics.h>

class NoDevice;

class CMainComponent : public juce::Component,
                       public juce::ActionListener,
                       public juce::ActionBroadcaster,
                       public ComboBoxListener {
public:
    CMainComponent();
    ~CMainComponent() override;

    void paint(juce::Graphics& g) override;
    void actionListenerCallback(const juce::String& message) override;
    void comboBoxChanged(juce::ComboBox* box) override;

    void SelectInternalClock();
    void SelectRbus1Clock();
    void SelectRbus2Clock();
    void SetSampleRate(double kiloHertz);

    void RegisterForIOKitEvents();
    void DeviceAdded();
    void DeviceRemoved();

private:
    // Shows or hides the overlay; while it shows, the boxes take no
    // keyboard focus, and the one that had it gets it back afterwards.
    void ShowNoDevice(bool shown);

    juce::Image* mBackgroundImage;
    NoDevice* mNoDevice;
    juce::ComboBox* mClockSourceBox;
    juce::ComboBox* mSampleRateBox;
    juce::Component::SafePointer<juce::Component> mFocusBeforeOverlay;
    IONotificationPortRef mNotifyPort;
    CFRunLoopSourceRef mRunLoopSource;
    CFRunLoopRef mRunLoop;
    io_iterator_t mDeviceAddedIterator;
    io_iterator_t mDeviceRemovedIterator;
};
