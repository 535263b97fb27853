// The cost of a user-client method call through the IOKit stand-in against
// a running olmar-sim, and of one MIDI engine pass over five idle units.
#include "KernelInterface.h"
#include "MidiEngine.h"

#include <IOKit/IOKitLib.h>
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Kestrane;

namespace {

// olmar-sim of its own in a folder of its own, for the whole run.
struct Sim {
    Sim() {
        // mkdtemp fills in the X's in place, so the template has to be a writable array, not a
        // string literal.
        char dir[] = "/tmp/olmar-bench-XXXXXX";
        path = mkdtemp(dir);
        // Set before the fork, so that the child inherits the same folder this process uses.
        setenv("OLMAR_RUNTIME_DIR", path.c_str(), 1);
        pid = fork();
        if (pid == 0) {
            std::string bin = std::string(OLMAR_BINARY_DIR) + "/bin/olmar-sim";
            execl(bin.c_str(), bin.c_str(), "run", static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit keeps the child from running the exit handlers
            // it copied from the benchmark process.
            _exit(127);
        }
        // The fork says nothing about readiness, so this polls: 200 tries 20 ms apart, about 4 s
        // of sleeping at most.
        for (int i = 0; i < 200 && !Connect(); ++i) usleep(20000);
    }
    ~Sim() {
        if (connect) IOServiceClose(connect);
        kill(pid, SIGTERM);
        // Reaps the child before the folder goes, as rmdir removes only an empty one.
        waitpid(pid, nullptr, 0);
        rmdir(path.c_str());
    }
    bool Connect() {
        io_iterator_t it = 0;
        // This call consumes the matching dictionary's reference, so only the iterator and the
        // service are left to release.
        IOServiceGetMatchingServices(0, IOServiceMatching(kServiceClassName), &it);
        if (io_object_t s = IOIteratorNext(it)) {
            IOServiceOpen(s, mach_task_self(), 0, &connect);
            IOObjectRelease(s);
        }
        IOObjectRelease(it);
        return connect != 0;
    }
    std::string path;
    pid_t pid = -1;
    io_connect_t connect = 0;
};

Sim& TheSim() {
    // Built on the first call, which both callers make ahead of their timed loops, so start-up
    // stays out of the figures.
    static Sim sim;
    return sim;
}

void BM_VersionCall(benchmark::State& state) {
    io_connect_t c = TheSim().connect;
    io_user_scalar_t version = 0;
    for (auto _ : state) {
        if (IOConnectMethodScalarIScalarO(c, kSelectorGetVersion, 0, 1, &version) != 0) state.SkipWithError("call");
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_VersionCall);

void BM_DeviceInfoRead(benchmark::State& state) {
    io_connect_t c = TheSim().connect;
    DeviceInfoBlock info;
    for (auto _ : state) {
        // In and out: the call may overwrite it with the size returned, so each iteration sets the
        // capacity again.
        IOByteCount size = sizeof info;
        if (IOConnectMethodScalarIStructureO(c, kSelectorGetDeviceInfo, 0, &size, &info) != 0)
            state.SkipWithError("call");
        benchmark::DoNotOptimize(info);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof info));
}
BENCHMARK(BM_DeviceInfoRead);

// Five units of 32 ports, nothing to move: what every bus cycle costs.
void BM_IdleEnginePass(benchmark::State& state) {
    // Starts zeroed, so the read and write indices of each ring are equal and the rings are empty.
    std::vector<uint8_t> memory(kSharedMemorySize);
    olmar::sim::Device device;
    for (int b = 0; b < kMaxBoxes; ++b) device.Attach(b, 32, 32);
    olmar::sim::MidiEngine engine(memory.data(), device);
    std::vector<olmar::sim::SentByte> sent;
    uint64_t now = 1000000000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.Pass(now, &sent));
        now += olmar::sim::kNanosPerCycle;
    }
}
BENCHMARK(BM_IdleEnginePass);

}  // namespace

BENCHMARK_MAIN();
