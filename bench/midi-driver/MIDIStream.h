// A fixed, seeded stream of MIDI input as a unit's MIDI in would deliver it,
// with the arrival time of every byte, for the parsing benchmarks.
#pragma once

#include <MIDIStatus.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace olmar::bench {

struct MIDIStream {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> nanos;  // arrival of each byte
};

// Channel messages (half of them followed by more under running status),
// system common messages, real-time bytes alone and between the bytes of
// messages and of system exclusive, and system exclusive messages (one event in 200) of 1 to
// 2000 data bytes, spread evenly over the logarithm of their length.
inline MIDIStream GenerateMIDIStream(size_t size, uint64_t seed) {
    MIDIStream s;
    s.bytes.reserve(size + 4096);
    std::mt19937_64 random(seed);
    auto below = [&](uint32_t n) { return uint32_t(random() % n); };
    auto data = [&] { return uint8_t(below(128)); };
    const uint8_t realTime[] = {0xF8, 0xF8, 0xF8, 0xFE, 0xFA};
    // A data byte, sometimes after a real-time byte that cuts in.
    auto dataByte = [&](uint32_t percentRealTime) {
        if (below(100) < percentRealTime) s.bytes.push_back(realTime[below(5)]);
        s.bytes.push_back(data());
    };
    while (s.bytes.size() < size) {
        const uint32_t kind = below(1000);
        if (kind < 600) {
            const uint8_t status = uint8_t(0x80 + (below(7) << 4) + below(16));
            const int dataBytes = olmar::midi::DataBytes(status);
            const int messages = below(2) ? 1 : 1 + int(below(8));
            s.bytes.push_back(status);
            for (int m = 0; m < messages; ++m)
                for (int i = 0; i < dataBytes; ++i) dataByte(3);
        } else if (kind < 800) {
            s.bytes.push_back(realTime[below(5)]);
        } else if (kind < 995) {
            switch (below(4)) {
            case 0:
                s.bytes.push_back(0xF1);
                dataByte(3);
                break;
            case 1:
                s.bytes.push_back(0xF2);
                dataByte(3);
                dataByte(3);
                break;
            case 2:
                s.bytes.push_back(0xF3);
                dataByte(3);
                break;
            default: s.bytes.push_back(0xF6); break;
            }
        } else {
            const auto length = uint32_t(std::exp(std::uniform_real_distribution<double>(0, std::log(2000.0))(random)));
            s.bytes.push_back(0xF0);
            for (uint32_t i = 0; i < length; ++i) dataByte(1);
            s.bytes.push_back(0xF7);
        }
    }
    s.bytes.resize(size);
    // 320 µs a byte at 31250 baud, with a pause now and then.
    s.nanos.resize(size);
    uint64_t t = 1000000000;
    for (size_t i = 0; i < size; ++i) {
        t += 320000 + (below(16) == 0 ? below(5000000) : 0);
        s.nanos[i] = t;
    }
    return s;
}

}  // namespace olmar::bench
