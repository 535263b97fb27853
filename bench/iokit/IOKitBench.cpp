// The cost of a user-client method call through the IOKit stand-in against
// a running olmar-sim, and of one MIDI engine pass over five idle units.
#include "BenchSim.h"
#include "KernelInterface.h"
#include "MidiEngine.h"

#include <IOKit/IOKitLib.h>
#include <benchmark/benchmark.h>

#include <vector>

using namespace Kestrane;

namespace {

// olmar-sim of its own, for the whole run.
olmar::bench::BenchSim& TheSim() {
    static olmar::bench::BenchSim sim({});
    return sim;
}

void BM_VersionCall(benchmark::State& state) {
    io_connect_t c = TheSim().connect();
    io_user_scalar_t version = 0;
    for (auto _ : state) {
        if (IOConnectMethodScalarIScalarO(c, kSelectorGetVersion, 0, 1, &version) != 0) state.SkipWithError("call");
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_VersionCall);

void BM_DeviceInfoRead(benchmark::State& state) {
    io_connect_t c = TheSim().connect();
    DeviceInfoBlock info;
    for (auto _ : state) {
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
