// The kernel extension's side of the shared MIDI rings: once per bus cycle it
// consumes the output rings at the MIDI wire rate, honouring each byte's
// delay, and produces into the input rings from the cable loopback or
// injected bytes.
#pragma once

#include "Device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace olmar::sim {

constexpr uint64_t kNanosPerWireByte = 320000;  // 10 bits at 31250 baud: 3125 bytes a second
constexpr uint64_t kNanosPerCycle = Kestrane::kNanosPerTick;  // one FireWire bus cycle

struct PortCounters {
    static constexpr size_t kRecent = 64;
    uint64_t bytesIn = 0;  // written into the input ring
    uint64_t bytesOut = 0;  // taken from the output ring and sent
    uint64_t bytesLost = 0;  // arrived while the input ring (or the port's queue) was full, or at a port the box lacks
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

// When olmar-sim posts the data-received completion (interrupt moderation):
// in the cycle a byte arrives after kQuietCycles cycles that brought none;
// while bytes keep coming, at intervals that double from one cycle up to the
// longest interval (by default kMaxInterval: 1, 2, 4, then 6; run's
// --completion-interval-max sets it), so that a steady stream wakes the plug-in
// every few cycles rather than every one. Bytes not announced yet are
// announced when their interval is up, whether more came or not; kQuietCycles
// quiet cycles in a row start over. A port that sends back to back brings a
// byte every 2.56 cycles (320 µs at 31250 baud), one or two quiet cycles
// apart: that is a stream, and so are many such ports whose bytes fall in
// the same cycles, which one quiet cycle would have announced one by one.
// Once the interval is at its longest, the passes in between would only
// fill rings that nobody reads before the next completion: the engine then
// passes once per interval, in the cycle the next completion is due
// (NextPass), and a pass of such a span that wrote nothing, or one that
// comes kQuietCycles or more cycles later than planned, starts over as
// quiet cycles do.
class CompletionModerator {
public:
    static constexpr uint64_t kMaxInterval = 6;  // cycles: at most 750 µs between completions under load
    static constexpr uint64_t kLongestInterval = 64;  // the most run accepts: 8 ms
    static constexpr uint64_t kQuietCycles = 3;  // cycles without a byte that end a stream

    // The longest interval, 1 (a completion every cycle that wrote) to kLongestInterval.
    explicit CompletionModerator(uint64_t maxInterval = kMaxInterval)
        : mMaxInterval(maxInterval < 1                  ? 1
                       : maxInterval > kLongestInterval ? kLongestInterval
                                                        : maxInterval) {}
    uint64_t MaxInterval() const { return mMaxInterval; }

    // A pass in bus cycle `cycle` (cycles only go forward) that wrote bytes
    // into an input ring or not; true when it posts the completion.
    bool Pass(uint64_t cycle, bool wrote);
    // Bytes written that no completion has announced yet.
    bool Pending() const { return mPending; }
    // The cycle of the next pass the input needs after a pass in `cycle`:
    // the next one, or while a steady stream is announced at the longest
    // interval, the cycle its next completion is due.
    uint64_t NextPass(uint64_t cycle) const { return mSpanEnd > cycle ? mSpanEnd : cycle + 1; }

private:
    static constexpr uint64_t kNever = ~uint64_t(0);
    uint64_t mMaxInterval;
    bool mPending = false;
    uint64_t mLastWrite = kNever;  // the last cycle that wrote
    uint64_t mNext = 0;  // the first cycle that may post again
    uint64_t mInterval = 1;
    uint64_t mSpanEnd = 0;  // the pass planned after a span of cycles without one; 0: none
};

// How the engine runs, the paragraph of `olmar-sim --help`.
inline constexpr const char kEngineHelp[] =
    "\n"
    "The MIDI engine makes one pass over the rings every 125 us bus cycle while a\n"
    "unit is attached. It posts the data-received completion in the cycle bytes\n"
    "arrive after 3 cycles without any; while bytes keep arriving (fewer than 3\n"
    "quiet cycles apart, as from a port that sends back to back), every 2, 4\n"
    "and then 6 cycles (interrupt moderation), and what came meanwhile when\n"
    "the interval is up. At its longest it passes once per interval, in the\n"
    "cycle of the next completion; a pass that wrote nothing goes back to one\n"
    "every cycle. run --completion-interval-max N makes the longest interval N\n"
    "cycles instead of 6 (1 to 64; 1 posts in every cycle that brought bytes:\n"
    "the least input latency under load, for the most wake-ups). After 8 ms\n"
    "with nothing to do it\n"
    "sleeps until a client writes an output ring (a userfaultfd write watch\n"
    "each client hands over on its mapping); woken, it lifts the protection\n"
    "of the ring written first and passes as soon as the write shows (waiting\n"
    "up to 200 us). Where the kernel refuses userfaultfd it looks every 2 ms.\n"
    "\"status\" says which (idleWake, engineState).\n";

class MidiEngine {
public:
    // Bytes waiting to arrive at one MIDI in port: a whole output ring's worth
    // of loopback a few times over, with room for injected bytes.
    static constexpr uint32_t kInQueueSize = 4096;

    MidiEngine(uint8_t* memory, const Device& device);

    // One pass: the producers' indices are read first, then the time from
    // clock, so that the pass's time is never before what its snapshot shows
    // was written. Bytes that left an output port are appended to *sent. True
    // when bytes went into an input ring, or arrived at one that is full:
    // one batch, one notification.
    bool Pass(uint64_t (*clock)(), std::vector<SentByte>* sent);
    // The same at a time the caller chooses (benchmarks, fuzzing).
    bool Pass(uint64_t now, std::vector<SentByte>* sent);
    // Whether there are rings to watch or bytes to deliver.
    bool Busy() const;
    // Whether the last pass found nothing to do: no output ring with bytes
    // unseen or unsent, nothing on its way in.
    bool Idle() const { return mActiveCount == 0 && mPending == 0; }
    // Whether an output ring shows bytes that the last pass had not seen.
    bool OutputWritten() const;
    // Waits, giving the processor away, until OutputWritten or for at most
    // `nanos` by `clock`; whether it saw the write.
    bool AwaitOutput(uint64_t (*clock)(), uint64_t nanos) const;
    // When the last pass ran (CLOCK_MONOTONIC nanoseconds).
    uint64_t LastPassNanos() const { return mLastPass; }

    // Bytes arriving at a MIDI in port, the first at start, the others
    // spacing apart. False, and nothing queued, when they do not all fit.
    bool Inject(int box, int port, const std::vector<uint8_t>& bytes, uint64_t start, uint64_t spacing);
    // Room left in a port's queue of arriving bytes.
    uint32_t InQueueRoom(int box, int port) const {
        return kInQueueSize - mIn[size_t(box * Kestrane::kMaxPorts + port)].count;
    }
    void SetLoopback(int box, bool on) { mLoopback[box] = on; }
    bool Loopback(int box) const { return mLoopback[box]; }
    // A unit attached afresh starts with idle ports, clean counters and
    // empty output rings.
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
    // Arrivals in time order, a fixed ring so that nothing is allocated per byte.
    struct InQueue {
        uint64_t due[kInQueueSize];
        uint8_t byte[kInQueueSize];
        uint32_t head = 0;
        uint32_t count = 0;
        uint64_t Front() const { return due[head]; }
        uint64_t Back() const { return due[(head + count - 1) % kInQueueSize]; }
        void Push(uint8_t b, uint64_t t) {
            uint32_t i = (head + count++) % kInQueueSize;
            byte[i] = b;
            due[i] = t;
        }
        void Pop() {
            head = (head + 1) % kInQueueSize;
            --count;
        }
    };
    struct OutState {
        uint32_t seen = 0;  // the snapshot of writeIndex last taken: slots before it have a seen time
        uint64_t wireFree = 0;  // when the wire can take the next byte
        uint64_t packetStart = 0;  // when the last byte that began a packet started
        uint64_t headDue = 0;  // when the next byte can start, once worked out (0: not yet)
    };
    struct IndexFault {
        bool writeIndex;
        uint32_t saved;
    };
    static constexpr uint32_t kNotQuiet = ~0u;

    Kestrane::MIDIRingBuffer* Ring(uint32_t number) const;
    void Snapshot();
    bool Work(uint64_t now, std::vector<SentByte>* sent);
    void DrainOutput(int box, int port, uint64_t now, std::vector<SentByte>* sent);
    bool FillInput(int box, int port, uint64_t now);
    InQueue& Queue(int box, int port) { return mIn[size_t(box * Kestrane::kMaxPorts + port)]; }

    uint8_t* mMemory;
    const Device& mDevice;
    bool mLoopback[Kestrane::kMaxBoxes] = {};
    OutState mOut[Kestrane::kMaxBoxes][Kestrane::kMaxPorts];
    std::unique_ptr<InQueue[]> mIn;  // box * kMaxPorts + port
    // The arrival of each queue's first byte (kNoArrival when it is empty),
    // side by side, so that a pass finds the queues with a byte due without
    // touching the queues themselves.
    static constexpr uint64_t kNoArrival = ~uint64_t(0);
    uint64_t mInDue[size_t(Kestrane::kMaxBoxes) * Kestrane::kMaxPorts];
    uint32_t mPending = 0;  // bytes in all the queues
    // The time of the pass whose snapshot first showed each output slot: no
    // byte starts before the producer can have written it.
    std::unique_ptr<uint64_t[]> mSeenAt;  // (ring - kRingsPerDirection) * kRingSlots + slot
    // The pass's snapshot of writeIndex of each output ring that needs work,
    // and which rings those are (box * kMaxPorts + port), in pass order.
    uint32_t mSnapshot[Kestrane::kRingsPerDirection] = {};
    uint16_t mActive[Kestrane::kRingsPerDirection] = {};
    uint32_t mActiveCount = 0;
    uint64_t mLastPass = 0;
    // Per output ring, the writeIndex at which it has nothing unseen and
    // nothing unsent (kNotQuiet when it has), so that an idle pass costs one
    // index load and one compare per ring.
    uint32_t mQuiet[Kestrane::kRingsPerDirection];
    bool mOutFaulted[Kestrane::kRingsPerDirection] = {};
    PortCounters mCounters[Kestrane::kMaxBoxes][Kestrane::kMaxPorts];
    // Our own cursors: the readIndex of each output ring, the writeIndex of
    // each input ring. The shared copies are only ever stored from these.
    uint32_t mOutRead[Kestrane::kRingsPerDirection] = {};
    uint32_t mInWrite[Kestrane::kRingsPerDirection] = {};
    std::optional<IndexFault> mFaults[Kestrane::kRingCount];
};

}  // namespace olmar::sim
