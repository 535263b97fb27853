// The application object: builds the one window, and brings it to the
// front when the program is launched again.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainWindow;

class JUCEHelloWorldApplication : public juce::JUCEApplication {
public:
    JUCEHelloWorldApplication();
    ~JUCEHelloWorldApplication() override;

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

private:
    MainWindow* mMainWindow;
};
