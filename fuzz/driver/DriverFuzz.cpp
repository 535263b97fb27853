// The plug-in's two real-time paths over a shared block whose every index
// and byte the other side may have written: the input pass, with sources
// enabled and disabled in between, and Send with arbitrary packet lists.
//
// The input is a sequence of steps, each an opcode byte and its operands:
//   0 ring PORT WRITE READ BYTES...  indices and pending bytes of an input ring
//   1 enable PORT ON                 EnableSource for one of the sources
//   2 pass                           the input pass, its deliveries checked
//   3 send PORT WRITE READ LIST...   Send into an output ring, checked
//
// What must hold, beyond not crashing: a delivered list holds packets of 1
// to 4 bytes, each stamped with the arrival of a byte of that port's
// pending run, and never starts with a data byte unless the port was in
// system exclusive; the packets are, in order, what the parser's rules give
// fed the pending bytes one at a time, and leave the port's parser as they
// would; the pass consumes exactly the rings of enabled in-ports with sound
// indices. Send never moves writeIndex past readIndex, writes
// whole packets only (a prefix of the list, up to the first that does not
// fit) and touches no slot outside what it wrote.
#include "../FuzzCheck.h"
#include "../../tests/midi-driver/DriverFixture.h"

#include "MIDIParser.h"
#include "MIDIServer.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Kestrane;
using olmar::test::SharedBlock;

namespace {

struct Port {
    uint32_t box, port;
};
// Five in-ports, and one ring the driver has no port for (box 0 has two).
constexpr Port kInRings[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {0, 2}};
constexpr size_t kInPorts = 5;
constexpr Port kOutRings[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {4, 31}};
// Each input slot's arrival time names the slot: (slot + 1) ms, which is a
// whole number of host ticks.
constexpr uint64_t kHostTicksPerSlot = 24000;

// What the parser must know of a port: whether it is in system exclusive.
struct Model {
    bool inSysEx = false;
    std::vector<uint32_t> pending;  // the slots this pass reads, in order
    size_t next = 0;  // the first of them not yet stepped over
    // What the rules deliver for the pending bytes one at a time: the slot of
    // each message's last byte and its bytes; and the parser after them.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rules;
    size_t checked = 0;
    ParserState after{};
    void Step(uint8_t b) {
        if (b == 0xF8 || b == 0xFE) return;
        if (inSysEx && (b < 0x80 || b == 0xF7)) return;
        inSysEx = b == 0xF0;
    }
};

struct Rig {
    SharedBlock block;
    Vade1394REZIDriver* driver = new Vade1394REZIDriver;
    Vade1394REZIDriverAccess inside{*driver};
    Model models[kInPorts];
    bool passing = false;
    const uint8_t* ringData(size_t i) { return block.In(kInRings[i].box, kInRings[i].port)->data; }

    Rig() {
        olmar::midi::RegisterDriver(driver->Self(), "Kestrane1394MidiPlugin-fuzz");
        inside.mMIDIInfo.numBoxes = 2;
        inside.mMIDIInfo.numOutPorts[0] = inside.mMIDIInfo.numInPorts[0] = 2;
        inside.mMIDIInfo.numOutPorts[1] = inside.mMIDIInfo.numInPorts[1] = 3;
        MIDIDeviceListRef list = olmar::midi::CreateDeviceList("Kestrane1394MidiPlugin-fuzz");
        FUZZ_CHECK(inside.CreateRequiredMIDIDevices(list));
        olmar::midi::DisposeDeviceList(list);
        for (size_t i = 0; i < kInPorts; ++i) FUZZ_CHECK(inside.mSources[kInRings[i].box][kInRings[i].port] != 0);
        inside.mSharedMemory = block.base();
        olmar::midi::SetReceivedHook(&Rig::Received, this);
    }

    void Reset() {
        std::memset(block.base(), 0, kSharedMemorySize);
        for (const Port& p : kInRings)
            for (uint32_t s = 0; s < kRingSlots; ++s) block.In(p.box, p.port)->timeNanos[s] = (s + 1) * 1000000ull;
        for (size_t i = 0; i < kInPorts; ++i) Enable(i, false);
    }

    void Enable(size_t i, bool on) {
        const uint32_t b = kInRings[i].box, p = kInRings[i].port;
        // Off first: the parser starts over either way.
        driver->EnableSource(inside.mSources[b][p], false);
        models[i] = Model();
        if (!on) return;
        // Enabling reads what waits at once: a pass that counts the port in.
        inside.mSourceEnabled[b][p] = 1;
        PassOf([&] { driver->EnableSource(inside.mSources[b][p], true); });
    }

    static void Received(MIDIEndpointRef source, const MIDIPacketList* list, void* context) {
        auto& rig = *static_cast<Rig*>(context);
        FUZZ_CHECK(rig.passing);
        size_t i = 0;
        while (i < kInPorts && rig.inside.mSources[kInRings[i].box][kInRings[i].port] != source) ++i;
        FUZZ_CHECK(i < kInPorts);
        FUZZ_CHECK(list->numPackets >= 1);
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 n = 0; n < list->numPackets; ++n, packet = MIDIPacketNext(packet)) rig.Check(i, *packet);
    }

    // A delivered packet, in the order of its port's bytes.
    void Check(size_t i, const MIDIPacket& packet) {
        FUZZ_CHECK(packet.length >= 1 && packet.length <= 4);
        FUZZ_CHECK(packet.timeStamp % kHostTicksPerSlot == 0 && packet.timeStamp >= kHostTicksPerSlot);
        const uint64_t slot = packet.timeStamp / kHostTicksPerSlot - 1;
        Model& m = models[i];
        size_t k = m.next;
        while (k < m.pending.size() && m.pending[k] != slot) ++k;
        FUZZ_CHECK(k < m.pending.size());  // a byte of this pass, not before the last delivery's
        for (; m.next < k; ++m.next) m.Step(ringData(i)[m.pending[m.next]]);
        if (packet.data[0] < 0x80) FUZZ_CHECK(m.inSysEx);
        FUZZ_CHECK(m.checked < m.rules.size());
        const auto& [ruleSlot, ruleBytes] = m.rules[m.checked++];
        FUZZ_CHECK(slot == ruleSlot && packet.length == ruleBytes.size() &&
                   std::equal(ruleBytes.begin(), ruleBytes.end(), packet.data));
    }

    ParserState& Parser(size_t i) { return inside.mParserState[kInRings[i].box][kInRings[i].port]; }

    // The rules byte by byte over a port's pending bytes, from its parser as it is.
    void ByTheRules(size_t i) {
        Model& m = models[i];
        m.rules.clear();
        m.checked = 0;
        m.after = Parser(i);
        for (const uint32_t slot : m.pending)
            ParseMIDIRun(m.after, ringData(i) + slot, 1, [&](size_t, const uint8_t* message, uint32_t length) {
                m.rules.push_back({slot, std::vector<uint8_t>(message, message + length)});
            });
    }

    void Pass() {
        PassOf([&] { inside.MIDIDataReceived(); });
    }

    // run makes one pass (a notification, or a source enabled).
    template <typename Run>
    void PassOf(Run run) {
        uint32_t before[std::size(kInRings)][2];
        bool read[std::size(kInRings)] = {};
        for (size_t i = 0; i < std::size(kInRings); ++i) {
            const MIDIRingBuffer* ring = block.In(kInRings[i].box, kInRings[i].port);
            before[i][0] = ring->writeIndex;
            before[i][1] = ring->readIndex;
            if (i >= kInPorts) continue;
            models[i].pending.clear();
            models[i].next = 0;
            read[i] = inside.mSourceEnabled[kInRings[i].box][kInRings[i].port] && RingIndexValid(before[i][0]) &&
                      RingIndexValid(before[i][1]);
            if (read[i])
                for (uint32_t s = before[i][1]; s != before[i][0]; s = RingAdvance(s)) models[i].pending.push_back(s);
            ByTheRules(i);
        }
        passing = true;
        run();
        passing = false;
        for (size_t i = 0; i < std::size(kInRings); ++i) {
            const MIDIRingBuffer* ring = block.In(kInRings[i].box, kInRings[i].port);
            FUZZ_CHECK(ring->writeIndex == before[i][0]);
            FUZZ_CHECK(ring->readIndex == (read[i] ? before[i][0] : before[i][1]));
            if (i >= kInPorts) continue;
            Model& m = models[i];
            for (; m.next < m.pending.size(); ++m.next) m.Step(ringData(i)[m.pending[m.next]]);
            FUZZ_CHECK(m.checked == m.rules.size());
            const ParserState& now = Parser(i);
            FUZZ_CHECK(now.messageLength == m.after.messageLength &&
                       std::memcmp(now.messageBuffer, m.after.messageBuffer, now.messageLength) == 0 &&
                       now.bytesExpected == m.after.bytesExpected && now.runningStatus == m.after.runningStatus &&
                       now.inSysEx == m.after.inSysEx);
        }
    }
};

struct Input {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t u8() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    // Mostly a sound index; now and then any 16-bit value, or far out.
    uint32_t index() {
        const uint16_t v = u16();
        if (v >> 12 == 0xF) return v == 0xFFFF ? 0xFFFFFFFFu : v;
        return v & (kRingSlots - 1);
    }
};

void FillRing(Rig& rig, Input& in) {
    const Port& p = kInRings[in.u8() % std::size(kInRings)];
    MIDIRingBuffer* ring = rig.block.In(p.box, p.port);
    ring->writeIndex = in.index();
    ring->readIndex = in.index();
    if (!RingIndexValid(ring->writeIndex) || !RingIndexValid(ring->readIndex)) return;
    for (uint32_t s = ring->readIndex; s != ring->writeIndex && !in.empty(); s = RingAdvance(s))
        ring->data[s] = in.u8();
}

void Send(Rig& rig, Input& in) {
    const Port& p = kOutRings[in.u8() % std::size(kOutRings)];
    MIDIRingBuffer* ring = rig.block.Out(p.box, p.port);
    ring->writeIndex = in.index();
    ring->readIndex = in.index();

    std::vector<std::vector<uint8_t>> packets(in.u8() % 8);
    std::vector<uint8_t> list(4);
    const uint32_t count = uint32_t(packets.size());
    std::memcpy(list.data(), &count, 4);
    for (auto& packet : packets) {
        const uint8_t t = in.u8();
        const MIDITimeStamp time = t == 0 ? 0 : t == 1 ? ~0ull - in.u16() : MIDITimeStamp(in.u16()) * 24000 * t;
        uint16_t length = in.u8();
        if (length >= 250) length = uint16_t(200 + in.u16() % 1100);
        packet.resize(length);
        for (uint16_t b = 0; b < length; ++b) packet[b] = in.empty() ? uint8_t(b * 7) : in.u8();
        const size_t at = list.size();
        list.resize(at + kMIDIPacketHeaderSize + length);
        std::memcpy(list.data() + at, &time, 8);
        std::memcpy(list.data() + at + 8, &length, 2);
        std::copy(packet.begin(), packet.end(), list.begin() + long(at + kMIDIPacketHeaderSize));
    }

    const MIDIRingBuffer before = *ring;
    rig.driver->Send(reinterpret_cast<const MIDIPacketList*>(list.data()), olmar::test::RefCon(p.box),
                     olmar::test::RefCon(p.port));
    FUZZ_CHECK(ring->readIndex == before.readIndex);
    if (!RingIndexValid(before.writeIndex) || !RingIndexValid(before.readIndex)) {
        FUZZ_CHECK(std::memcmp(ring, &before, sizeof before) == 0);
        return;
    }
    uint32_t room = RingFree(before.writeIndex, before.readIndex), cursor = before.writeIndex;
    std::vector<bool> written(kRingSlots);
    for (const auto& packet : packets) {
        if (packet.size() > room) break;
        room -= uint32_t(packet.size());
        for (size_t b = 0; b < packet.size(); ++b) {
            FUZZ_CHECK(ring->data[cursor] == packet[b]);
            if (b != 0) FUZZ_CHECK(ring->delayTicks[cursor] == 0);
            written[cursor] = true;
            cursor = RingAdvance(cursor);
        }
    }
    FUZZ_CHECK(ring->writeIndex == cursor);
    for (uint32_t s = 0; s < kRingSlots; ++s)
        if (!written[s]) FUZZ_CHECK(ring->data[s] == before.data[s] && ring->delayTicks[s] == before.delayTicks[s]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    rig.Reset();
    Input in{data, size};
    while (!in.empty()) {
        switch (in.u8() % 4) {
        case 0: FillRing(rig, in); break;
        case 1: {
            const size_t port = in.u8() % kInPorts;
            rig.Enable(port, in.u8() & 1);
            break;
        }
        case 2: rig.Pass(); break;
        case 3: Send(rig, in); break;
        }
    }
    rig.Pass();
    return 0;
}
