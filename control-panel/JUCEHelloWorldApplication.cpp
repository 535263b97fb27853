#include "JUCEHelloWorldApplication.h"

#include "InstanceHandOver.h"
#include "LookAndFeel.h"
#include "MainWindow.h"
#include "RunLoopPump.h"

JUCEHelloWorldApplication::JUCEHelloWorldApplication() : mMainWindow(nullptr) {}

JUCEHelloWorldApplication::~JUCEHelloWorldApplication() {}

void JUCEHelloWorldApplication::initialise(const juce::String&) {
    // IOKit notifications arrive through the main run loop, which only runs
    // while JUCE's message loop services it.
    olmar::PumpMainRunLoopFromMessageLoop();

    mMainWindow = new MainWindow();
    mMainWindow->centreWithSize(396, 279);
    mMainWindow->toFront(true);
    mMainWindow->setOpaque(true);
    mMainWindow->setTitleBarHeight(23);

    static ShinyLookAndFeel shinyLook;
    juce::LookAndFeel::setDefaultLookAndFeel(&shinyLook);

    // A later launch hands its command line over instead of opening a window.
    olmar::AcceptInstanceHandOvers();
}

void JUCEHelloWorldApplication::shutdown() {
    olmar::StopAcceptingInstanceHandOvers();
    if (mMainWindow != nullptr) {
        delete mMainWindow;
        mMainWindow = nullptr;
    }
    // The look-and-feel outlives every component; unhook it so that nothing
    // refers to it during JUCE's own teardown.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

const juce::String JUCEHelloWorldApplication::getApplicationName() { return "Kestrane Olmar Control"; }

const juce::String JUCEHelloWorldApplication::getApplicationVersion() { return "1.0"; }

bool JUCEHelloWorldApplication::moreThanOneInstanceAllowed() { return false; }

void JUCEHelloWorldApplication::anotherInstanceStarted(const juce::String&) {
    if (mMainWindow != nullptr) mMainWindow->toFront(true);
}
