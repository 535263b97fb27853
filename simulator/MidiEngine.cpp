// The MIDI engine: the wire model of the output rings, the arrivals into the
// input rings, and the index faults that make olmar-sim leave a ring alone.
#include "MidiEngine.h"

#include <MIDIStatus.h>

#include <sched.h>

using namespace Kestrane;

namespace olmar::sim {

namespace {

uint32_t LoadAcquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void StoreRelease(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
uint32_t Next(uint32_t i) { return (i + 1) % kRingSlots; }

}  // namespace

MidiEngine::MidiEngine(uint8_t* memory, const Device& device)
    : mMemory(memory),
      mDevice(device),
      mIn(new InQueue[size_t(kMaxBoxes) * kMaxPorts]),
      mSeenAt(new uint64_t[size_t(kRingsPerDirection) * kRingSlots]()) {
    for (uint32_t& q : mQuiet) q = kNotQuiet;
    for (uint64_t& d : mInDue) d = kNoArrival;
}

MIDIRingBuffer* MidiEngine::Ring(uint32_t number) const {
    return reinterpret_cast<MIDIRingBuffer*>(mMemory + size_t(number) * sizeof(MIDIRingBuffer));
}

bool MidiEngine::Pass(uint64_t (*clock)(), std::vector<SentByte>* sent) {
    Snapshot();
    return Work(clock(), sent);
}

bool MidiEngine::Pass(uint64_t now, std::vector<SentByte>* sent) {
    Snapshot();
    return Work(now, sent);
}

bool MidiEngine::Busy() const {
    if (mPending) return true;
    for (int b = 0; b < kMaxBoxes; ++b)
        if (mDevice.boxes[b].attached) return true;
    return false;
}

// One snapshot of each producer's index per pass; one we cannot trust is
// never used to address a slot.
void MidiEngine::Snapshot() {
    mActiveCount = 0;
    for (int b = 0; b < kMaxBoxes; ++b) {
        const Box& box = mDevice.boxes[b];
        if (!box.attached) continue;
        uint32_t base = uint32_t(b) * kMaxPorts;
        for (uint32_t i = base; i < base + box.outPorts && i < base + kMaxPorts; ++i) {
            if (mOutFaulted[i]) continue;
            uint32_t w = LoadAcquire(&Ring(i + kRingsPerDirection)->writeIndex);
            if (w >= kRingSlots) {
                ++badIndexPasses;
                continue;
            }
            if (w == mQuiet[i]) continue;
            mSnapshot[i] = w;
            mActive[mActiveCount++] = uint16_t(i);
        }
    }
}

bool MidiEngine::OutputWritten() const {
    for (int b = 0; b < kMaxBoxes; ++b) {
        const Box& box = mDevice.boxes[b];
        if (!box.attached) continue;
        const uint32_t base = uint32_t(b) * kMaxPorts;
        for (uint32_t i = base; i < base + box.outPorts && i < base + kMaxPorts; ++i)
            if (!mOutFaulted[i] && LoadAcquire(&Ring(i + kRingsPerDirection)->writeIndex) != mQuiet[i]) return true;
    }
    return false;
}

bool MidiEngine::AwaitOutput(uint64_t (*clock)(), uint64_t nanos) const {
    for (const uint64_t until = clock() + nanos; clock() < until;) {
        if (OutputWritten()) return true;
        sched_yield();
    }
    return OutputWritten();
}

bool CompletionModerator::Pass(uint64_t cycle, bool wrote) {
    // The planned pass of a span continues the stream when the pass that
    // planned it wrote; any other pass does when one of the last
    // kQuietCycles cycles wrote. A late pass counts the cycles it missed.
    const uint64_t continues = (mSpanEnd ? mSpanEnd : mLastWrite + 1) + kQuietCycles - 1;
    mSpanEnd = 0;
    if (wrote) {
        const bool afterQuiet = mLastWrite == kNever || cycle > continues;
        mLastWrite = cycle;
        mPending = true;
        if (afterQuiet) {
            mInterval = 1;
            mNext = cycle;
        }
    }
    if (!mPending || cycle < mNext) return false;
    mPending = false;
    const bool steady = mInterval == mMaxInterval;
    mNext = cycle + mInterval;
    mInterval = mInterval * 2 < mMaxInterval ? mInterval * 2 : mMaxInterval;
    if (steady && wrote) mSpanEnd = mNext;
    return true;
}

bool MidiEngine::Work(uint64_t now, std::vector<SentByte>* sent) {
    mLastPass = now;
    // The slots a pass reads and writes were last touched by the other
    // process, often on another core: ask for them all before the first is
    // needed, so that their misses overlap instead of coming one by one.
    for (uint32_t a = 0; a < mActiveCount; ++a) {
        const uint32_t i = mActive[a];
        if (mOut[i / kMaxPorts][i % kMaxPorts].headDue > now) continue;
        const MIDIRingBuffer* ring = Ring(i + kRingsPerDirection);
        __builtin_prefetch(&ring->delayTicks[mOutRead[i]]);
        __builtin_prefetch(&ring->data[mOutRead[i]]);
        __builtin_prefetch(&mSeenAt[size_t(i) * kRingSlots + mOutRead[i]]);
    }
    if (mPending)
        for (uint32_t q = 0; q < kRingsPerDirection; ++q)
            if (mInDue[q] <= now) {
                MIDIRingBuffer* ring = Ring(q);
                __builtin_prefetch(&ring->readIndex);
                __builtin_prefetch(&ring->data[mInWrite[q]], 1);
                __builtin_prefetch(&ring->timeNanos[mInWrite[q]], 1);
                __builtin_prefetch(&mIn[q].head);
            }
    for (uint32_t a = 0; a < mActiveCount; ++a) {
        uint32_t i = mActive[a];
        DrainOutput(int(i / kMaxPorts), int(i % kMaxPorts), now, sent);
        mQuiet[i] = mOutRead[i] == mSnapshot[i] ? mSnapshot[i] : kNotQuiet;
    }
    if (!mPending) return false;
    bool wrote = false;
    for (int q = 0; q < kMaxBoxes * kMaxPorts; ++q)
        if (mInDue[q] <= now) wrote |= FillInput(q / kMaxPorts, q % kMaxPorts, now);
    return wrote;
}

void MidiEngine::DrainOutput(int box, int port, uint64_t now, std::vector<SentByte>* sent) {
    uint32_t i = uint32_t(box) * kMaxPorts + uint32_t(port);
    uint32_t w = mSnapshot[i];
    OutState& st = mOut[box][port];
    uint64_t* seenAt = &mSeenAt[size_t(i) * kRingSlots];
    // What this snapshot shows for the first time was written before now.
    for (uint32_t s = st.seen; s != w; s = Next(s)) seenAt[s] = now;
    st.seen = w;
    uint32_t& r = mOutRead[i];
    // The next byte's start does not change while it waits: a pass before
    // it leaves the slots alone.
    if (r == w || st.headDue > now) return;
    MIDIRingBuffer* ring = Ring(i + kRingsPerDirection);
    uint32_t start = r;
    st.headDue = 0;
    while (r != w) {
        uint32_t delay = ring->delayTicks[r];
        uint8_t byte = ring->data[r];
        // After the byte before has left, never before we saw this one, and
        // the delay counted from the start of the packet before: the ticks
        // between two packets are between their first bytes, so a stream of
        // timed messages keeps its times however long its messages are. The
        // ring marks where a packet begins only through its delay; a byte
        // with none begins one when it is a status byte.
        uint64_t due = st.wireFree > seenAt[r] ? st.wireFree : seenAt[r];
        if (delay && st.packetStart + uint64_t(delay) * kNanosPerTick > due)
            due = st.packetStart + uint64_t(delay) * kNanosPerTick;
        if (due > now) {
            st.headDue = due;
            break;
        }
        if (delay || olmar::midi::IsStatus(byte)) st.packetStart = due;
        st.wireFree = due + (unlimitedRate ? 0 : kNanosPerWireByte);
        PortCounters& c = mCounters[box][port];
        c.recentOut[c.bytesOut % PortCounters::kRecent] = byte;
        ++c.bytesOut;
        if (sent) sent->push_back({box, port, byte, delay, due});
        if (mLoopback[box]) {
            // The byte is whole at the far end once its last bit is there.
            InQueue& q = Queue(box, port);
            if (q.count < kInQueueSize) {
                if (!q.count) mInDue[i] = due + kNanosPerWireByte;
                q.Push(byte, due + kNanosPerWireByte);
                ++mPending;
            } else {
                ++c.bytesLost;
            }
        }
        r = Next(r);
    }
    if (r != start) StoreRelease(&ring->readIndex, r);
}

bool MidiEngine::FillInput(int box, int port, uint64_t now) {
    const size_t q = size_t(box * kMaxPorts + port);
    InQueue& queue = mIn[q];
    PortCounters& counters = mCounters[box][port];
    const Box& b = mDevice.boxes[box];
    if (!b.attached || uint32_t(port) >= b.inPorts) {
        // No such MIDI in: what arrives there goes nowhere.
        while (queue.count && queue.Front() <= now) {
            queue.Pop();
            --mPending;
            ++counters.bytesLost;
        }
        mInDue[q] = queue.count ? queue.Front() : kNoArrival;
        return false;
    }
    uint32_t number = RingNumber(kDirectionInput, uint32_t(box), uint32_t(port));
    if (mFaults[number] || queue.Front() > now) return false;
    MIDIRingBuffer* ring = Ring(number);
    uint32_t r = LoadAcquire(&ring->readIndex);
    if (r >= kRingSlots) {
        ++badIndexPasses;
        return false;
    }
    uint32_t& w = mInWrite[number];
    uint32_t written = 0;
    bool lost = false;
    while (queue.count && queue.Front() <= now) {
        uint8_t byte = queue.byte[queue.head];
        uint64_t due = queue.Front();
        queue.Pop();
        --mPending;
        // Never onto an unread slot: a full ring loses the new byte.
        if (Next(w) == r) {
            ++counters.bytesLost;
            lost = true;
            continue;
        }
        ring->data[w] = byte;
        ring->timeNanos[w] = due;
        w = Next(w);
        ++written;
    }
    mInDue[q] = queue.count ? queue.Front() : kNoArrival;
    // A full ring is announced too: the plug-in may have missed the
    // completion that filled it, and without one it never reads again.
    if (!written) return lost;
    StoreRelease(&ring->writeIndex, w);
    counters.bytesIn += written;
    return true;
}

bool MidiEngine::Inject(int box, int port, const std::vector<uint8_t>& bytes, uint64_t start, uint64_t spacing) {
    InQueue& queue = Queue(box, port);
    if (bytes.size() > kInQueueSize - queue.count) return false;
    // Arrival times never go backwards, whatever was queued before.
    uint64_t t = start;
    if (queue.count && queue.Back() > t) t = queue.Back();
    if (!queue.count && !bytes.empty()) mInDue[size_t(box * kMaxPorts + port)] = t;
    for (uint8_t b : bytes) {
        queue.Push(b, t);
        t += spacing;
    }
    mPending += uint32_t(bytes.size());
    return true;
}

void MidiEngine::ResetBox(int box) {
    for (int p = 0; p < kMaxPorts; ++p) {
        mOut[box][p] = OutState{};
        uint32_t i = uint32_t(box) * kMaxPorts + uint32_t(p);
        // What was queued for a unit that went is not this unit's: its
        // output rings start empty, as the kernel extension discards what
        // it held for a unit it no longer had.
        MIDIRingBuffer* out = Ring(i + kRingsPerDirection);
        if (const uint32_t w = LoadAcquire(&out->writeIndex); w < kRingSlots && !mOutFaulted[i]) {
            mOutRead[i] = w;
            StoreRelease(&out->readIndex, w);
        }
        mOut[box][p].seen = mOutRead[i];
        mQuiet[i] = kNotQuiet;
        InQueue& q = Queue(box, p);
        mPending -= q.count;
        q.head = q.count = 0;
        mInDue[i] = kNoArrival;
        mCounters[box][p] = PortCounters{};
    }
    mLoopback[box] = loopbackDefault;
}

void MidiEngine::FaultIndex(uint32_t ring, bool writeIndex, uint32_t value) {
    MIDIRingBuffer* r = Ring(ring);
    uint32_t* index = writeIndex ? &r->writeIndex : &r->readIndex;
    uint32_t saved = mFaults[ring] && mFaults[ring]->writeIndex == writeIndex ? mFaults[ring]->saved : *index;
    if (mFaults[ring] && mFaults[ring]->writeIndex != writeIndex) ClearFault(ring);
    mFaults[ring] = IndexFault{writeIndex, saved};
    if (ring >= kRingsPerDirection) {
        mOutFaulted[ring - kRingsPerDirection] = true;
        mQuiet[ring - kRingsPerDirection] = kNotQuiet;
    }
    StoreRelease(index, value);
}

void MidiEngine::ClearFault(uint32_t ring) {
    if (!mFaults[ring]) return;
    MIDIRingBuffer* r = Ring(ring);
    bool input = ring < kRingsPerDirection;
    uint32_t* index = mFaults[ring]->writeIndex ? &r->writeIndex : &r->readIndex;
    // Our own index gets our cursor back; the peer's what it held before.
    bool ours = input == mFaults[ring]->writeIndex;
    uint32_t value = ours ? (input ? mInWrite[ring] : mOutRead[ring - kRingsPerDirection]) : mFaults[ring]->saved;
    StoreRelease(index, value);
    mFaults[ring].reset();
    if (ring >= kRingsPerDirection) mOutFaulted[ring - kRingsPerDirection] = false;
}

void MidiEngine::ClearFaults() {
    for (uint32_t i = 0; i < kRingCount; ++i) ClearFault(i);
}

}  // namespace olmar::sim
