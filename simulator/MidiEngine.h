// The kernel extension's side of the shared MIDI rings: it consumes the
// output rings at the MIDI wire rate, honouring each byte's delay, and
// produces into the input rings from the cable loopback or injected bytes.
#pragma once

#include "Device.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace olmar::sim {

constexpr uint64_t kNanosPerWireByte = 320000;  // 10 bits at 31250 baud: 3125 bytes a second

struct PortCounters {
    static constexpr size_t kRecent = 64;
    uint64_t bytesIn = 0;    // written into the input ring
    uint64_t bytesOut = 0;   // taken from the output ring and sent
    uint64_t bytesLost = 0;  // arrived while the input ring was full, or at a port the box lacks
    uint8_t recentOut[kRecent] = {};  // a ring, indexed by bytesOut
    // The last bytes sent, oldest first.
    std::vector<uint8_t> RecentOut() const {
        std::vector<uint8_t> out;
        size_t n = bytesOut < kRecent ? size_t(bytesOut) : kRecent;
        for (size_t i = 0; i < n; ++i) out.push_back(recentOut[(bytesOut - n + i) % kRecent]);
        return out;
    }
};

struct SentByte {
    int box;
    int port;
    uint8_t byte;
    uint32_t delay;
    uint64_t startNanos;  // when its first bit goes on the wire
};

class MidiEngine {
public:
    MidiEngine(uint8_t* memory, const Device& device);

    // One pass over every ring at time now (CLOCK_MONOTONIC nanoseconds).
    // Bytes that left an output port are added to *sent. True when bytes
    // went into an input ring: one batch, one notification.
    bool Pass(uint64_t now, std::vector<SentByte>* sent);
    // Whether there are rings to watch or bytes to deliver.
    bool Busy() const;

    // Bytes arriving at a MIDI in port, the first at start, the others
    // spacing apart.
    void Inject(int box, int port, const std::vector<uint8_t>& bytes, uint64_t start, uint64_t spacing);
    void SetLoopback(int box, bool on) { mLoopback[box] = on; }
    bool Loopback(int box) const { return mLoopback[box]; }
    // A unit attached afresh starts with idle ports and clean counters.
    void ResetBox(int box);

    // Stores value into an index of a ring and leaves the ring alone until
    // the fault is cleared, when the index gets back what it held.
    void FaultIndex(uint32_t ring, bool writeIndex, uint32_t value);
    void ClearFault(uint32_t ring);
    void ClearFaults();
    bool Faulted(uint32_t ring) const { return mFaults[ring].has_value(); }

    bool unlimitedRate = false;
    bool loopbackDefault = false;  // what a unit attached afresh starts with

    const PortCounters& Counters(int box, int port) const { return mCounters[box][port]; }
    uint64_t badIndexPasses = 0;  // passes that skipped a ring whose peer index was out of range

private:
    struct Pending {
        uint8_t byte;
        uint64_t due;
    };
    struct OutState {
        bool idle = true;
        uint64_t wireFree = 0;   // when the wire can take the next byte
        uint64_t lastStart = 0;  // when the previous byte started
    };
    struct IndexFault {
        bool writeIndex;
        uint32_t saved;
    };

    Kestrane::MIDIRingBuffer* Ring(uint32_t number) const;
    void DrainOutput(int box, int port, uint64_t now, std::vector<SentByte>* sent);
    bool FillInput(int box, int port, uint64_t now);

    uint8_t* mMemory;
    const Device& mDevice;
    bool mLoopback[Kestrane::kMaxBoxes] = {};
    OutState mOut[Kestrane::kMaxBoxes][Kestrane::kMaxPorts];
    std::deque<Pending> mIn[Kestrane::kMaxBoxes][Kestrane::kMaxPorts];
    PortCounters mCounters[Kestrane::kMaxBoxes][Kestrane::kMaxPorts];
    // Our own cursors: the readIndex of each output ring, the writeIndex of
    // each input ring. The shared copies are only ever stored from these.
    uint32_t mOutRead[Kestrane::kRingsPerDirection] = {};
    uint32_t mInWrite[Kestrane::kRingsPerDirection] = {};
    std::optional<IndexFault> mFaults[Kestrane::kRingCount];
};

}  // namespace olmar::sim
