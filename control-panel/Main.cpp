// Program entry of Olmar Control.
#include "InstanceHandOver.h"
#include "JUCEHelloWorldApplication.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: Olmar Control\n"
    "       Olmar Control --help | --version\n"
    "The control panel of the Olmar: the sample rate and clock source of the unit that olmar-sim\n"
    "serves in the runtime folder (OLMAR_RUNTIME_DIR). A second launch brings the first to the front.\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n";

// --help and --version answer on the terminal, before any window opens;
// -1 when the command line is for the application.
int AnswerOnTerminal(int argc, char* argv[]) {
    if (argc != 2) return -1;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("Olmar Control %s\n", OLMAR_VERSION);
        return 0;
    }
    return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (const int status = AnswerOnTerminal(argc, argv); status >= 0) return status;
    // JUCE's own single-instance check on Linux ends a second launch without
    // telling the first; hand the command line over here instead.
    if (olmar::HandOverToRunningInstance(argc, argv)) return 0;

    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new JUCEHelloWorldApplication();
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
