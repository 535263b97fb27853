// The overlay that covers the panel while no unit is attached: a light
// wash with "No Device" in a dark pill, taking every click over the panel
// and the keyboard focus from the boxes beneath it, so that keys go to the
// window rather than to a box.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class NoDevice : public juce::Component {
public:
    NoDevice();
    ~NoDevice() override;

    void paint(juce::Graphics& g) override;
};
