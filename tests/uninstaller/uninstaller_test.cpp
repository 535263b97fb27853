// Olmar Uninstaller in an isolated root: the install step lays the software
// out in a throw-away folder, and the uninstaller runs chrooted into it in a
// private mount namespace, with the machine's /usr bound read-only and the
// answers to its alerts given on the terminal. The real root is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace olmar::test;
namespace fs = std::filesystem;

namespace {

const char* const kReceipt = "library/receipts/Olmar.pkg";
const char* const kApp = "Applications/Olmar Control.app";
const char* const kPlugin = "Library/Audio/MIDI Drivers/Kestrane1394MidiPlugin.bundle";
const char* const kKext = "System/Library/Extensions/Kestrane1394Driver.kext";
const std::vector<std::string> kInstalled = {kReceipt, kApp, kPlugin, kKext};

const std::string kConfirm = "This will remove the Olmar drivers!\nDo you wish to proceed?\nYes (default) / No: ";
const std::string kDone = "Kestrane1394 drivers have been removed.\n";
const std::string kNotFound = "No Olmar installation was found!\n";
const std::string kNotFoundLine = "Olmar Uninstaller: No Olmar installation was found\n";
const std::string kAuthFailed = "Olmar Uninstaller: Could not Authenticate\n";

std::string Processing(const std::string& line) { return "Olmar Uninstaller: Now Processing: " + line + "\n"; }

std::string Removals() {
    std::string text;
    for (const std::string& path : kInstalled) text += "Olmar Uninstaller:\tRemoving /" + path + "\n";
    return text;
}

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

struct RunOptions {
    uid_t uid = 0;                       // 65534: run as nobody
    std::vector<std::string> readOnly;   // folders of the root mounted read-only
    bool hidePkexec = false;             // pkexec replaced by a file that cannot run
};

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs in the child, between fork and exec: any failed step ends it with
// its own status, which the test reports.
[[noreturn]] void EnterRootAndRun(const std::string& root, const std::string& io, const RunOptions& options) {
    auto step = [](bool ok, int code) {
        if (!ok) _exit(code);
    };
    auto bindReadOnly = [](const std::string& from, const std::string& to) {
        return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
               mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    step(unshare(CLONE_NEWNS) == 0, 101);
    // Nothing mounted from here on reaches the machine's own namespace.
    step(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 102);
    step(bindReadOnly("/usr", root + "/usr"), 103);
    step(mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0, 104);  // $ORIGIN needs /proc/self/exe
    for (const std::string& dir : options.readOnly) step(bindReadOnly(root + "/" + dir, root + "/" + dir), 105);
    if (options.hidePkexec)
        step(mount("/dev/null", (root + "/usr/bin/pkexec").c_str(), nullptr, MS_BIND, nullptr) == 0, 106);

    int in = open((io + "/in").c_str(), O_RDONLY);
    int out = open((io + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((io + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    step(in >= 0 && out >= 0 && err >= 0, 107);
    step(dup2(in, 0) == 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2, 108);

    step(chroot(root.c_str()) == 0 && chdir("/") == 0, 109);
    if (options.uid != 0) step(setgroups(0, nullptr) == 0 && setgid(options.uid) == 0 && setuid(options.uid) == 0, 110);

    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("Olmar Uninstaller"), nullptr};
    execve("/Applications/Olmar Uninstaller", argv, envp.data());
    _exit(111);
}

class Uninstaller : public ::testing::Test {
protected:
    // One install for the whole suite; every test gets a fresh copy of it.
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        sInstalled = new TempDir;
        Subprocess::Options options;
        options.env["DESTDIR"] = sInstalled->path();
        std::string out, err;
        int status = RunProgram({CMAKE_COMMAND, "--install", OLMAR_BINARY_DIR, "--prefix", "/"}, &out, &err,
                                options, std::chrono::seconds(120));
        ASSERT_EQ(status, 0) << out << err;
    }
    static void TearDownTestSuite() {
        delete sInstalled;
        sInstalled = nullptr;
    }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and chroot";
        ASSERT_NE(sInstalled, nullptr);
        Fresh();
    }

public:
    // A new root with the installed software in it.
    void Fresh() {
        mRoot = std::make_unique<TempDir>();
        ASSERT_EQ(RunProgram({"/bin/cp", "-a", sInstalled->path() + "/.", mRoot->path()}), 0);
        ASSERT_TRUE(fs::exists(path("Applications/Olmar Uninstaller")));
        ASSERT_TRUE(fs::exists(path(kReceipt))) << "the install step lays out the receipt";
        // Deliverables not in this build yet stand in as empty bundles, so
        // that every removal still has something to remove.
        for (const std::string& item : kInstalled) fs::create_directories(path(item) + "/Contents");
        for (const char* dir : {"usr", "proc", "tmp"}) fs::create_directories(path(dir));
        fs::create_symlink("usr/bin", path("bin"));
        fs::create_symlink("usr/lib", path("lib"));
        fs::create_symlink("usr/lib64", path("lib64"));
        chmod(mRoot->path().c_str(), 0755);  // nobody must reach the program
    }

    std::string path(const std::string& inRoot) const { return mRoot->path() + "/" + inRoot; }
    bool present(const std::string& inRoot) const { return fs::exists(fs::symlink_status(path(inRoot))); }

    Result Run(const std::string& answers, const RunOptions& options = {}) {
        WriteFile(mIo.file("in"), answers);
        pid_t child = fork();
        if (child == 0) EnterRootAndRun(mRoot->path(), mIo.path(), options);
        Result result;
        if (child < 0) return result;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "the uninstaller did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadFile(mIo.file("out"));
        result.err = ReadFile(mIo.file("err"));
        return result;
    }

protected:
    static TempDir* sInstalled;
    std::unique_ptr<TempDir> mRoot;
    TempDir mIo;
};

TempDir* Uninstaller::sInstalled = nullptr;

struct Case {
    const char* name;
    std::function<void(Uninstaller&)> prepare;
    std::string answers;
    RunOptions options;
    int status;
    std::string err;
    std::string secondAlert;            // "": none
    std::vector<std::string> removed;   // checked to be gone
    std::vector<std::string> kept;      // checked to be there
};

TEST_F(Uninstaller, Scenarios) {
    const std::string subReceipt = "library/receipts/Olmar 1.0/Olmar.pkg";
    std::string longDir = "library/receipts";
    for (int i = 0; i < 6; ++i) longDir += "/" + std::string(200, 'd');
    const std::string longLine = "/" + longDir + "/Olmar.pkg";  // read in two pieces of 1023 and the rest

    auto move = [](const std::string& from, const std::string& to) {
        return [from, to](Uninstaller& u) {
            fs::create_directories(fs::path(u.path(to)).parent_path());
            fs::rename(u.path(from), u.path(to));
        };
    };
    auto remove = [](const std::string& item) {
        return [item](Uninstaller& u) { fs::remove_all(u.path(item)); };
    };
    const std::vector<std::string> programs = {kApp, kPlugin, kKext};
    RunOptions asNobody;
    asNobody.uid = 65534;
    RunOptions noPkexec = asNobody;
    noPkexec.hidePkexec = true;
    RunOptions readOnlyKext;
    readOnlyKext.readOnly = {"System/Library/Extensions"};

    const Case cases[] = {
        {"no", nullptr, "No\n", {}, 0, "", "", {}, kInstalled},
        {"end of input", nullptr, "", {}, 0, "", "", {}, kInstalled},
        {"yes", nullptr, "Yes\n\n", {}, 0, Processing("/" + std::string(kReceipt)) + Removals(), kDone, kInstalled, {}},
        {"bare return is yes", nullptr, "\n", {}, 0, Processing("/" + std::string(kReceipt)) + Removals(), kDone,
         kInstalled, {}},
        {"receipt in a subfolder", move(kReceipt, subReceipt), "yes\n\n", {}, 0,
         Processing("/" + subReceipt) + Removals(), kDone, programs, {subReceipt}},
        {"no receipt", remove(kReceipt), "yes\n\n", {}, 0, kNotFoundLine, kNotFound, {}, programs},
        {"application deleted by hand", remove(kApp), "yes\n\n", {}, 0,
         Processing("/" + std::string(kReceipt)) + Removals(), kDone, kInstalled, {}},
        {"line longer than the buffer", move(kReceipt, longDir + "/Olmar.pkg"), "yes\n\n", {}, 0,
         Processing(longLine.substr(0, 1023)) + Removals() + Processing(longLine.substr(1023)) + Removals(), kDone,
         programs, {longDir + "/Olmar.pkg"}},
        {"removal fails", nullptr, "yes\n\n", readOnlyKext, 1,
         Processing("/" + std::string(kReceipt)) + Removals() + "Olmar Uninstaller: Could not remove /" + kKext + "\n",
         std::string("These items could not be removed:\n/") + kKext + "\n", {kReceipt, kApp, kPlugin}, {kKext}},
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
        EXPECT_EQ(r.err.find("/bin/rm: ") != std::string::npos, c.status != 0) << r.err;
        std::string expectedOut = "Olmar Uninstaller\n" + kConfirm + "\n";
        if (!c.secondAlert.empty()) expectedOut += "Olmar Uninstaller\n" + c.secondAlert + "OK (default): \n";
        EXPECT_EQ(r.out, expectedOut);
        for (const std::string& item : c.removed) EXPECT_FALSE(present(item)) << item << " was not removed";
        for (const std::string& item : c.kept) EXPECT_TRUE(present(item)) << item << " was removed";
    }
}

TEST_F(Uninstaller, TwoReceiptsRemoveTwiceAndAlertOnce) {
    fs::create_directories(path("library/receipts/old"));
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", path(kReceipt), path("library/receipts/old/Olmar.pkg")}), 0);

    Result r = Run("yes\n\n");
    EXPECT_EQ(r.status, 0);
    const std::string first = Processing("/library/receipts/Olmar.pkg");
    const std::string second = Processing("/library/receipts/old/Olmar.pkg");
    // find lists the two in the order of the directory.
    EXPECT_TRUE(r.err == first + Removals() + second + Removals() || r.err == second + Removals() + first + Removals())
        << r.err;
    size_t done = 0;
    for (size_t at = r.out.find(kDone); at != std::string::npos; at = r.out.find(kDone, at + 1)) ++done;
    EXPECT_EQ(done, 1u);
    for (const std::string& item : kInstalled) EXPECT_FALSE(present(item)) << item;
}

}  // namespace
