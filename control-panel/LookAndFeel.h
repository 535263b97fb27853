// Names the toolkit's classes as the panel's code knows them: the glossy
// look is JUCE's V2 look-and-feel, and the combo-box listener is nested.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

using ShinyLookAndFeel = juce::LookAndFeel_V2;
using ComboBoxListener = juce::ComboBox::Listener;
