// Starts a jackd2 server on its dummy back end for the tests that run one,
// and lists its ports.
//
// jackd2 keeps a registry of running servers in shared memory that holds
// eight names, and frees an entry only when a server of the same name starts
// again. Servers that died without leaving (SIGPIPE at their end, on a
// machine that ran other trees' tests or older runs of these) can fill it for
// good; every jackd then refuses to start ("Too many servers already
// active"), and its own --replace-registry option is refused as unknown by
// jackd2 1.9.21. When that happens and no jackd runs at all, nothing uses the
// registry, and removing it lets the test's server make a new one.
#include "TestSupport.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>

namespace olmar::test {
namespace {

bool AnyJackdRunning() {
    DIR* proc = opendir("/proc");
    if (!proc) return true;  // cannot tell: assume one does
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && (name == "jackd" || name == "jackdbus")) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

std::unique_ptr<Subprocess> Start(const std::string& name, int rate, int period, bool realtime,
                                  const Subprocess::Options& options) {
    auto jackd = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/jackd", realtime ? "--realtime" : "--no-realtime", "-n", name, "-d", "dummy",
                                 "-r", std::to_string(rate), "-p", std::to_string(period)},
        options);
    WaitUntil([&] { return RunProgram({"/usr/bin/jack_lsp"}, nullptr, nullptr, options) == 0 || !jackd->running(); },
              std::chrono::seconds(60), std::chrono::milliseconds(100));
    return jackd;
}

}  // namespace

std::unique_ptr<Subprocess> StartJackd(const std::string& name, int rate, int period,
                                       const Subprocess::Options& options, bool realtime) {
    auto jackd = Start(name, rate, period, realtime, options);
    if (!jackd->running() && jackd->stderrText().find("Too many servers already active") != std::string::npos &&
        !AnyJackdRunning()) {
        shm_unlink("/jack-shm-registry");
        jackd = Start(name, rate, period, realtime, options);
    }
    return jackd;
}

std::set<std::string> ListJackPorts(const std::string& prefix, const Subprocess::Options& options) {
    std::string out;
    std::set<std::string> ports;
    if (RunProgram({"/usr/bin/jack_lsp"}, &out, nullptr, options) != 0) return ports;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0) ports.insert(line);
    return ports;
}

}  // namespace olmar::test
