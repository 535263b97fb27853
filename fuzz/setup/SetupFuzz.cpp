// The saved setup as midiserver reads it at start: any bytes at all, in
// either form of property list. A file either loads whole or leaves the
// setup empty, and what loads is saved and loaded again unchanged.
#include "../FuzzCheck.h"

#include "MIDIServer.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace olmar::midi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzFolder() + "/setup.plist", again = FuzzFolder() + "/again.plist";
    FuzzWriteFile(path, data, size);
    std::string error;
    const SetupLoad result = LoadSetup(path, &error);
    FUZZ_CHECK(result != SetupLoad::Missing);
    if (result == SetupLoad::Corrupt) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(SetupEndpoints(true).empty() && SetupEndpoints(false).empty());
        FUZZ_CHECK(FormatSetupTree() == "(no devices)\n");
        return 0;
    }
    const std::string loaded = FormatSetupJSON();
    FUZZ_CHECK(SaveSetup(again, &error));
    FUZZ_CHECK(LoadSetup(again, &error) == SetupLoad::Loaded);
    FUZZ_CHECK(FormatSetupJSON() == loaded);
    ClearSetup();
    return 0;
}
