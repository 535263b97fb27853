// A driver object over a shared block that the test owns, and packet lists
// laid out byte by byte as the MIDI server hands them over.
#pragma once

#include "DriverAccess.h"
#include "MIDIRing.h"

#include <CoreAudio/HostTime.h>

#include <cstring>
#include <vector>

namespace olmar::test {

class SharedBlock {
public:
    SharedBlock() : mWords(Kestrane::kSharedMemorySize / sizeof(uint64_t)) {}
    void* base() { return mWords.data(); }
    Kestrane::MIDIRingBuffer* Out(uint32_t box, uint32_t port) {
        return Kestrane::RingAt(base(), Kestrane::kDirectionOutput, box, port);
    }
    Kestrane::MIDIRingBuffer* In(uint32_t box, uint32_t port) {
        return Kestrane::RingAt(base(), Kestrane::kDirectionInput, box, port);
    }
    // The kernel's side of an input ring: bytes with their arrival times.
    void Produce(uint32_t box, uint32_t port, const std::vector<uint8_t>& bytes, uint64_t firstNanos = 1000000) {
        Kestrane::MIDIRingBuffer* ring = In(box, port);
        uint32_t w = ring->writeIndex;
        for (size_t i = 0; i < bytes.size(); ++i) {
            ring->data[w] = bytes[i];
            ring->timeNanos[w] = firstNanos + i * 1000;
            w = Kestrane::RingAdvance(w);
        }
        ring->writeIndex = w;
    }

private:
    std::vector<uint64_t> mWords;
};

class PacketListBuilder {
public:
    PacketListBuilder() : mBytes(4, 0) {}
    PacketListBuilder& Add(MIDITimeStamp time, const std::vector<uint8_t>& data) {
        const uint16_t length = uint16_t(data.size());
        Append(&time, sizeof time);
        Append(&length, sizeof length);
        Append(data.data(), data.size());
        ++mCount;
        std::memcpy(mBytes.data(), &mCount, sizeof mCount);
        return *this;
    }
    const MIDIPacketList* list() const { return reinterpret_cast<const MIDIPacketList*>(mBytes.data()); }

private:
    void Append(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        mBytes.insert(mBytes.end(), b, b + n);
    }
    std::vector<uint8_t> mBytes;
    uint32_t mCount = 0;
};

// A host time that falls in the middle of the given output tick.
inline MIDITimeStamp HostTimeOfTick(uint64_t tick) {
    return AudioConvertNanosToHostTime(tick * Kestrane::kNanosPerTick - 2000000 + Kestrane::kNanosPerTick / 2);
}

inline void* RefCon(uintptr_t value) { return reinterpret_cast<void*>(value); }

}  // namespace olmar::test
