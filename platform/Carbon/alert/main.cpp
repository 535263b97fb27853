// olmar-alert: shows one standard alert as a JUCE dialog and prints the item
// number of the button chosen (0 when closed without one) on standard output.
//
//   olmar-alert TYPE TEXT EXPLANATION DEFAULT-ITEM CANCEL-ITEM BUTTON1 BUTTON2 BUTTON3
//
// An empty button text means no such button. Exit status 0 when the dialog
// was shown, 2 for bad arguments, 3 when no display could be opened (the
// caller then asks on the terminal).
#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>
#include <juce_gui_basics/juce_gui_basics.h>

namespace {

constexpr int kExitShown = 0;
constexpr int kExitUsage = 2;
constexpr int kExitNoDisplay = 3;

juce::MessageBoxIconType IconFor(int alertType) {
    switch (alertType) {
    case 0:  // stop
    case 2:  // caution
        return juce::MessageBoxIconType::WarningIcon;
    case 1: return juce::MessageBoxIconType::InfoIcon;
    default: return juce::MessageBoxIconType::NoIcon;
    }
}

// JUCE carries on without a display and fails later; find out first. On a
// display without a window manager some window-manager atoms do not exist
// yet, and JUCE then sets properties named by atom 0, which X rejects with a
// fatal BadAtom; creating the atoms first avoids that. The connection stays
// open until the end: an X server that resets when its last client leaves
// would forget the atoms again.
Display* gKeptOpen = nullptr;

bool DisplayOpens() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    gKeptOpen = display;
    static const char* const names[] = {
        "WM_PROTOCOLS",  "WM_TAKE_FOCUS",        "WM_DELETE_WINDOW",    "WM_CHANGE_STATE",
        "WM_STATE",      "_NET_WM_PING",         "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
        "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_MOTIF_WM_HINTS",
    };
    for (const char* name : names) XInternAtom(display, name, False);
    XSync(display, False);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        fprintf(stderr, "usage: olmar-alert TYPE TEXT EXPLANATION DEFAULT CANCEL BUTTON1 BUTTON2 BUTTON3\n");
        return kExitUsage;
    }
    if (!DisplayOpens()) return kExitNoDisplay;

    const int type = atoi(argv[1]);
    const int defaultItem = atoi(argv[4]);
    const int cancelItem = atoi(argv[5]);
    int chosen = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        juce::AlertWindow window(juce::String::fromUTF8(argv[2]), juce::String::fromUTF8(argv[3]), IconFor(type));
        for (int item = 1; item <= 3; ++item) {
            const char* text = argv[5 + item];
            if (!*text) continue;
            juce::KeyPress returnKey, escapeKey;
            if (item == defaultItem) returnKey = juce::KeyPress(juce::KeyPress::returnKey);
            if (item == cancelItem) escapeKey = juce::KeyPress(juce::KeyPress::escapeKey);
            window.addButton(juce::String::fromUTF8(text), item, returnKey, escapeKey);
        }
        // A focused button would take Return for itself; let the window
        // send Return to the default button and Escape to the cancel button.
        for (juce::Component* child : window.getChildren())
            if (dynamic_cast<juce::Button*>(child)) child->setWantsKeyboardFocus(false);
        chosen = window.runModalLoop();
    }
    printf("%d\n", chosen);
    return kExitShown;
}
