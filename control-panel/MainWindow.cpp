#include "MainWindow.h"

#include "CFPGACtl.h"
#include "CMainComponent.h"

MainWindow::MainWindow()
    : juce::DialogWindow("Olmar Control Panel", juce::Colour::fromRGB(199, 199, 199), false, true),
      mMainComponent(nullptr) {
    // The panel reads the device while it is built, so the device control
    // must exist first.
    MyFPGACtl = new CFPGACtl();
    mMainComponent = new CMainComponent();

    setTitleBarButtonsRequired(juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true);
    setTitleBarTextCentred(true);
    setVisible(true);
    // The window owns the panel from here on and deletes it; it is not resized
    // to fit the panel, the panel is sized to the content area instead.
    setContentOwned(mMainComponent, false);
}

MainWindow::~MainWindow() { juce::JUCEApplication::quit(); }

void MainWindow::closeButtonPressed() { juce::JUCEApplication::quit(); }

void MainWindow::actionListenerCallback(const juce::String&) {}
