// Bytes per second through Send into an output ring and through the input
// pass out of an input ring.
#include "MIDIRing.h"
#include "Vade1394REZIDriver.h"

#include <CoreAudio/HostTime.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace Kestrane;

namespace {

struct Fixture {
    Fixture() : words(kSharedMemorySize / 8), driver(new Vade1394REZIDriver) {
        driver->mSharedMemory = words.data();
        driver->mMIDIInfo.numBoxes = 1;
        driver->mMIDIInfo.numInPorts[0] = 1;
        driver->mSources[0][0] = 0x7001;
        driver->EnableSource(0x7001, true);
    }
    MIDIRingBuffer* Ring(uint32_t direction) { return RingAt(words.data(), direction, 0, 0); }
    std::vector<uint64_t> words;
    std::unique_ptr<Vade1394REZIDriver> driver;
};

// A list of `packets` packets of `size` bytes each, a tick apart.
std::vector<uint8_t> PacketList(int packets, int size) {
    std::vector<uint8_t> bytes(4);
    const uint32_t count = uint32_t(packets);
    std::memcpy(bytes.data(), &count, 4);
    for (int p = 0; p < packets; ++p) {
        const uint64_t time = AudioConvertNanosToHostTime(uint64_t(1000000 + p) * kNanosPerTick);
        const uint16_t length = uint16_t(size);
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&time), reinterpret_cast<const uint8_t*>(&time) + 8);
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 2);
        for (int i = 0; i < size; ++i) bytes.push_back(uint8_t(i == 0 ? 0x90 : 0x40));
    }
    return bytes;
}

void BM_Send(benchmark::State& state) {
    Fixture f;
    const int packets = int(state.range(0)), size = int(state.range(1));
    const std::vector<uint8_t> bytes = PacketList(packets, size);
    const auto* list = reinterpret_cast<const MIDIPacketList*>(bytes.data());
    MIDIRingBuffer* ring = f.Ring(kDirectionOutput);
    for (auto _ : state) {
        f.driver->Send(list, nullptr, nullptr);
        ring->readIndex = ring->writeIndex;  // the kernel drained it
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * packets * size);
}
BENCHMARK(BM_Send)->Args({1, 3})->Args({100, 3})->Args({1, 1000});

void BM_InputPass(benchmark::State& state) {
    Fixture f;
    MIDIRingBuffer* ring = f.Ring(kDirectionInput);
    const uint32_t bytes = 999;  // notes under running status, three bytes a message
    for (uint32_t i = 0; i < bytes; ++i) {
        ring->data[i] = i == 0 ? 0x90 : uint8_t(0x3C + i % 2);
        ring->timeNanos[i] = 1000000 + i * 320000;
    }
    ring->writeIndex = bytes;
    for (auto _ : state) {
        ring->readIndex = 0;
        f.driver->MIDIDataReceived();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_InputPass);

}  // namespace

BENCHMARK_MAIN();
