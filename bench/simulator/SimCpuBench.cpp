// What olmar-sim costs the machine with five units of 32 ports attached:
// its CPU time (from /proc) per second of wall time, idle, and with every
// out port looped back to its in port and kept busy by this process in the
// plug-in's place. Each iteration is one second.
#include "BenchSim.h"

#include <IOKit/IOKitLib.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Kestrane;
using namespace olmar::test;

namespace {

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// olmar-sim's CPU time so far in nanoseconds (the scheduler's account, finer
// than the ticks of /proc/PID/stat).
uint64_t CpuNanos(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

// Five units of 32 ports each way, their shared memory mapped here.
struct Sim : olmar::bench::BenchSim {
    explicit Sim(std::vector<std::string> args) : BenchSim(WithFullSize(std::move(args))) {
        vm_address_t address = 0;
        vm_size_t size = kSharedMemorySize;
        if (connect() && IOConnectMapMemory(connect(), 0, mach_task_self(), &address, &size, kIOMapAnywhere) == 0)
            memory = reinterpret_cast<uint8_t*>(address);
    }
    static std::vector<std::string> WithFullSize(std::vector<std::string> args) {
        args.insert(args.begin(), {"--units", "5", "--out-ports", "32", "--in-ports", "32"});
        return args;
    }
    MIDIRingBuffer* Ring(uint32_t direction, uint32_t box, uint32_t port) {
        return reinterpret_cast<MIDIRingBuffer*>(memory + RingOffset(direction, box, port));
    }
    uint8_t* memory = nullptr;
};

void Report(benchmark::State& state, uint64_t cpu, uint64_t wall) {
    state.counters["simCpuPercent"] = 100.0 * double(cpu) / double(wall);
}

void BM_SimIdle(benchmark::State& state) {
    Sim sim({});
    if (!sim.memory) return state.SkipWithError("no olmar-sim");
    usleep(200000);
    uint64_t cpu = 0, wall = 0;
    for (auto _ : state) {
        uint64_t c0 = CpuNanos(sim.pid()), t0 = Now();
        usleep(1000000);
        cpu += CpuNanos(sim.pid()) - c0;
        wall += Now() - t0;
    }
    Report(state, cpu, wall);
}
BENCHMARK(BM_SimIdle)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every 5 ms each of the 160 out rings is topped up to 64 bytes waiting and
// each in ring is read to its end; range(0) non-zero drains without the wire
// rate.
void BM_SimLoopbackTraffic(benchmark::State& state) {
    Sim sim(state.range(0) ? std::vector<std::string>{"--loopback", "--unlimited-rate"}
                           : std::vector<std::string>{"--loopback"});
    if (!sim.memory) return state.SkipWithError("no olmar-sim");
    uint64_t cpu = 0, wall = 0, bytesIn = 0;
    uint8_t next = 0;
    for (auto _ : state) {
        uint64_t c0 = CpuNanos(sim.pid()), t0 = Now();
        while (Now() - t0 < 1000000000u) {
            for (uint32_t b = 0; b < uint32_t(kMaxBoxes); ++b)
                for (uint32_t p = 0; p < uint32_t(kMaxPorts); ++p) {
                    MIDIRingBuffer* out = sim.Ring(kDirectionOutput, b, p);
                    uint32_t w = out->writeIndex;
                    uint32_t r = __atomic_load_n(&out->readIndex, __ATOMIC_ACQUIRE);
                    for (uint32_t pending = (w - r) & (kRingSlots - 1); pending < 64; ++pending) {
                        out->data[w] = next++ & 0x7F;
                        out->delayTicks[w] = 0;
                        w = (w + 1) & (kRingSlots - 1);
                    }
                    __atomic_store_n(&out->writeIndex, w, __ATOMIC_RELEASE);
                    MIDIRingBuffer* in = sim.Ring(kDirectionInput, b, p);
                    uint32_t iw = __atomic_load_n(&in->writeIndex, __ATOMIC_ACQUIRE);
                    bytesIn += (iw - in->readIndex) & (kRingSlots - 1);
                    __atomic_store_n(&in->readIndex, iw, __ATOMIC_RELEASE);
                }
            usleep(5000);
        }
        cpu += CpuNanos(sim.pid()) - c0;
        wall += Now() - t0;
    }
    Report(state, cpu, wall);
    state.counters["bytesInPerSecond"] = double(bytesIn) * 1e9 / double(wall);
}
BENCHMARK(BM_SimLoopbackTraffic)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
