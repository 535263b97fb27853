// A throw-away root with the build installed in it (prefix /usr), and a way
// to run a program chrooted into it in a private mount namespace, with the
// installed /usr laid over the machine's (overlayfs). Nothing mounted there
// reaches the machine's own namespace, and the real root is never written.
// Needs root.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "TestSupport.h"

namespace olmar::test {

struct IsolatedRootOptions {
    uid_t uid = 0;  // 65534: run as nobody
    std::vector<std::string> readOnly;  // folders of the root mounted read-only
    bool hidePkexec = false;  // pkexec covered by a file that cannot run
};

struct IsolatedRootResult {
    int status = -1;  // exit status, 128 + signal, or 100 + the step that failed before exec
    std::string out, err;
};

class IsolatedRoot {
public:
    using Options = IsolatedRootOptions;
    using Result = IsolatedRootResult;

    // Runs the install step into a folder once; every root is a copy of it.
    // Returns false (with the reason) when the install fails.
    static bool Install(std::string* why);
    static void Uninstall();

    IsolatedRoot();  // a fresh copy of the install, with /bin, /lib, /proc and /tmp places
    std::string path(const std::string& inRoot) const { return mDir->path() + "/" + inRoot; }
    bool present(const std::string& inRoot) const;

    // Runs argv (paths inside the root) with stdin, PATH=/usr/bin:/bin and
    // the sanitizer options; waits up to two minutes.
    Result Run(const std::vector<std::string>& argv, const std::string& stdinText, const Options& options = Options());

private:
    std::unique_ptr<TempDir> mDir;
    TempDir mIo;
    TempDir mWork;  // overlayfs's own work folder
};

}  // namespace olmar::test
