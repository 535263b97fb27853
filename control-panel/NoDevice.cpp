/*
 * Paints a translucent wash over the component's whole area and a centred pill with its label.
 */
#include "NoDevice.h"

NoDevice::NoDevice() { setWantsKeyboardFocus(true); }

NoDevice::~NoDevice() {}

void NoDevice::paint(juce::Graphics& g) {
    const float w = float(getWidth());
    const float h = float(getHeight());
    const float cx = 0.5f * w;
    const float cy = 0.5f * h;

    g.setColour(juce::Colours::lightgrey.withAlpha(juce::uint8(153)));
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 1.0f);

    g.setColour(juce::Colours::black.withAlpha(juce::uint8(178)));
    g.fillRoundedRectangle(cx - 40.0f, cy - 10.0f, 80.0f, 20.0f, 7.0f);

    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(20.0f, juce::Font::plain));
    // The 70-wide text box leaves 5 on each side of the 80-wide pill; the text may be squeezed to
    // 0.7 of its width.
    g.drawFittedText("No Device", int(cx) - 35, int(cy) - 10, 70, 20, juce::Justification::centred, 1, 0.7f);
}
