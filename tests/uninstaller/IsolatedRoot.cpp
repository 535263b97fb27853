/*
 * Installs the build once into a shared folder, copies it for each root, and runs programs
 * chrooted into such a copy. Run forks a child that sets up private mounts, redirects its standard
 * streams to files in mIo, changes root, may drop to another user, and execs; the parent polls for
 * its end and reads the files back. Install has to come before the constructor for a root to hold
 * the installed files. Changes made under /usr land in the object's own folder, so a later Run on
 * the same object sees them.
 */
#include "IsolatedRoot.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace olmar::test {

namespace {

// The one installed tree that roots are copied from; null until Install succeeds and again after
// Uninstall.
TempDir* gInstalled = nullptr;

// Linux ignores the read-only flag on the call that creates a bind mount, so a second call
// remounts it. That remount covers the top mount alone, not mounts beneath it.
bool BindReadOnly(const std::string& from, const std::string& to) {
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Runs in the child between fork and exec; a failed step ends it with its
// own status.
[[noreturn]] void EnterAndExec(const std::string& root, const std::string& io, const std::string& work,
                               const std::vector<std::string>& argv, const IsolatedRoot::Options& options) {
    // Each step has its own code, so the exit status tells which one failed: 103 means the overlay
    // mount.
    auto step = [](bool ok, int code) {
        if (!ok) _exit(code);
    };
    step(unshare(CLONE_NEWNS) == 0, 101);
    // A new namespace can still share mount events with its parent; without this, the mounts below
    // could spread to the machine's namespace.
    step(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 102);
    // The installed /usr over the machine's: what the install laid out is the
    // upper layer, so that a removal removes it there; the machine's /usr
    // below is never written.
    const std::string layers = "lowerdir=/usr,upperdir=" + root + "/usr,workdir=" + work;
    // overlayfs needs the upper and work folders on one file system, which holds as both are made
    // under /tmp.
    step(mount("overlay", (root + "/usr").c_str(), "overlay", 0, layers.c_str()) == 0, 103);
    step(mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0, 104);  // $ORIGIN needs /proc/self/exe
    // A /dev of its own with just the harmless devices.
    step(mount("tmpfs", (root + "/dev").c_str(), "tmpfs", MS_NOSUID, "mode=755") == 0, 112);
    for (const char* name : {"null", "zero", "random", "urandom"}) {
        std::string node = root + "/dev/" + name;
        int fd = open(node.c_str(), O_WRONLY | O_CREAT, 0666);
        step(fd >= 0 && close(fd) == 0, 113);
        step(mount((std::string("/dev/") + name).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) == 0, 114);
    }
    // This comes after the overlay, so a read-only folder under usr shows the merged content.
    // Binding a folder onto itself makes it a mount that can have flags of its own.
    for (const std::string& dir : options.readOnly) step(BindReadOnly(root + "/" + dir, root + "/" + dir), 105);
    if (options.hidePkexec)
        step(mount("/dev/null", (root + "/usr/bin/pkexec").c_str(), nullptr, MS_BIND, nullptr) == 0, 106);

    // Opened before the chroot, because the io folder lies outside the new root and its paths
    // would no longer resolve.
    int in = open((io + "/in").c_str(), O_RDONLY);
    int out = open((io + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((io + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    step(in >= 0 && out >= 0 && err >= 0, 107);
    step(dup2(in, 0) == 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2, 108);

    // chroot leaves the working directory where it was, so chdir is needed to bring it inside the
    // root.
    step(chroot(root.c_str()) == 0 && chdir("/") == 0, 109);
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (options.uid != 0) step(setgroups(0, nullptr) == 0 && setgid(options.uid) == 0 && setuid(options.uid) == 0, 110);

    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(111);
}

}  // namespace

bool IsolatedRoot::Install(std::string* why) {
    // Later calls reuse the first install.
    if (gInstalled) return true;
    auto installed = std::make_unique<TempDir>();
    Subprocess::Options options;
    options.env["DESTDIR"] = installed->path();
    std::string out, err;
    if (RunProgram({CMAKE_COMMAND, "--install", OLMAR_BINARY_DIR, "--prefix", "/usr"}, &out, &err, options,
                   std::chrono::seconds(120)) != 0) {
        *why = out + err;
        return false;
    }
    // Until this point the unique_ptr owns the folder, so a failed install removes it and a later
    // call can try again.
    gInstalled = installed.release();
    return true;
}

void IsolatedRoot::Uninstall() {
    delete gInstalled;
    gInstalled = nullptr;
}

IsolatedRoot::IsolatedRoot() : mDir(std::make_unique<TempDir>()) {
    // The trailing "/." copies the folder's contents, hidden files included, rather than the
    // folder itself.
    if (gInstalled) RunProgram({"/bin/cp", "-a", gInstalled->path() + "/.", mDir->path()});
    for (const char* dir : {"usr", "proc", "dev", "tmp"}) fs::create_directories(path(dir));
    chmod(path("tmp").c_str(), 01777);
    std::error_code ec;
    fs::create_symlink("usr/bin", path("bin"), ec);
    fs::create_symlink("usr/lib", path("lib"), ec);
    fs::create_symlink("usr/lib64", path("lib64"), ec);
    chmod(mDir->path().c_str(), 0755);  // another user must reach the programs
}

// symlink_status does not follow a final link, so a dangling symlink counts as present.
bool IsolatedRoot::present(const std::string& inRoot) const { return fs::exists(fs::symlink_status(path(inRoot))); }

IsolatedRoot::Result IsolatedRoot::Run(const std::vector<std::string>& argv, const std::string& stdinText,
                                       const Options& options) {
    // The child opens this file without O_CREAT, so it must exist before the fork, even when the
    // text is empty.
    WriteFile(mIo.file("in"), stdinText);
    Result result;
    pid_t child = fork();
    if (child == 0) EnterAndExec(mDir->path(), mIo.path(), mWork.path(), argv, options);
    // A failed fork leaves the result's status at -1.
    if (child < 0) return result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A run killed at the deadline normally reports 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(mIo.file("out"));
    result.err = ReadFile(mIo.file("err"));
    return result;
}

}  // namespace olmar::test
