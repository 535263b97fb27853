// The control panel: the artwork, the sample-rate and clock-source boxes,
// and the "No Device" overlay that follows the units' arrival and removal.
#pragma once

#include "LookAndFeel.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class KeysUnderNoDevice;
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
    // The boxes' items for the unit's settings as the device-control object
    // read them; an item index of -1 and an id of 0 when none matches.
    int UnitRateIndex() const;
    int UnitClockItem() const;
    // A unit arrived: the device is read again and the boxes show what it
    // has, without a change message (nothing is sent back).
    void ShowUnitSettings();
    // Shows or hides the overlay; while it shows, the boxes take no
    // keyboard focus, and the one that had it gets it back afterwards.
    void ShowNoDevice(bool shown);

    juce::Image* mBackgroundImage;
    NoDevice* mNoDevice;
    juce::ComboBox* mClockSourceBox;
    juce::ComboBox* mSampleRateBox;
    juce::Component::SafePointer<juce::Component> mFocusBeforeOverlay;
    std::unique_ptr<KeysUnderNoDevice> mKeysUnderOverlay;
    IONotificationPortRef mNotifyPort;
    CFRunLoopSourceRef mRunLoopSource;
    CFRunLoopRef mRunLoop;
    io_iterator_t mDeviceAddedIterator;
    io_iterator_t mDeviceRemovedIterator;
};
