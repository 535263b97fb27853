// Olmar Uninstaller in an isolated root (see IsolatedRoot.h), installed
// there by the install step, with the answers to its alerts given on the
// terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IsolatedRoot.h"
#include "OlmarInstallDirs.h"

using namespace olmar::test;
namespace fs = std::filesystem;

namespace {

// The installed layout under /usr, in the order of removal.
const std::string kReceipts = std::string("usr/") + olmar::install::kReceiptsDir;
const std::string kDrivers = std::string("usr/") + olmar::install::kDriversDir;
const std::string kReceipt = kReceipts + "/Olmar.pkg";
const std::string kApp = "usr/bin/Olmar Control";
const std::string kDesktopEntry = std::string("usr/") + olmar::install::kAppsDir + "/Olmar Control.desktop";
const std::string kPlugin = kDrivers + "/Kestrane1394MidiPlugin.bundle";
const std::string kKext = "usr/bin/olmar-sim";
// The paths have no leading slash because they are taken relative to the isolated root; the
// expected output adds it. The order must match the list built by Removals in
// uninstaller/main.cpp, since the texts are compared whole.
const std::vector<std::string> kInstalled = {kReceipt, kApp, kDesktopEntry, kPlugin, kKext};

const std::string kConfirm = "This will remove the Olmar drivers!\nDo you wish to proceed?\nYes (default) / No: ";
const std::string kDone = "Kestrane1394 drivers have been removed.\n";
// The program's own text for this alert already ends in a newline while the one behind kDone does
// not, yet the terminal shows a single line end for both.
const std::string kNotFound = "No Olmar installation was found!\n";
const std::string kNotFoundLine = "Olmar Uninstaller: No Olmar installation was found\n";
const std::string kAuthFailed = "Olmar Uninstaller: Could not Authenticate\n";

std::string Processing(const std::string& line) { return "Olmar Uninstaller: Now Processing: " + line + "\n"; }

// One line is expected for each item whether or not it is there, because the program announces a
// path before it tries to remove it.
std::string Removals() {
    std::string text;
    for (const std::string& path : kInstalled) text += "Olmar Uninstaller:\tRemoving /" + path + "\n";
    return text;
}

// Drops whole lines that begin with the nine characters "/bin/rm: " and keeps the others with
// their newline, so "/bin/rm: x\nOlmar\n" becomes "Olmar\n". A last line without a newline is
// handled as well.
std::string WithoutToolLines(const std::string& text) {
    std::string kept;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(begin, 9, "/bin/rm: ") != 0) kept += text.substr(begin, end - begin);
        begin = end;
    }
    return kept;
}

using RunOptions = IsolatedRoot::Options;
using Result = IsolatedRoot::Result;

// Fresh, path, present and Run are public because the scenarios' prepare functions get the fixture
// by reference and are not members of it.
class Uninstaller : public ::testing::Test {
protected:
    // One install for the whole suite; every test gets a fresh copy of it.
    static void SetUpTestSuite() {
        std::string why;
        // Without root the tests skip themselves in SetUp, so nothing is installed for them.
        if (geteuid() == 0) {
            ASSERT_TRUE(IsolatedRoot::Install(&why)) << why;
        }
    }
    static void TearDownTestSuite() { IsolatedRoot::Uninstall(); }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and chroot";
        Fresh();
    }

public:
    // Gives mRoot a new copy; the old one is released only once the new one has been built.
    // Scenarios calls this again for each case, as a run may have emptied the copy before it.
    void Fresh() {
        mRoot = std::make_unique<IsolatedRoot>();
        ASSERT_TRUE(present("usr/bin/Olmar Uninstaller"));
        ASSERT_TRUE(present(kReceipt)) << "the install step lays out the receipt";
        // Deliverables not in this build stand in as empty folders, so that
        // every removal still has something to remove.
        for (const std::string& item : kInstalled)
            if (!present(item)) fs::create_directories(path(item));
    }
    std::string path(const std::string& inRoot) const { return mRoot->path(inRoot); }
    bool present(const std::string& inRoot) const { return mRoot->present(inRoot); }
    Result Run(const std::string& answers, const RunOptions& options = RunOptions()) {
        Result r = mRoot->Run({"/usr/bin/Olmar Uninstaller"}, answers, options);
        // The uninstaller itself returns 0 or 1, so a status of 100 or more is taken as a failure
        // on the way to it.
        EXPECT_LT(r.status, 100) << "the run did not get to the uninstaller: " << r.err;
        return r;
    }

protected:
    std::unique_ptr<IsolatedRoot> mRoot;
};

struct Case {
    const char* name;
    // Changes the fresh root before the run; an empty function leaves it as installed.
    std::function<void(Uninstaller&)> prepare;
    // One line for each alert: in "yes\n\n" the first line confirms and the bare Return dismisses
    // the closing OK alert.
    std::string answers;
    RunOptions options;
    int status;
    // Compared after the lines of /bin/rm have been filtered out.
    std::string err;
    std::string secondAlert;  // "": none
    std::vector<std::string> removed;  // checked to be gone
    std::vector<std::string> kept;  // checked to be there
};

TEST_F(Uninstaller, Scenarios) {
    const std::string subReceipt = kReceipts + "/Olmar 1.0/Olmar.pkg";
    std::string longDir = kReceipts;
    // Each component has 200 characters, which a file name may have, and with its slash adds 201.
    // Six of them make 1206, enough to overflow the program's 1024-byte line buffer.
    for (int i = 0; i < 6; ++i) longDir += "/" + std::string(200, 'd');
    const std::string longLine = "/" + longDir + "/Olmar.pkg";  // read in two pieces of 1023 and the rest

    auto move = [](const std::string& from, const std::string& to) {
        // The strings are captured by value, since the function runs long after the arguments are
        // gone. rename does not create folders, so the target's parent is made first.
        return [from, to](Uninstaller& u) {
            fs::create_directories(fs::path(u.path(to)).parent_path());
            fs::rename(u.path(from), u.path(to));
        };
    };
    auto remove = [](const std::string& item) { return [item](Uninstaller& u) { fs::remove_all(u.path(item)); }; };
    // kInstalled without the receipt, for the cases that move it or delete it beforehand.
    const std::vector<std::string> programs = {kApp, kDesktopEntry, kPlugin, kKext};
    RunOptions asNobody;
    asNobody.uid = 65534;
    RunOptions noPkexec = asNobody;
    noPkexec.hidePkexec = true;
    RunOptions readOnlyDrivers;
    // Only the plug-in lies below this folder, so exactly one of the five removals fails.
    readOnlyDrivers.readOnly = {kDrivers};

    // A refused authorization still ends with status 0 and shows no second alert; only a failed
    // removal gives 1. A receipt outside its usual place sets off the removal but stays, because
    // the program removes fixed paths and not what find reported. The overlong line counts as two
    // receipts, and the second pass succeeds because rm -rf accepts paths that are already gone.
    const Case cases[] = {
        {"no", nullptr, "No\n", {}, 0, "", "", {}, kInstalled},
        {"end of input", nullptr, "", {}, 0, "", "", {}, kInstalled},
        {"yes", nullptr, "Yes\n\n", {}, 0, Processing("/" + kReceipt) + Removals(), kDone, kInstalled, {}},
        {"bare return is yes", nullptr, "\n", {}, 0, Processing("/" + kReceipt) + Removals(), kDone, kInstalled, {}},
        {"receipt in a subfolder",
         move(kReceipt, subReceipt),
         "yes\n\n",
         {},
         0,
         Processing("/" + subReceipt) + Removals(),
         kDone,
         programs,
         {subReceipt}},
        {"no receipt", remove(kReceipt), "yes\n\n", {}, 0, kNotFoundLine, kNotFound, {}, programs},
        {"application deleted by hand",
         remove(kApp),
         "yes\n\n",
         {},
         0,
         Processing("/" + kReceipt) + Removals(),
         kDone,
         kInstalled,
         {}},
        {"line longer than the buffer",
         move(kReceipt, longDir + "/Olmar.pkg"),
         "yes\n\n",
         {},
         0,
         Processing(longLine.substr(0, 1023)) + Removals() + Processing(longLine.substr(1023)) + Removals(),
         kDone,
         programs,
         {longDir + "/Olmar.pkg"}},
        {"removal fails",
         nullptr,
         "yes\n\n",
         readOnlyDrivers,
         1,
         Processing("/" + kReceipt) + Removals() + "Olmar Uninstaller: Could not remove /" + kPlugin + "\n",
         "These items could not be removed:\n/" + kPlugin + "\n",
         {kReceipt, kApp, kDesktopEntry, kKext},
         {kPlugin}},
        {"polkit refuses", nullptr, "yes\n", asNobody, 0, kAuthFailed, "", {}, kInstalled},
        {"no pkexec", nullptr, "yes\n", noPkexec, 0, kAuthFailed, "", {}, kInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.prepare) c.prepare(*this);

        Result r = Run(c.answers, c.options);
        EXPECT_EQ(r.status, c.status);
        // rm's own complaints come first, file by file; the uninstaller's lines are compared.
        EXPECT_EQ(WithoutToolLines(r.err), c.err);
        // rm must complain exactly when the run fails. With -f it is silent about a missing path,
        // so the case with the application already deleted prints no such line.
        EXPECT_EQ(r.err.find("/bin/rm: ") != std::string::npos, c.status != 0) << r.err;
        // The last newline ends the prompt line and is not part of the alert's text.
        std::string expectedOut = "Olmar Uninstaller\n" + kConfirm + "\n";
        if (!c.secondAlert.empty()) expectedOut += "Olmar Uninstaller\n" + c.secondAlert + "OK (default): \n";
        EXPECT_EQ(r.out, expectedOut);
        for (const std::string& item : c.removed) EXPECT_FALSE(present(item)) << item << " was not removed";
        for (const std::string& item : c.kept) EXPECT_TRUE(present(item)) << item << " was removed";
    }
}

// Both receipts set off the same fixed list. The second pass finds nothing left, which rm -rf
// counts as success, so the run ends with the one closing alert.
TEST_F(Uninstaller, TwoReceiptsRemoveTwiceAndAlertOnce) {
    fs::create_directories(path(kReceipts + "/old"));
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", path(kReceipt), path(kReceipts + "/old/Olmar.pkg")}), 0);

    Result r = Run("yes\n\n");
    EXPECT_EQ(r.status, 0);
    const std::string first = Processing("/" + kReceipt);
    const std::string second = Processing("/" + kReceipts + "/old/Olmar.pkg");
    // find lists the two in the order of the directory.
    EXPECT_TRUE(r.err == first + Removals() + second + Removals() || r.err == second + Removals() + first + Removals())
        << r.err;
    size_t done = 0;
    // Counts the occurrences by searching on from just behind the start of the last hit.
    for (size_t at = r.out.find(kDone); at != std::string::npos; at = r.out.find(kDone, at + 1)) ++done;
    EXPECT_EQ(done, 1u);
    for (const std::string& item : kInstalled) EXPECT_FALSE(present(item)) << item;
}

}  // namespace
