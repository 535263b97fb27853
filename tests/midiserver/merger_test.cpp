// A destination's merger of its senders' lanes, against a ring that takes
// whole packets while they fit: what reaches the wire is valid MIDI whatever
// the mix of senders, packets wait for their time stamps, real-time bytes go
// first, each sender keeps its share, and every ending closes what is open.
#include "ChunkPool.h"
#include "DriverThread.h"
#include "MIDIWire.h"
#include "Merger.h"

#include <gtest/gtest.h>

#include <CoreAudio/HostTime.h>
#include <CoreMIDI/MIDIDriver.h>

#include <cstring>
#include <string>
#include <vector>

using namespace olmar::midi;

namespace {

using Bytes = std::vector<uint8_t>;

// The unit's output ring as the plug-in fills it: whole packets from the
// first on while they fit in `room`.
struct Ring {
    MIDIDriverInterface* table = nullptr;
    size_t room = 1023;
    Bytes bytes;
    std::vector<MIDITimeStamp> stamps;  // one per packet taken
    size_t lists = 0;

    static OSStatus Send(MIDIDriverRef ref, const MIDIPacketList* list, void*, void*) {
        Ring* self = reinterpret_cast<Ring*>(ref);  // the table's pointer is its first member
        ++self->lists;
        const MIDIPacket* packet = &list->packet[0];
        UInt32 n = 0;
        for (; n < list->numPackets; ++n, packet = MIDIPacketNext(packet)) {
            if (packet->length > self->room) break;
            self->room -= packet->length;
            self->bytes.insert(self->bytes.end(), packet->data, packet->data + packet->length);
            const MIDITimeStamp stamp = packet->timeStamp;
            self->stamps.push_back(stamp);
        }
        return n == list->numPackets ? 0 : MIDIPacketsCutStatus(n);
    }
};

MIDIDriverInterface gRingTable = {nullptr, nullptr, nullptr,    nullptr, nullptr, nullptr,
                                  nullptr, nullptr, Ring::Send, nullptr, nullptr, nullptr};

// A packet list: each packet's time stamp and bytes.
struct Packet {
    MIDITimeStamp stamp;
    Bytes bytes;
};
std::vector<uint8_t> List(const std::vector<Packet>& packets) {
    std::vector<uint8_t> list(4);
    const uint32_t count = uint32_t(packets.size());
    std::memcpy(list.data(), &count, 4);
    for (const Packet& p : packets) {
        const uint16_t length = uint16_t(p.bytes.size());
        const size_t at = list.size();
        list.resize(at + wire::kPacketHeader + p.bytes.size());
        std::memcpy(list.data() + at, &p.stamp, 8);
        std::memcpy(list.data() + at + 8, &length, 2);
        std::memcpy(list.data() + at + wire::kPacketHeader, p.bytes.data(), p.bytes.size());
    }
    return list;
}
const MIDIPacketList* AsList(const std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const MIDIPacketList*>(bytes.data());
}

Bytes Repeat(Bytes unit, size_t times, Bytes head = {}, Bytes tail = {}) {
    Bytes out = head;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

LoadedDriver Loaded(Ring* ring) {
    LoadedDriver loaded;
    loaded.identity = "test";
    loaded.driver = reinterpret_cast<MIDIDriverRef>(&ring->table);
    return loaded;
}

// One destination with its ring, on a clock of the test's own (starting
// now, so that host time stamps and nanoseconds agree).
struct Rig {
    Ring* ring = new Ring();
    DriverThread driver{Loaded(ring)};
    Merger merger{1, "\"Test\" (uniqueID 1)"};
    uint64_t now = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());

    Rig() {
        ring->table = &gRingTable;
        merger.target = {&driver, nullptr, nullptr};
    }
    ~Rig() { delete ring; }
    MIDITimeStamp host() const { return AudioConvertNanosToHostTime(now); }
    MIDITimeStamp in(uint64_t millis) const { return AudioConvertNanosToHostTime(now + millis * 1000000); }
    Merger::Result Send(Lane* lane, const std::vector<Packet>& packets, bool reserve = false) {
        const auto list = List(packets);
        return merger.Send(lane, AsList(list), true, reserve, now, host());
    }
    // The wire takes `bytes` a step; the merger is served each step.
    void Run(uint64_t millis, uint64_t step = 4, size_t bytes = 13) {
        for (uint64_t t = 0; t < millis; t += step) {
            now += step * 1000000;
            ring->room = std::min<size_t>(1023, ring->room + bytes);
            merger.Service(now, host());
        }
    }
};

// The wire's rules: every data byte under a status, every F0 ended by F7
// before any other status, only real-time bytes inside a sysex.
std::string WireFault(const Bytes& wire) {
    uint8_t running = 0, left = 0;
    bool inSysex = false;
    for (size_t i = 0; i < wire.size(); ++i) {
        const uint8_t b = wire[i];
        if (IsRealTime(b)) continue;
        if (inSysex) {
            if (IsEndOfSysEx(b))
                inSysex = false;
            else if (IsStatus(b))
                return "status " + std::to_string(b) + " inside a sysex at " + std::to_string(i);
            continue;
        }
        if (IsSysEx(b)) {
            if (left) return "F0 cuts a message at " + std::to_string(i);
            inSysex = true;
            running = 0;
        } else if (IsEndOfSysEx(b)) {
            return "F7 outside a sysex at " + std::to_string(i);
        } else if (IsStatus(b)) {
            if (left) return "a status cuts a message at " + std::to_string(i);
            running = IsChannel(b) ? b : 0;
            left = DataBytes(b);
        } else if (left) {
            --left;
        } else if (running) {
            left = uint8_t(DataBytes(running) - 1);
        } else {
            return "a data byte without its status at " + std::to_string(i);
        }
    }
    return inSysex ? "a sysex left open" : "";
}

}  // namespace

// Two senders at one destination, whatever they send when, make valid MIDI
// on the wire; the bytes each sent come in its own order.
TEST(Merger, MergesSendersIntoValidMIDI) {
    struct Step {
        int lane;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        size_t room;  // in the ring at the start
        std::vector<Step> steps;
        Bytes wire;
    };
    const Case cases[] = {
        {"a sysex in pieces keeps the wire until its F7",
         1023,
         {{0, {0xF0, 0x01, 0x02}}, {1, {0x90, 0x3C, 0x40}}, {0, {0x03, 0xF7}}},
         {0xF0, 0x01, 0x02, 0x03, 0xF7, 0x90, 0x3C, 0x40}},
        {"a real-time byte stands inside it",
         1023,
         {{0, {0xF0, 0x01, 0x02}}, {1, {0xF8}}, {0, {0x03, 0xF7}}},
         {0xF0, 0x01, 0x02, 0xF8, 0x03, 0xF7}},
        {"another's sysex waits for it too",
         1023,
         {{0, {0xF0, 0x01}}, {1, {0xF0, 0x02, 0xF7}}, {0, {0x03, 0xF7}}},
         {0xF0, 0x01, 0x03, 0xF7, 0xF0, 0x02, 0xF7}},
        {"running status gets its status back after another's",
         0,
         {{0, {0x90, 0x3C, 0x40}}, {1, {0x80, 0x3C, 0x40}}, {0, {0x3E, 0x40}}},
         {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x40, 0x90, 0x3E, 0x40}},
        {"running status kept where nothing came between",
         0,
         {{0, {0x90, 0x3C, 0x40}}, {0, {0x3E, 0x40}}},
         {0x90, 0x3C, 0x40, 0x3E, 0x40}},
        {"a message part-way through at a list's end waits until whole",
         1023,
         {{0, {0x90, 0x3C}}, {1, {0x80, 0x40, 0x00}}, {0, {0x40}}},
         {0x80, 0x40, 0x00, 0x90, 0x3C, 0x40}},
        {"data bytes with no status before them are dropped",
         1023,
         {{0, {0x3C, 0x40, 0x90, 0x3C, 0x40}}},
         {0x90, 0x3C, 0x40}},
        {"a status inside a sysex ends it with F7 first",
         1023,
         {{0, {0xF0, 0x01, 0x90, 0x3C, 0x40}}},
         {0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x40}},
        {"a stray F7 is dropped", 1023, {{0, {0xF7, 0xC0, 0x05}}}, {0xC0, 0x05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.ring->room = c.room;
        Lane* lanes[2] = {rig.merger.OpenLane(false), rig.merger.OpenLane(false)};
        for (const Step& step : c.steps) rig.Send(lanes[step.lane], {{0, step.bytes}});
        rig.Run(2000);
        EXPECT_EQ(rig.ring->bytes, c.wire);
        EXPECT_EQ(WireFault(rig.ring->bytes), "");
    }
}

// A long sysex in pieces beside another sender's notes and a third's one-list
// sysex: all of it arrives, valid, each sender's bytes in order.
TEST(Merger, ALongSysexBesideNotesAndAnotherSysexStaysWhole) {
    Rig rig;
    Lane* dump = rig.merger.OpenLane(false);
    Lane* notes = rig.merger.OpenLane(false);
    Lane* other = rig.merger.OpenLane(true);
    const Bytes sysex = Repeat({0x11}, 3000, {0xF0}, {0xF7});
    for (size_t at = 0; at < sysex.size(); at += 256) {
        rig.Send(dump, {{0, Bytes(sysex.begin() + long(at), sysex.begin() + long(std::min(at + 256, sysex.size())))}});
        rig.Send(notes, {{0, {0x90, uint8_t(at / 256), 0x40}}});
        if (at == 512) rig.Send(other, {{0, {0xF0, 0x22, 0x22, 0xF7}}});
        rig.Run(40);
    }
    rig.Run(3000);
    EXPECT_EQ(WireFault(rig.ring->bytes), "");
    EXPECT_EQ(rig.ring->bytes.size(), sysex.size() + 12 * 3 + 4);
    Bytes ones;
    for (uint8_t b : rig.ring->bytes)
        if (b == 0x11 || b == 0xF0 || b == 0xF7) ones.push_back(b);
    // The dump's bytes, whole, with the other sysex's F0 and F7 after it.
    Bytes wanted = sysex;
    wanted.insert(wanted.end(), {0xF0, 0xF7});
    EXPECT_EQ(ones, wanted);
}

// Packets go at their time stamps: a future one waits in the merger while
// another sender's "now" goes past it; one sender's order is kept; a packet
// handed late whose hint would hold the ring goes stamped now; stamps past
// the bound are refused.
TEST(Merger, PacketsLeaveAtTheirTimeStamps) {
    Rig rig;
    Lane* later = rig.merger.OpenLane(false);
    Lane* now = rig.merger.OpenLane(false);
    const MIDITimeStamp at = rig.in(200);
    ASSERT_EQ(rig.Send(later, {{at, {0x90, 0x3C, 0x40}}, {0, {0x80, 0x3C, 0x40}}}).taken, 2u);
    ASSERT_EQ(rig.Send(now, {{0, {0x91, 0x3C, 0x40}}}).taken, 1u);
    EXPECT_EQ(rig.ring->bytes, (Bytes{0x91, 0x3C, 0x40}));
    rig.Run(190, 1);
    EXPECT_EQ(rig.ring->bytes.size(), 3u) << "the future packet left early";
    rig.Run(20, 1);
    EXPECT_EQ(rig.ring->bytes, (Bytes{0x91, 0x3C, 0x40, 0x90, 0x3C, 0x40, 0x80, 0x3C, 0x40}));
    ASSERT_EQ(rig.ring->stamps.size(), 3u);
    EXPECT_EQ(rig.ring->stamps[1], at);  // nothing before it for its hint to wait for

    // Late, and 10 ms after the one before: its hint would hold the ring, so
    // it goes stamped now; the one before it keeps its stamp.
    const MIDITimeStamp first = rig.in(100), second = rig.in(110);
    rig.ring->room = 0;
    rig.Send(later, {{first, {0x90, 0x3D, 0x40}}, {second, {0x80, 0x3D, 0x40}}});
    rig.Run(300, 1, 0);
    rig.ring->room = 1023;
    rig.Run(400, 1, 0);
    ASSERT_EQ(rig.ring->stamps.size(), 5u);
    EXPECT_EQ(rig.ring->stamps[3], first);
    EXPECT_EQ(rig.ring->stamps[4], 0u);

    const Merger::Result far = rig.Send(now, {{rig.in(10001 * 1000), {0x90, 0x3C, 0x40}}});
    EXPECT_TRUE(far.far);
    EXPECT_EQ(far.taken, 0u);
}

// Real-time bytes pass what waits, and while they flow the ring is kept
// shallow: a clock every 20 ms beside a dump goes within a few ms.
TEST(Merger, RealTimeBytesGoFirstAndKeepTheRingShallow) {
    Rig rig;
    Lane* dump = rig.merger.OpenLane(false);
    Lane* clock = rig.merger.OpenLane(false);
    rig.Send(dump, {{0, Repeat({0x11}, 4000, {0xF0}, {0xF7})}});
    size_t worst = 0;
    for (int tick = 0; tick < 40; ++tick) {
        // The bytes in the ring ahead of the clock when it goes in.
        const size_t ahead = 1023 - rig.ring->room;
        rig.Send(clock, {{0, {0xF8}}});
        ASSERT_EQ(rig.ring->bytes.back(), 0xF8);
        if (tick > 4) worst = std::max(worst, ahead);
        rig.Run(24, 8, 25);  // the wire's 3125 bytes a second
    }
    EXPECT_LE(worst, Merger::kAheadRealTime + 4);
    rig.Run(2000, 8, 25);
    EXPECT_EQ(WireFault(rig.ring->bytes), "");
}

// Each sender has its own bound, and kShare of room whatever the others
// have waiting; the reserve (note-offs) always goes in.
TEST(Merger, EachSenderHasItsShare) {
    Rig rig;
    rig.ring->room = 0;
    Lane* flood = rig.merger.OpenLane(false);
    Lane* second = rig.merger.OpenLane(false);
    Lane* note = rig.merger.OpenLane(false);
    const Packet notes{0, Repeat({0x90, 0x3C, 0x40}, 20000)};
    const Merger::Result full = rig.Send(flood, std::vector<Packet>(18, notes));
    EXPECT_GT(full.taken, 10u);
    EXPECT_LT(full.taken, 18u);
    EXPECT_LE(flood->Bytes(), Merger::kBound);
    EXPECT_EQ(rig.Send(flood, {notes}).taken, 0u);
    // The destination is full: the others still have their share each.
    EXPECT_EQ(rig.Send(second, {notes, notes}).taken, 1u);
    EXPECT_EQ(rig.Send(note, {{0, {0x91, 0x3C, 0x40}}}).taken, 1u);
    EXPECT_EQ(rig.Send(flood, {{0, {0x80, 0x3C, 0x40}}}, true).taken, 1u);  // the reserve
    // Served in turn: the note is on the wire behind what was already on
    // its way (the ring's few ms ahead) and a message of each other sender.
    rig.Run(400);
    const Bytes& wire = rig.ring->bytes;
    const Bytes mine = {0x91, 0x3C, 0x40};
    const auto at = std::search(wire.begin(), wire.end(), mine.begin(), mine.end());
    ASSERT_NE(at, wire.end());
    EXPECT_LE(size_t(at - wire.begin()), Merger::kAhead + 6);
}

// A panic discards what waits, ends the open sysex with F7, lets go of every
// note and turns all notes off; the sysex's sender is refused the rest of it.
// A sender that goes ends its own sysex and lets go of its notes; one that
// stays quiet 5 s with the wire is ended and cut.
TEST(Merger, EndingsCloseWhatIsOpen) {
    Bytes allOff;
    for (uint8_t channel = 0; channel < 16; ++channel) allOff.insert(allOff.end(), {uint8_t(0xB0 | channel), 0x7B, 0});
    {
        SCOPED_TRACE("panic");
        Rig rig;
        Lane* dump = rig.merger.OpenLane(false);
        Lane* notes = rig.merger.OpenLane(false);
        rig.Send(dump, {{0, {0xF0, 0x01, 0x02}}});
        rig.ring->room = 0;
        rig.Send(dump, {{0, {0x03, 0x04}}});
        rig.Send(notes, {{0, {0x90, 0x3C, 0x40}}});
        EXPECT_EQ(rig.merger.Panic(rig.now, rig.host()), 2u);
        rig.Run(400);
        Bytes wanted = {0xF0, 0x01, 0x02, 0xF7, 0x80, 0x3C, 0x40};
        wanted.insert(wanted.end(), allOff.begin(), allOff.end());
        EXPECT_EQ(rig.ring->bytes, wanted);
        const Merger::Result rest = rig.Send(dump, {{0, {0x05, 0x06, 0xF7, 0x90, 0x40, 0x40}}});
        EXPECT_EQ(rest.refused, 3u);
        EXPECT_NE(dump->cutWhy.find("ended by a panic"), std::string::npos) << dump->cutWhy;
        rig.Run(100);
        EXPECT_EQ(WireFault(rig.ring->bytes), "");
        EXPECT_EQ(Bytes(rig.ring->bytes.end() - 3, rig.ring->bytes.end()), (Bytes{0x90, 0x40, 0x40}));
    }
    {
        SCOPED_TRACE("a sender that goes");
        Rig rig;
        Lane* goes = rig.merger.OpenLane(false);
        rig.Send(goes, {{0, {0x90, 0x3C, 0x40, 0xF0, 0x01}}});
        rig.merger.CloseLane(goes);
        rig.Run(100);
        EXPECT_EQ(rig.ring->bytes, (Bytes{0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7, 0x80, 0x3C, 0x40}));
    }
    {
        SCOPED_TRACE("a quiet owner");
        Rig rig;
        Lane* quiet = rig.merger.OpenLane(false);
        Lane* waits = rig.merger.OpenLane(false);
        rig.Send(quiet, {{0, {0xF0, 0x01}}});
        rig.Send(waits, {{0, {0xC0, 0x05}}});
        rig.Run(4900, 100);
        EXPECT_EQ(rig.ring->bytes, (Bytes{0xF0, 0x01}));
        rig.Run(200, 100);
        EXPECT_EQ(rig.ring->bytes, (Bytes{0xF0, 0x01, 0xF7, 0xC0, 0x05}));
        EXPECT_EQ(quiet->cuts.load(), 1u);
        EXPECT_NE(quiet->cutWhy.find("after 5 s without a byte"), std::string::npos);
    }
}

// A ring that takes nothing for 1.5 s while bytes wait has lost its unit:
// everything is dropped unsent, sends are refused until one goes whole,
// and nothing queued before reaches the ring after.
TEST(Merger, AQueueFollowsItsUnit) {
    Rig rig;
    Lane* lane = rig.merger.OpenLane(false);
    rig.ring->room = 0;
    rig.Send(lane, {{0, Repeat({0x11}, 5000, {0xF0})}});
    rig.Run(1600, 100, 0);
    EXPECT_TRUE(rig.merger.gone);
    EXPECT_EQ(lane->Bytes(), 0u);
    EXPECT_TRUE(rig.Send(lane, {{0, {0x90, 0x3C, 0x40}}}).wentAway);
    rig.ring->room = 1023;
    const Merger::Result back = rig.Send(lane, {{0, {0x90, 0x3C, 0x40}}});
    EXPECT_FALSE(back.wentAway);
    EXPECT_FALSE(rig.merger.gone);
    rig.Run(1000);
    EXPECT_EQ(rig.ring->bytes, (Bytes{0x90, 0x3C, 0x40}));
}

// What waited is given back to the system once it has gone: the pool keeps
// no more than kKeep chunks.
TEST(Merger, MemoryFollowsWhatWaits) {
    {
        Rig rigs[4];
        const std::vector<Packet> packets(16, Packet{0, Repeat({0x90, 0x3C, 0x40}, 21000)});
        for (Rig& rig : rigs) {
            rig.ring->room = 0;
            EXPECT_EQ(rig.Send(rig.merger.OpenLane(false), packets).taken, 16u);
        }
        EXPECT_GT(ChunkPool::Shared().mapped(), 2 * ChunkPool::kKeep);
        for (Rig& rig : rigs) rig.merger.Panic(rig.now, rig.host());
    }
    // Only the pool's few spare chunks stay mapped.
    EXPECT_LE(ChunkPool::Shared().mapped(), ChunkPool::kKeep);
}
