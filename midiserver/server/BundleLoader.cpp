// Finds the MIDI driver bundles in a folder, checks that they can be
// trusted with code, and makes their drivers.
#include "BundleLoader.h"
#include "PlistRead.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace olmar::midi {

namespace {

constexpr size_t kMaxInfoSize = 16 << 20;
constexpr size_t kMaxInfoDepth = 32;

bool StringItem(plist_t dict, const char* key, std::string* out) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    return plist::StringOf(node, out);
}

// An array of strings; what is not a string in it is left out.
std::vector<std::string> StringArray(plist_t dict, const char* key) {
    std::vector<std::string> out;
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return out;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
        if (std::string item; plist::StringOf(plist_array_get_item(node, i), &item) && !item.empty())
            out.push_back(item);
    return out;
}

std::string StringValue(plist_t node) {
    std::string out;
    return plist::StringOf(node, &out) ? out : std::string();
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A UUID in its text form; null when malformed. The caller releases it.
CFUUIDRef UUIDFromText(const std::string& text) {
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    if (!string) return nullptr;
    CFUUIDRef uuid = CFUUIDCreateFromString(kCFAllocatorDefault, string);
    CFRelease(string);
    return uuid;
}

bool SameUUID(const std::string& text, CFUUIDRef uuid) {
    CFUUIDRef parsed = UUIDFromText(text);
    if (!parsed) return false;
    const bool same = CFEqual(parsed, uuid);
    CFRelease(parsed);
    return same;
}

// The property list may name only a file in Contents/MacOS and a plain C
// symbol: it is outside input, so it must not lead anywhere else.
bool PlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool PlainSymbol(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string UntrustedPath(const std::string& path, const std::string& trustedFrom) {
    // The rule sshd and sudo apply to what they trust: no one but root and
    // this user may own it or any folder on the way to it, and no one else
    // may write to them, or they could put their code in its place.
    const uid_t me = geteuid();
    for (std::string at = path;;) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) return at + " cannot be examined: " + std::strerror(errno);
        if (st.st_uid != 0 && st.st_uid != me)
            return at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        // A sticky folder of root's or ours above the bundle (/tmp) lets
        // nobody move or remove what is not theirs.
        const bool above = at.size() < trustedFrom.size();
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(above && sticky))
            return at + " is writable by " + ((st.st_mode & S_IWOTH) ? "others" : "its group");
        if (at == "/") return {};
        const size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

namespace {

// Why the bundle cannot be trusted, or empty. Nothing of a bundle that
// others could have changed is read, let alone run: both the folder it was
// found in (who can write there can swap a link) and where it really lies
// are looked at. *bundleReal: where it lies.
std::string UntrustedBundle(const std::string& bundlePath, std::string* bundleReal) {
    const size_t slash = bundlePath.find_last_of('/');
    const std::string folderReal = RealPath(slash == std::string::npos ? "." : bundlePath.substr(0, slash + 1));
    *bundleReal = RealPath(bundlePath);
    if (folderReal.empty() || bundleReal->empty()) return "cannot be found";
    const std::string info = *bundleReal + "/Contents/Info.plist";
    for (const auto& [path, from] : {std::pair(folderReal, folderReal), std::pair(*bundleReal, *bundleReal),
                                     std::pair(access(info.c_str(), F_OK) == 0 ? info : *bundleReal, *bundleReal)})
        if (const std::string why = UntrustedPath(path, from); !why.empty()) return "not trusted: " + why;
    return {};
}

// The bundle's Info.plist, a dictionary; null with *why otherwise.
plist::Owned ReadInfo(const std::string& bundlePath, std::string* why) {
    std::ifstream file(bundlePath + "/Contents/Info.plist", std::ios::binary);
    if (!file) {
        *why = "Contents/Info.plist cannot be read";
        return nullptr;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    plist::Owned root = plist::Parse(text, kMaxInfoSize, kMaxInfoDepth, why);
    if (!root) {
        *why = "Contents/Info.plist cannot be used: " + *why;
        return nullptr;
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        *why = "Contents/Info.plist is not a property list dictionary";
        return nullptr;
    }
    return root;
}

// The factories registered for the MIDI driver type, in list order.
std::vector<std::string> DriverFactoryIDs(plist_t root) {
    std::vector<std::string> factoryIDs;
    plist_t types = plist_dict_get_item(root, "CFPlugInTypes");
    if (!types || plist_get_node_type(types) != PLIST_DICT) return factoryIDs;
    plist::ForEachItem(types, [&](const std::string& key, plist_t value) {
        if (!SameUUID(key, kMIDIDriverTypeID) || plist_get_node_type(value) != PLIST_ARRAY) return;
        for (uint32_t i = 0; i < plist_array_get_size(value); ++i)
            factoryIDs.push_back(StringValue(plist_array_get_item(value, i)));
    });
    return factoryIDs;
}

// The code is loaded from where the name leads, which must be a regular
// file in the bundle's own Contents/MacOS, not a link out of it. Its path,
// or empty with *why.
std::string CodePath(const std::string& bundlePath, const std::string& bundleReal, const std::string& executable,
                     std::string* why) {
    const std::string libraryPath = RealPath(bundlePath + "/Contents/MacOS/" + executable);
    struct stat code {};
    if (libraryPath.empty() || stat(libraryPath.c_str(), &code) != 0)
        *why = "cannot load its code: Contents/MacOS/" + executable + " cannot be found";
    else if (const std::string inside = bundleReal + "/Contents/MacOS/";
             libraryPath.compare(0, inside.size(), inside) != 0)
        *why = "its code Contents/MacOS/" + executable + " leads outside the bundle";
    else if (!S_ISREG(code.st_mode))
        *why = "its code Contents/MacOS/" + executable + " is not a regular file";
    else if (const std::string untrusted = UntrustedPath(libraryPath, bundleReal); !untrusted.empty())
        *why = "not trusted: " + untrusted;
    else
        return libraryPath;
    return {};
}

// The version-2 interface of what the factory makes; null with *why.
// *stray: a failed driver did not go away, and keeps the code loaded.
MIDIDriverRef MakeDriver(void* library, CFUUIDRef factory, const std::string& function, bool* stray, std::string* why) {
    auto create = reinterpret_cast<MIDIDriverFactoryFunction>(dlsym(library, function.c_str()));
    if (!create) {
        *why = "its code has no function " + function;
        return nullptr;
    }
    void* made = create(kCFAllocatorDefault, kMIDIDriverTypeID);
    if (!made) {
        *why = "factory " + function + " returned no driver";
        return nullptr;
    }
    auto unknown = static_cast<MIDIDriverInterface**>(made);
    void* interface = nullptr;
    const HRESULT result = (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kMIDIDriverInterface2ID), &interface);
    // The factory's own reference is given back either way; the interface
    // holds one of its own.
    (*unknown)->Release(unknown);
    if (result != S_OK || !interface) {
        *why = "factory " + function + " made a driver without the version-2 interface";
        if (CFPlugInGetInstanceCountForFactory(factory) > 0) *stray = true;
        return nullptr;
    }
    return static_cast<MIDIDriverRef>(interface);
}

}  // namespace

bool LoadDriverBundle(const std::string& bundlePath, std::vector<LoadedDriver>* drivers,
                      std::vector<std::string>* problems) {
    const std::string label = BaseName(bundlePath);
    auto problem = [&](const std::string& what) {
        problems->push_back(label + ": " + what + "; skipped");
        return false;
    };
    std::string bundleReal, why;
    if (why = UntrustedBundle(bundlePath, &bundleReal); !why.empty()) return problem(why);
    const plist::Owned root = ReadInfo(bundlePath, &why);
    if (!root) return problem(why);
    std::string executable, identifier;
    if (!StringItem(root.get(), "CFBundleExecutable", &executable) || !PlainFileName(executable))
        return problem("CFBundleExecutable is missing or not a plain file name");
    if (!StringItem(root.get(), "CFBundleIdentifier", &identifier) || identifier.empty())
        identifier = label.substr(0, label.size() - std::string(".bundle").size());
    const std::vector<std::string> factoryIDs = DriverFactoryIDs(root.get());
    if (factoryIDs.empty()) return problem("CFPlugInTypes names no factory for the MIDI driver type");
    plist_t factories = plist_dict_get_item(root.get(), "CFPlugInFactories");

    const std::string libraryPath = CodePath(bundlePath, bundleReal, executable, &why);
    if (libraryPath.empty()) return problem(why);
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        return problem(std::string("cannot load its code: ") + (reason ? reason : "unknown error"));
    }

    bool any = false;
    bool strayInstances = false;  // a failed driver that did not go away keeps the code loaded
    for (const std::string& factoryText : factoryIDs) {
        std::string function;
        if (!factories || plist_get_node_type(factories) != PLIST_DICT ||
            !StringItem(factories, factoryText.c_str(), &function) || !PlainSymbol(function)) {
            problem("factory " + factoryText + " has no function name in CFPlugInFactories");
            continue;
        }
        CFUUIDRef factory = UUIDFromText(factoryText);
        if (!factory) {
            problem("factory " + factoryText + " is not a UUID");
            continue;
        }
        MIDIDriverRef driver = MakeDriver(library, factory, function, &strayInstances, &why);
        if (!driver) {
            problem(why);
            CFRelease(factory);
            continue;
        }
        LoadedDriver loaded;
        loaded.bundlePath = bundlePath;
        loaded.identity = factoryIDs.size() > 1 ? identifier + "/" + factoryText : identifier;
        loaded.factoryName = function;
        loaded.factory = factory;
        loaded.library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);  // one handle per driver
        loaded.driver = driver;
        loaded.followedServices = StringArray(root.get(), "OlmarFollowsServices");
        drivers->push_back(loaded);
        any = true;
    }
    if (!strayInstances) dlclose(library);
    return any;
}

std::vector<LoadedDriver> LoadDriverBundles(const std::string& dir, std::vector<std::string>* problems) {
    std::vector<LoadedDriver> drivers;
    DIR* folder = opendir(dir.c_str());
    if (!folder) {
        problems->push_back("the drivers folder " + dir + " cannot be read");
        return drivers;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".bundle") == 0) names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        const std::string path = dir + "/" + name;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) LoadDriverBundle(path, &drivers, problems);
    }
    return drivers;
}

void ReleaseDriver(LoadedDriver* loaded) {
    if (loaded->driver) (*loaded->driver)->Release(loaded->driver);
    loaded->driver = nullptr;
    if (loaded->factory) {
        const bool idle = CFPlugInGetInstanceCountForFactory(loaded->factory) == 0;
        CFRelease(loaded->factory);
        loaded->factory = nullptr;
        // Several drivers of one bundle share the handle; dlopen counts them.
        if (idle && loaded->library) dlclose(loaded->library);
    }
    loaded->library = nullptr;
}

}  // namespace olmar::midi
