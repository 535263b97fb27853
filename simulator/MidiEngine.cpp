#include "MidiEngine.h"

using namespace Kestrane;

namespace olmar::sim {

namespace {

uint32_t LoadAcquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void StoreRelease(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
uint32_t Next(uint32_t i) { return (i + 1) % kRingSlots; }

}  // namespace

MidiEngine::MidiEngine(uint8_t* memory, const Device& device) : mMemory(memory), mDevice(device) {}

MIDIRingBuffer* MidiEngine::Ring(uint32_t number) const {
    return reinterpret_cast<MIDIRingBuffer*>(mMemory + size_t(number) * sizeof(MIDIRingBuffer));
}

bool MidiEngine::Pass(uint64_t now, std::vector<SentByte>* sent) {
    for (int b = 0; b < kMaxBoxes; ++b) {
        const Box& box = mDevice.boxes[b];
        if (!box.attached) continue;
        for (uint32_t p = 0; p < box.outPorts && p < uint32_t(kMaxPorts); ++p) DrainOutput(b, int(p), now, sent);
    }
    bool wrote = false;
    for (int b = 0; b < kMaxBoxes; ++b)
        for (int p = 0; p < kMaxPorts; ++p)
            if (!mIn[b][p].empty()) wrote |= FillInput(b, p, now);
    return wrote;
}

bool MidiEngine::Busy() const {
    for (int b = 0; b < kMaxBoxes; ++b) {
        if (mDevice.boxes[b].attached) return true;
        for (int p = 0; p < kMaxPorts; ++p)
            if (!mIn[b][p].empty()) return true;
    }
    return false;
}

void MidiEngine::DrainOutput(int box, int port, uint64_t now, std::vector<SentByte>* sent) {
    uint32_t number = RingNumber(kDirectionOutput, uint32_t(box), uint32_t(port));
    if (mFaults[number]) return;
    MIDIRingBuffer* ring = Ring(number);
    uint32_t& r = mOutRead[number - kRingsPerDirection];
    // One snapshot of the producer's index per pass; one we cannot trust is
    // never used to address a slot.
    uint32_t w = LoadAcquire(&ring->writeIndex);
    if (w >= kRingSlots) {
        ++badIndexPasses;
        return;
    }
    OutState& st = mOut[box][port];
    if (r == w) {
        st.idle = true;
        return;
    }
    if (st.idle) {
        // Nothing can have gone out before we saw it.
        st.idle = false;
        if (st.wireFree < now) st.wireFree = now;
    }
    uint32_t start = r;
    while (r != w) {
        uint32_t delay = ring->delayTicks[r];
        // The delay counts from the start of the byte before, which is never
        // later than the start of the packet before: no packet starts early.
        uint64_t due = st.wireFree;
        if (delay && st.lastStart + uint64_t(delay) * kNanosPerTick > due) due = st.lastStart + uint64_t(delay) * kNanosPerTick;
        if (due > now) break;
        uint8_t byte = ring->data[r];
        st.lastStart = due;
        st.wireFree = due + (unlimitedRate ? 0 : kNanosPerWireByte);
        PortCounters& c = mCounters[box][port];
        c.recentOut[c.bytesOut % PortCounters::kRecent] = byte;
        ++c.bytesOut;
        if (sent) sent->push_back({box, port, byte, delay, due});
        if (mLoopback[box]) {
            // The byte is whole at the far end once its last bit is there.
            mIn[box][port].push_back({byte, due + kNanosPerWireByte});
        }
        r = Next(r);
    }
    if (r != start) StoreRelease(&ring->readIndex, r);
}

bool MidiEngine::FillInput(int box, int port, uint64_t now) {
    std::deque<Pending>& queue = mIn[box][port];
    PortCounters& counters = mCounters[box][port];
    const Box& b = mDevice.boxes[box];
    if (!b.attached || uint32_t(port) >= b.inPorts) {
        // No such MIDI in: what arrives there goes nowhere.
        while (!queue.empty() && queue.front().due <= now) {
            queue.pop_front();
            ++counters.bytesLost;
        }
        return false;
    }
    uint32_t number = RingNumber(kDirectionInput, uint32_t(box), uint32_t(port));
    if (mFaults[number] || queue.front().due > now) return false;
    MIDIRingBuffer* ring = Ring(number);
    uint32_t r = LoadAcquire(&ring->readIndex);
    if (r >= kRingSlots) {
        ++badIndexPasses;
        return false;
    }
    uint32_t& w = mInWrite[number];
    uint32_t written = 0;
    while (!queue.empty() && queue.front().due <= now) {
        Pending p = queue.front();
        queue.pop_front();
        // Never onto an unread slot: a full ring loses the new byte.
        if (Next(w) == r) {
            ++counters.bytesLost;
            continue;
        }
        ring->data[w] = p.byte;
        ring->timeNanos[w] = p.due;
        w = Next(w);
        ++written;
    }
    if (!written) return false;
    StoreRelease(&ring->writeIndex, w);
    counters.bytesIn += written;
    return true;
}

void MidiEngine::Inject(int box, int port, const std::vector<uint8_t>& bytes, uint64_t start, uint64_t spacing) {
    std::deque<Pending>& queue = mIn[box][port];
    // Arrival times never go backwards, whatever was queued before.
    uint64_t t = start;
    if (!queue.empty() && queue.back().due > t) t = queue.back().due;
    for (uint8_t b : bytes) {
        queue.push_back({b, t});
        t += spacing;
    }
}

void MidiEngine::ResetBox(int box) {
    for (int p = 0; p < kMaxPorts; ++p) {
        mOut[box][p] = OutState{};
        mIn[box][p].clear();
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
}

void MidiEngine::ClearFaults() {
    for (uint32_t i = 0; i < kRingCount; ++i) ClearFault(i);
}

}  // namespace olmar::sim
