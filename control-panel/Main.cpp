// Program entry of Olmar Control.
#include "InstanceHandOver.h"
#include "JUCEHelloWorldApplication.h"

int main(int argc, char* argv[]) {
    // JUCE's own single-instance check on Linux ends a second launch without
    // telling the first; hand the command line over here instead.
    if (olmar::HandOverToRunningInstance(argc, argv)) return 0;

    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new JUCEHelloWorldApplication();
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
