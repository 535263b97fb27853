// olmar-sim of a benchmark's own, in a runtime folder of its own, and this
// process's user client of it, for benchmarks that call the user client or
// touch the shared MIDI memory in the plug-in's place.
#pragma once

#include "KernelInterface.h"
#include "TestSupport.h"

#include <IOKit/IOKitLib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace olmar::bench {

class BenchSim {
public:
    // Starts "olmar-sim run RUNARGS..." and opens its user client; connect()
    // is 0 when either failed.
    explicit BenchSim(const std::vector<std::string>& runArgs) {
        std::vector<std::string> argv = {test::BinPath("olmar-sim"), "run"};
        argv.insert(argv.end(), runArgs.begin(), runArgs.end());
        test::Subprocess::Options options;
        options.env["OLMAR_RUNTIME_DIR"] = mDir.path();
        mProcess = std::make_unique<test::Subprocess>(argv, options);
        if (!test::WaitForLine(*mProcess, "olmar-sim: ready")) return;
        setenv("OLMAR_RUNTIME_DIR", mDir.path().c_str(), 1);
        io_iterator_t it = 0;
        IOServiceGetMatchingServices(0, IOServiceMatching(Kestrane::kServiceClassName), &it);
        if (io_object_t s = IOIteratorNext(it)) {
            IOServiceOpen(s, mach_task_self(), 0, &mConnect);
            IOObjectRelease(s);
        }
        IOObjectRelease(it);
    }
    ~BenchSim() {
        if (mConnect) IOServiceClose(mConnect);
    }
    BenchSim(const BenchSim&) = delete;
    BenchSim& operator=(const BenchSim&) = delete;

    io_connect_t connect() const { return mConnect; }
    pid_t pid() const { return mProcess->pid(); }

private:
    test::TempDir mDir;
    std::unique_ptr<test::Subprocess> mProcess;
    io_connect_t mConnect = 0;
};

}  // namespace olmar::bench
