// The application's one window: a dialog window with a toolkit-drawn title
// bar, showing the control panel as its content.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class CMainComponent;

class MainWindow : public juce::DialogWindow, private juce::ActionListener {
public:
    MainWindow();
    ~MainWindow() override;

    void closeButtonPressed() override;

private:
    void actionListenerCallback(const juce::String& message) override;

    CMainComponent* mMainComponent;
};
