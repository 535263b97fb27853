// Loading driver bundles in this process: what the property list must say,
// what is refused and why, and that every reference taken is given back.
#include "BundleLoader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace olmar::midi;
using olmar::test::TempDir;
using olmar::test::WriteFile;

const std::string kLoopbackCode = std::string(DRIVERS_GOOD) + "/Loopback.bundle/Contents/MacOS/Loopback";
const char kLoopbackFactory[] = "5D1A4C0E-7B3F-4E55-9A61-0C2B8E4F7D13";
const char kDriverType[] = "ECDE9574-0FE4-11D4-BB1A-0050E4CEA526";

CFIndex LoopbackInstances() {
    return CFPlugInGetInstanceCountForFactory(CFUUIDGetConstantUUIDWithBytes(
        nullptr, 0x5D, 0x1A, 0x4C, 0x0E, 0x7B, 0x3F, 0x4E, 0x55, 0x9A, 0x61, 0x0C, 0x2B, 0x8E, 0x4F, 0x7D, 0x13));
}

std::string Plist(const std::string& executable, const std::string& function, const std::string& type,
                  const std::string& factories = "") {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    if (!executable.empty()) text += "<key>CFBundleExecutable</key><string>" + executable + "</string>";
    text += "<key>CFBundleIdentifier</key><string>org.olmar.test.Case</string>";
    text += "<key>CFPlugInFactories</key><dict>" +
            (factories.empty() ? "<key>" + std::string(kLoopbackFactory) + "</key><string>" + function + "</string>"
                               : factories) +
            "</dict>";
    text += "<key>CFPlugInTypes</key><dict><key>" + type + "</key><array><string>" + kLoopbackFactory +
            "</string></array></dict></dict></plist>";
    return text;
}

// What stands at Contents/MacOS/Loopback.
enum class Code { None, Copy, LinkOut, Directory };

// A bundle in folder whose code is the loopback driver's.
std::string MakeBundle(const std::string& folder, const std::string& name, const std::string* plist,
                       Code code = Code::Copy) {
    const std::string bundle = folder + "/" + name + ".bundle";
    mkdir(bundle.c_str(), 0755);
    mkdir((bundle + "/Contents").c_str(), 0755);
    mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
    const std::string at = bundle + "/Contents/MacOS/Loopback";
    if (code == Code::Copy) {
        EXPECT_TRUE(std::filesystem::copy_file(kLoopbackCode, at));
    }
    if (code == Code::LinkOut) {
        EXPECT_EQ(symlink(kLoopbackCode.c_str(), at.c_str()), 0);
    }
    if (code == Code::Directory) mkdir(at.c_str(), 0755);
    if (plist) WriteFile(bundle + "/Contents/Info.plist", *plist);
    // Whatever the umask: only a bundle no one else can write is loaded.
    for (const std::string& path : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS"})
        chmod(path.c_str(), 0755);
    chmod((bundle + "/Contents/Info.plist").c_str(), 0644);
    if (code == Code::Copy) chmod(at.c_str(), 0755);
    return bundle;
}

// A binary list of one dictionary whose CFBundleExecutable is `name`.
std::string BinaryPlist(const std::string& name) {
    std::string out = "bplist00";
    std::vector<size_t> offsets;
    offsets.push_back(out.size());
    out += "\xD1\x01\x02";  // a dictionary: key object 1, value object 2
    const std::string key = "CFBundleExecutable";
    offsets.push_back(out.size());
    out += "\x5F\x10" + std::string(1, char(key.size())) + key;
    offsets.push_back(out.size());
    out += std::string(1, char(0x50 | name.size())) + name;
    const size_t table = out.size();
    for (size_t offset : offsets) out += char(offset);
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = char(offsets.size());  // objects
    trailer[23] = 0;  // the top object
    trailer[31] = char(table);
    return out + trailer;
}

TEST(BundleLoader, RefusesBundlesThatCannotServeAndSaysWhy) {
    struct Case {
        const char* what;
        std::string plist;  // "-" for none
        Code code;
        const char* reason;
    };
    const std::string good = Plist("Loopback", "LoopbackDriverFactory", kDriverType);
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    const Case cases[] = {
        {"no property list", "-", Code::Copy, "cannot be read"},
        {"not a property list", "{ nothing like one", Code::Copy, "not a property list"},
        {"NUL in a string", Plist(std::string("Loop\0back", 9), "LoopbackDriverFactory", kDriverType), Code::Copy,
         "holds a NUL byte"},
        {"binary list read, but naming no factory", BinaryPlist("Loopback"), Code::Copy, "names no factory"},
        {"nested beyond reason", "<plist><dict><key>X</key>" + deep, Code::Copy, "nest deeper than"},
        {"no executable named", Plist("", "LoopbackDriverFactory", kDriverType), Code::Copy, "CFBundleExecutable"},
        {"executable outside the bundle", Plist("../../Loopback", "LoopbackDriverFactory", kDriverType), Code::Copy,
         "plain file name"},
        {"code a link out of the bundle", good, Code::LinkOut, "leads outside the bundle"},
        {"code not a file", good, Code::Directory, "not a regular file"},
        {"no factory for the driver type",
         Plist("Loopback", "LoopbackDriverFactory", "11111111-2222-3333-4444-555555555555"), Code::Copy,
         "names no factory for the MIDI driver type"},
        {"factory without a function", Plist("Loopback", "", kDriverType, "<key>X</key><string>Y</string>"), Code::Copy,
         "no function name"},
        {"function missing from the code", Plist("Loopback", "NoSuchFactory", kDriverType), Code::Copy,
         "no function NoSuchFactory"},
        {"factory returning null", Plist("Loopback", "NullDriverFactory", kDriverType), Code::Copy,
         "factory NullDriverFactory returned no driver"},
        {"code missing", good, Code::None, "cannot load its code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string bundle = MakeBundle(dir.path(), "Case", c.plist == "-" ? nullptr : &c.plist, c.code);
        std::vector<LoadedDriver> drivers;
        std::vector<std::string> problems;
        EXPECT_FALSE(LoadDriverBundle(bundle, &drivers, &problems));
        EXPECT_TRUE(drivers.empty());
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].rfind("Case.bundle: ", 0), 0u) << problems[0];
        EXPECT_NE(problems[0].find(c.reason), std::string::npos) << problems[0];
        EXPECT_NE(problems[0].find("; skipped"), std::string::npos) << problems[0];
        EXPECT_EQ(LoopbackInstances(), 0);
    }
}

// Only root can give a file or a link to another user: without it, such a
// case is skipped, and says so.
bool CanGiveAway(bool otherOwner, const char* what) {
    if (!otherOwner || geteuid() == 0) return true;
    std::printf("skipped \"%s\": only root can give a file or a link to another user\n", what);
    return false;
}

// The bundles of FOLDER: a trusted one loads, said nothing against and
// let go of again; otherwise nothing loads, and the one problem said is
// returned.
std::string LoadTrustedOrNot(const std::string& folder, bool trusted) {
    std::vector<std::string> problems;
    std::vector<LoadedDriver> drivers = LoadDriverBundles(folder, &problems);
    if (trusted) {
        EXPECT_EQ(drivers.size(), 1u) << (problems.empty() ? "" : problems[0]);
        EXPECT_TRUE(problems.empty());
        for (LoadedDriver& d : drivers) ReleaseDriver(&d);
        return "";
    }
    EXPECT_TRUE(drivers.empty());
    EXPECT_EQ(problems.size(), 1u);
    return problems.empty() ? "" : problems[0];
}

// Code is loaded only from what no one but root and this user owns or can
// write: the bundle, what is in it, and every folder on the way to it (a
// sticky folder above the drivers folder, as /tmp, excepted).
TEST(BundleLoader, RefusesBundlesThatOthersOwnOrCanWrite) {
    struct Case {
        const char* what;
        const char* path;  // under the drivers folder; "" for the folder itself
        mode_t mode;  // 0: left alone
        bool otherOwner;
        const char* reason;  // null: loaded
    };
    const Case cases[] = {
        {"as built", "", 0, false, nullptr},
        {"drivers folder sticky but open to all", "", 01777, false, "is writable by others"},
        {"drivers folder open to its group", "", 0770, false, "is writable by its group"},
        {"bundle open to its group", "T.bundle", 0775, false, "T.bundle is writable by its group"},
        {"bundle open to all", "T.bundle", 0757, false, "T.bundle is writable by others"},
        {"Contents open to its group", "T.bundle/Contents", 0775, false, "Contents is writable by its group"},
        {"code folder open to its group", "T.bundle/Contents/MacOS", 0775, false, "MacOS is writable by its group"},
        {"code open to all", "T.bundle/Contents/MacOS/Loopback", 0757, false, "Loopback is writable by others"},
        {"property list open to its group", "T.bundle/Contents/Info.plist", 0664, false,
         "Info.plist is writable by its group"},
        {"bundle of another user", "T.bundle", 0, true, "T.bundle belongs to another user (uid 65534)"},
        {"code of another user", "T.bundle/Contents/MacOS/Loopback", 0, true, "belongs to another user"},
    };
    const std::string plist = Plist("Loopback", "LoopbackDriverFactory", kDriverType);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!CanGiveAway(c.otherOwner, c.what)) continue;
        TempDir dir;
        MakeBundle(dir.path(), "T", &plist);
        const std::string path = *c.path ? dir.file(c.path) : dir.path();
        if (c.mode) {
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        if (c.otherOwner) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        const std::string problem = LoadTrustedOrNot(dir.path(), !c.reason);
        if (!c.reason) continue;
        EXPECT_EQ(problem.rfind("T.bundle: not trusted: " + path.substr(0, path.size() - std::strlen(c.path)), 0), 0u)
            << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        EXPECT_EQ(LoopbackInstances(), 0);
    }
}

// A link on the way to a bundle is followed only when root or this user owns
// it, and where it leads is checked as any folder on the way.
TEST(BundleLoader, FollowsOnlyLinksOfOursAndChecksWhereTheyLead) {
    struct Case {
        const char* what;
        const char* load;  // the drivers folder given, under the test's folder
        const char* link;  // made to lead to "real" (or to real/T.bundle when in drivers)
        bool otherOwner;  // the link belongs to another user
        mode_t realMode;  // 0: left alone
        const char* reason;  // null: loaded; else the problem, after the test's folder
    };
    const Case cases[] = {
        {"bundle a link to one elsewhere", "drivers", "drivers/T.bundle", false, 0, nullptr},
        {"drivers folder a link of ours", "link", "link", false, 0, nullptr},
        {"bundle a link into a folder open to its group", "drivers", "drivers/T.bundle", false, 0775,
         "/real is writable by its group"},
        {"drivers folder a link of another user", "link", "link", true, 0,
         "/link is a link that belongs to another user (uid 65534)"},
        {"bundle a link of another user", "drivers", "drivers/T.bundle", true, 0,
         "/drivers/T.bundle is a link that belongs to another user (uid 65534)"},
    };
    const std::string plist = Plist("Loopback", "LoopbackDriverFactory", kDriverType);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!CanGiveAway(c.otherOwner, c.what)) continue;
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("drivers").c_str(), 0755), 0);
        MakeBundle(dir.file("real"), "T", &plist);
        const bool inDrivers = std::strncmp(c.link, "drivers/", 8) == 0;
        const std::string link = dir.file(c.link);
        ASSERT_EQ(symlink(dir.file(inDrivers ? "real/T.bundle" : "real").c_str(), link.c_str()), 0);
        if (c.otherOwner) {
            ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
        }
        if (c.realMode) {
            ASSERT_EQ(chmod(dir.file("real").c_str(), c.realMode), 0);
        }
        const std::string problem = LoadTrustedOrNot(dir.file(c.load), !c.reason);
        if (c.reason) {
            EXPECT_EQ(problem, "T.bundle: not trusted: " + dir.path() + c.reason + "; skipped");
        }
    }
}

// A link flipped between a bundle that can be trusted and one that cannot,
// while bundles load: what was checked is what is read, so the one that
// cannot is never read, only refused.
TEST(BundleLoader, ReadsWhatItCheckedWhileALinkFlips) {
    TempDir dir;
    for (const char* folder : {"good", "bad", "drivers"}) ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
    const std::string good = Plist("Loopback", "LoopbackDriverFactory", kDriverType);
    std::string bad = good;
    bad.replace(bad.find("org.olmar.test.Case"), 19, "org.olmar.test.Evil");
    MakeBundle(dir.file("good"), "T", &good);
    MakeBundle(dir.file("bad"), "T", &bad);
    ASSERT_EQ(chmod(dir.file("bad").c_str(), 0775), 0);

    const std::string link = dir.file("drivers/T.bundle"), next = dir.file("drivers/next");
    ASSERT_EQ(symlink(dir.file("good/T.bundle").c_str(), link.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (bool toBad = true; !stop; toBad = !toBad) {
            unlink(next.c_str());
            if (symlink(dir.file(toBad ? "bad/T.bundle" : "good/T.bundle").c_str(), next.c_str()) == 0)
                rename(next.c_str(), link.c_str());
        }
    });
    const std::string refusal = "T.bundle: not trusted: " + dir.file("bad") + " is writable by its group; skipped";
    int loaded = 0, refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 5000 && (loaded < 50 || refused < 50) && std::chrono::steady_clock::now() < deadline; ++i) {
        std::vector<std::string> problems;
        std::vector<LoadedDriver> drivers = LoadDriverBundles(dir.file("drivers"), &problems);
        for (LoadedDriver& driver : drivers) {
            EXPECT_EQ(driver.identity, "org.olmar.test.Case");
            ReleaseDriver(&driver);
        }
        for (const std::string& problem : problems) EXPECT_EQ(problem, refusal);
        loaded += int(drivers.size());
        refused += int(problems.size());
    }
    stop = true;
    flipper.join();
    // Both ways were seen: the flips reached the loader.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

TEST(BundleLoader, LoadsTheDriverHoldingOneReferenceAndReleasesIt) {
    TempDir dir;
    const std::string plist = Plist("Loopback", "LoopbackDriverFactory", kDriverType);
    MakeBundle(dir.path(), "B", &plist);
    MakeBundle(dir.path(), "A", nullptr, Code::None);  // broken, reported, and does not stop the others
    WriteFile(dir.file("notes.txt"), "not a bundle");

    std::vector<std::string> problems;
    std::vector<LoadedDriver> drivers = LoadDriverBundles(dir.path(), &problems);
    ASSERT_EQ(drivers.size(), 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("A.bundle: ", 0), 0u);
    EXPECT_EQ(drivers[0].identity, "org.olmar.test.Case");
    EXPECT_EQ(drivers[0].factoryName, "LoopbackDriverFactory");
    EXPECT_EQ(LoopbackInstances(), 1);

    // The factory's reference was given back; only the interface's is held.
    MIDIDriverRef driver = drivers[0].driver;
    EXPECT_EQ((*driver)->AddRef(driver), 2u);
    EXPECT_EQ((*driver)->Release(driver), 1u);
    void* unknown = nullptr;
    CFUUIDBytes none = {};
    EXPECT_EQ((*driver)->QueryInterface(driver, none, &unknown), E_NOINTERFACE);

    ReleaseDriver(&drivers[0]);
    EXPECT_EQ(drivers[0].driver, nullptr);
    EXPECT_EQ(LoopbackInstances(), 0);

    problems.clear();
    EXPECT_TRUE(LoadDriverBundles(dir.file("absent"), &problems).empty());
    EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
