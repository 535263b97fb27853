// A driver bundle's Contents/Info.plist as midiserver reads it, any bytes in
// either form of property list. The bundle has no code, so every input ends
// in exactly one problem line and no driver; what matters is the reading.
#include "../FuzzCheck.h"
#include "BundleLoader.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace olmar::midi;

namespace {

const std::string& Bundle() {
    static const std::string bundle = [] {
        const std::string path = FuzzFolder() + "/Fuzz.bundle";
        FUZZ_CHECK(mkdir(path.c_str(), 0700) == 0 && mkdir((path + "/Contents").c_str(), 0700) == 0);
        return path;
    }();
    return bundle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string plist = Bundle() + "/Contents/Info.plist";
    FuzzWriteFile(plist, data, size);
    std::vector<LoadedDriver> drivers;
    std::vector<std::string> problems;
    FUZZ_CHECK(!LoadDriverBundle(Bundle(), &drivers, &problems));
    FUZZ_CHECK(drivers.empty());
    FUZZ_CHECK(problems.size() == 1);
    FUZZ_CHECK(problems[0].rfind("Fuzz.bundle: ", 0) == 0);
    return 0;
}
