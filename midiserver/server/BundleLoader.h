// Driver bundles: NAME.bundle/Contents/Info.plist names the shared object
// (CFBundleExecutable, under Contents/MacOS/), the factories (CFPlugInFactories:
// factory UUID -> function name) and the types they make (CFPlugInTypes:
// type UUID -> factory UUIDs). A driver is a factory for kMIDIDriverTypeID
// whose object offers the version-2 driver interface.
#pragma once

#include <CoreMIDI/MIDIDriver.h>

#include <string>
#include <vector>

namespace olmar::midi {

struct LoadedDriver {
    std::string bundlePath;
    std::string identity;  // the bundle identifier, with the factory UUID when it has several
    std::string factoryName;
    CFUUIDRef factory = nullptr;  // held until the driver is released
    void* library = nullptr;  // dlopen handle
    MIDIDriverRef driver = nullptr;  // the version-2 interface; one reference held
    // OlmarFollowsServices: the IOKit classes whose services the driver
    // serves; it is restarted whenever one is published or terminated.
    std::vector<std::string> followedServices;
};

// Loads every NAME.bundle in dir, in name order. Each bundle that cannot
// serve is skipped, with one line in *problems saying why.
std::vector<LoadedDriver> LoadDriverBundles(const std::string& dir, std::vector<std::string>* problems);
// Why a path cannot be trusted with code, or empty: it or a folder on the
// way to it (up to /) belongs to someone other than root or this process's
// user, or is writable by its group or others (a sticky folder above
// trustedFrom, as /tmp, excepted).
std::string UntrustedPath(const std::string& path, const std::string& trustedFrom);
// One bundle; its drivers are appended to *drivers. A bundle that is not
// trusted (UntrustedPath of it, its Info.plist or its code) is skipped.
bool LoadDriverBundle(const std::string& bundlePath, std::vector<LoadedDriver>* drivers,
                      std::vector<std::string>* problems);
// Gives back the reference held, then unloads the code once the factory
// has no instances left (a driver that still lives keeps its code loaded).
void ReleaseDriver(LoadedDriver* loaded);

}  // namespace olmar::midi
