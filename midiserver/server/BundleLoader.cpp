// Finds the MIDI driver bundles in a folder, checks that they can be
// trusted with code, and makes their drivers.
#include "BundleLoader.h"
#include "PlistRead.h"
#include "TrustedOpen.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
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

// The bundle's Info.plist, a dictionary; null with *why otherwise.
plist::Owned ReadInfo(const TrustedFolder& contents, std::string* why) {
    Descriptor file = OpenTrustedFile(contents, "Info.plist", why);
    if (!file.valid()) {
        if (why->rfind("not trusted: ", 0) != 0) *why = "Contents/Info.plist cannot be read";
        return nullptr;
    }
    // One byte past the bound, so that the parser says it is too long.
    std::string text;
    char piece[1 << 16];
    for (ssize_t n; text.size() <= kMaxInfoSize && (n = read(file.get(), piece, sizeof piece)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("Contents/Info.plist cannot be read: ") + std::strerror(errno);
            return nullptr;
        }
        text.append(piece, size_t(n));
    }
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

// The code must be a regular file in the bundle's own Contents/MacOS, not a
// link out of it. Opened, or null with *why.
std::shared_ptr<CodeFile> OpenCode(const TrustedFolder& contents, const std::string& executable, std::string* why) {
    const std::string name = "Contents/MacOS/" + executable;
    const TrustedFolder macOS = OpenInside(contents, "MacOS");
    if (!macOS.fd.valid()) {
        *why = "cannot load its code: " + name + " cannot be found";
        return nullptr;
    }
    if (!macOS.untrusted.empty()) {
        *why = "not trusted: " + macOS.untrusted;
        return nullptr;
    }
    Descriptor file = OpenTrustedFile(macOS, executable, why);
    if (file.valid()) return std::make_shared<CodeFile>(std::move(file));
    if (*why == "cannot be found" || why->rfind("cannot be read", 0) == 0)
        *why = "cannot load its code: " + name + " " + *why;
    else if (*why == "is a link")
        *why = "its code " + name + " is a link, and code that leads outside the bundle is not loaded";
    else if (*why == "is not a regular file")
        *why = "its code " + name + " is not a regular file";
    return nullptr;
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

namespace {

// One bundle, `name` in the drivers folder; its drivers are appended.
bool LoadBundleAt(const TrustedFolder& folder, const std::string& name, std::vector<LoadedDriver>* drivers,
                  std::vector<std::string>* problems) {
    auto problem = [&](const std::string& what) {
        problems->push_back(name + ": " + what + "; skipped");
        return false;
    };
    // Nothing of a bundle that others could have changed is read, let alone
    // run: the folder it was found in (who can write there can swap a link)
    // and every folder on the way to where it lies are looked at.
    if (!folder.untrusted.empty()) return problem("not trusted: " + folder.untrusted);
    const TrustedFolder bundle = OpenTrustedFolder(folder, name);
    if (!bundle.fd.valid()) return problem("cannot be found");
    if (!bundle.untrusted.empty()) return problem("not trusted: " + bundle.untrusted);
    const TrustedFolder contents = OpenInside(bundle, "Contents");
    if (!contents.fd.valid()) return problem("Contents/Info.plist cannot be read");
    if (!contents.untrusted.empty()) return problem("not trusted: " + contents.untrusted);
    std::string why;
    const plist::Owned root = ReadInfo(contents, &why);
    if (!root) return problem(why);
    std::string executable, identifier;
    if (!StringItem(root.get(), "CFBundleExecutable", &executable) || !PlainFileName(executable))
        return problem("CFBundleExecutable is missing or not a plain file name");
    if (!StringItem(root.get(), "CFBundleIdentifier", &identifier) || identifier.empty())
        identifier = name.substr(0, name.size() - std::string(".bundle").size());
    const std::vector<std::string> factoryIDs = DriverFactoryIDs(root.get());
    if (factoryIDs.empty()) return problem("CFPlugInTypes names no factory for the MIDI driver type");
    plist_t factories = plist_dict_get_item(root.get(), "CFPlugInFactories");

    const std::shared_ptr<CodeFile> code = OpenCode(contents, executable, &why);
    if (!code) return problem(why);
    void* library = dlopen(code->Name().c_str(), RTLD_NOW | RTLD_LOCAL);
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
        loaded.bundlePath = folder.path + "/" + name;
        loaded.identity = factoryIDs.size() > 1 ? identifier + "/" + factoryText : identifier;
        loaded.factoryName = function;
        loaded.factory = factory;
        loaded.library = dlopen(code->Name().c_str(), RTLD_NOW | RTLD_LOCAL);  // one handle per driver
        loaded.code = code;
        loaded.driver = driver;
        loaded.followedServices = StringArray(root.get(), "OlmarFollowsServices");
        drivers->push_back(loaded);
        any = true;
    }
    if (!strayInstances) dlclose(library);
    return any;
}

}  // namespace

bool LoadDriverBundle(const std::string& bundlePath, std::vector<LoadedDriver>* drivers,
                      std::vector<std::string>* problems) {
    const size_t slash = bundlePath.find_last_of('/');
    const std::string name = slash == std::string::npos ? bundlePath : bundlePath.substr(slash + 1);
    const TrustedFolder folder = OpenTrustedFolder(slash == std::string::npos ? "."
                                                   : slash == 0               ? "/"
                                                                              : bundlePath.substr(0, slash));
    if (!folder.fd.valid()) {
        problems->push_back(name + ": cannot be found; skipped");
        return false;
    }
    return LoadBundleAt(folder, name, drivers, problems);
}

std::vector<LoadedDriver> LoadDriverBundles(const std::string& dir, std::vector<std::string>* problems) {
    std::vector<LoadedDriver> drivers;
    const TrustedFolder folder = OpenTrustedFolder(dir);
    // Its names are read through the descriptor that was checked.
    DIR* listing = nullptr;
    if (folder.fd.valid()) {
        const int fd = openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        listing = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!listing && fd >= 0) close(fd);
    }
    if (!listing) {
        problems->push_back("the drivers folder " + dir + " cannot be read");
        return drivers;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".bundle") == 0) names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(folder.fd.get(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
            LoadBundleAt(folder, name, &drivers, problems);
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
    loaded->code.reset();
}

std::string CodeFile::Name() const { return "/proc/self/fd/" + std::to_string(mFd.get()); }

CodeFile::~CodeFile() {
    // Still loaded (a driver that never went away): the name must keep
    // leading to it, so the descriptor stays open.
    if (void* still = dlopen(Name().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        mFd.Release();
    }
}

}  // namespace olmar::midi
