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

namespace {

const std::string& Folder() {
    static const std::string dir = [] {
        char name[] = "/tmp/olmar-setup-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(name) != nullptr);
        return std::string(name);
    }();
    return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += size_t(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Folder() + "/setup.plist", again = Folder() + "/again.plist";
    Write(path, data, size);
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
