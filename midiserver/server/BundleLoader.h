// Driver bundles: NAME.bundle/Contents/Info.plist names the shared object
// (CFBundleExecutable, under Contents/MacOS/), the factories (CFPlugInFactories:
// factory UUID -> function name) and the types they make (CFPlugInTypes:
// type UUID -> factory UUIDs). A driver is a factory for kMIDIDriverTypeID
// whose object offers the version-2 driver interface.
#pragma once

#include "TrustedOpen.h"

#include <CoreMIDI/MIDIDriver.h>

#include <memory>
#include <string>
#include <vector>

namespace olmar::midi {

// A bundle's code as it was opened and checked; the loader is given it by
// its descriptor's name, so that what was checked is what runs. The
// loader knows a library by that name: the descriptor stays open while the
// code is loaded, so that no other file is ever opened under the number.
class CodeFile {
public:
    explicit CodeFile(Descriptor fd) : mFd(std::move(fd)) {}
    ~CodeFile();
    std::string Name() const;

private:
    Descriptor mFd;
};

struct LoadedDriver {
    std::string bundlePath;
    std::string identity;  // the bundle identifier, with the factory UUID when it has several
    std::string factoryName;
    CFUUIDRef factory = nullptr;  // held until the driver is released
    void* library = nullptr;  // dlopen handle
    std::shared_ptr<CodeFile> code;  // shared by the drivers of one bundle
    MIDIDriverRef driver = nullptr;  // the version-2 interface; one reference held
    // OlmarFollowsServices: the IOKit classes whose services the driver
    // serves; it is restarted whenever one is published or terminated.
    std::vector<std::string> followedServices;
};

// Loads every NAME.bundle in dir, in name order. Each bundle that cannot
// serve is skipped, with one line in *problems saying why (one that others
// could change: the folder, or the bundle, is not trusted).
std::vector<LoadedDriver> LoadDriverBundles(const std::string& dir, std::vector<std::string>* problems);
// One bundle; its drivers are appended to *drivers. A bundle that is not
// trusted (TrustedOpen.h: the folders on the way to it, it, its Info.plist
// or its code) is skipped.
bool LoadDriverBundle(const std::string& bundlePath, std::vector<LoadedDriver>* drivers,
                      std::vector<std::string>* problems);
// Gives back the reference held, then unloads the code once the factory
// has no instances left (a driver that still lives keeps its code loaded).
void ReleaseDriver(LoadedDriver* loaded);

}  // namespace olmar::midi
