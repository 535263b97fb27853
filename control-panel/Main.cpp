// Program entry of Olmar Control: --help and --version answer without a
// display; without one the window cannot open, which is said and exits 1.
#include "InstanceHandOver.h"
#include "JUCEHelloWorldApplication.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: Olmar Control [--help | --version]\n"
    "The control panel of the Olmar units served by olmar-sim in the runtime folder\n"
    "($OLMAR_RUNTIME_DIR): their sample rate and clock source. It needs a display\n"
    "($DISPLAY); a second launch brings the running one's window to the front.\n"
    "Exit status: 0 when the window is closed, 1 without a display.\n";

// Whether the X display can be had; says why not on standard error.
bool DisplayReachable() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        std::fprintf(stderr, "Olmar Control: no display: DISPLAY is not set\n");
        return false;
    }
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "Olmar Control: cannot open the display \"%s\"\n", name);
        return false;
    }
    XCloseDisplay(display);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Olmar Control %s\n", OLMAR_VERSION);
            return 0;
        }
    }
    if (!DisplayReachable()) return 1;

    // JUCE's own single-instance check on Linux ends a second launch without
    // telling the first; hand the command line over here instead.
    if (olmar::HandOverToRunningInstance(argc, argv)) return 0;

    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new JUCEHelloWorldApplication();
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
