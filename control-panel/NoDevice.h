// The overlay that covers the panel while no unit is attached: a light
// wash with "No Device" in a dark pill, taking every click over the panel
// and the keyboard focus from the boxes beneath it, so that keys go to the
// window rather than to a box (and KeysUnderNoDevice takes those that still
// would).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class NoDevice : public juce::Component {
public:
    NoDevice();
    ~NoDevice() override;

    void paint(juce::Graphics& g) override;
};

// Listens to the keys of a box beneath the overlay and takes every one while
// the overlay shows: whichever way the keyboard focus went, a key meant for
// the box reaches nothing then.
class KeysUnderNoDevice : public juce::KeyListener {
public:
    explicit KeysUnderNoDevice(const NoDevice* overlay) : mOverlay(overlay) {}
    bool keyPressed(const juce::KeyPress&, juce::Component*) override { return Covered(); }
    bool keyStateChanged(bool, juce::Component*) override { return Covered(); }

private:
    bool Covered() const { return mOverlay != nullptr && mOverlay->isVisible(); }

    const NoDevice* mOverlay;
};

// Drops the key presses that wait to be handled, on the message thread.
void DiscardQueuedKeys();
