// A destination's output queue: long packets cut only where a message may
// be cut, everything handed to a ring that takes whole packets while they
// fit, in order, and the bound kept except for what must always go.
#include "MIDIWire.h"
#include "OutputQueue.h"

#include <gtest/gtest.h>

#include <CoreMIDI/MIDIDriver.h>

#include <cstring>
#include <vector>

using olmar::midi::MessageCuts;
using olmar::midi::OutputQueue;
namespace wire = olmar::midi::wire;

namespace {

std::vector<uint8_t> Repeat(std::vector<uint8_t> unit, size_t times, std::vector<uint8_t> head = {},
                            std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> out = head;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A packet list of packets with these bytes, stamped 1000, 2000, ...
std::vector<uint8_t> List(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint8_t> list(4);
    const uint32_t count = uint32_t(packets.size());
    std::memcpy(list.data(), &count, 4);
    MIDITimeStamp time = 0;
    for (const auto& bytes : packets) {
        time += 1000;
        const uint16_t length = uint16_t(bytes.size());
        const size_t at = list.size();
        list.resize(at + wire::kPacketHeader + bytes.size());
        std::memcpy(list.data() + at, &time, 8);
        std::memcpy(list.data() + at + 8, &length, 2);
        std::memcpy(list.data() + at + wire::kPacketHeader, bytes.data(), bytes.size());
    }
    return list;
}

const MIDIPacket* First(const std::vector<uint8_t>& list) {
    return &reinterpret_cast<const MIDIPacketList*>(list.data())->packet[0];
}

// A ring as the plug-in fills it: whole packets from the first on while they
// fit in `room`, their time stamps and bytes kept.
struct Ring {
    size_t room = 0;
    std::vector<uint8_t> bytes;
    std::vector<MIDITimeStamp> stamps;  // one per packet taken
    OSStatus operator()(const MIDIPacketList* list) {
        const MIDIPacket* packet = &list->packet[0];
        UInt32 n = 0;
        for (; n < list->numPackets; ++n, packet = MIDIPacketNext(packet)) {
            if (packet->length > room) break;
            room -= packet->length;
            bytes.insert(bytes.end(), packet->data, packet->data + packet->length);
            const MIDITimeStamp stamp = packet->timeStamp;  // packed: no reference to it
            stamps.push_back(stamp);
        }
        return n == list->numPackets ? 0 : MIDIPacketsCutStatus(n);
    }
};

}  // namespace

TEST(MessageCuts, CutsBetweenMessagesOrInsideASysexOnly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t max;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"a sysex, anywhere inside", Repeat({0x11}, 298, {0xF0}, {0xF7}), 256, {256, 44}},
        {"note-ons, between two", Repeat({0x90, 0x3C, 0x40}, 100), 256, {255, 45}},
        {"running status, between two pairs", Repeat({0x3C, 0x40}, 99, {0x90}), 100, {99, 100}},
        {"program changes, two bytes each", Repeat({0xC0, 0x05}, 200), 256, {256, 144}},
        {"running status of one data byte", Repeat({0x05}, 299, {0xC0}), 256, {256, 44}},
        {"a clock inside a note-on leaves the note whole",
         Repeat({0x90, 0x3C, 0x40}, 85, {}, {0x90, 0xF8, 0x3C, 0x40}),
         256,
         {255, 4}},
        {"data bytes with no status before them", Repeat({0x22}, 300), 256, {256, 44}},
        {"a sysex that ends, then notes", Repeat({0x90, 0x3C, 0x40}, 90, {0xF0, 0x01, 0xF7}), 256, {255, 18}},
        {"a message longer than a piece is cut all the same",
         Repeat({0xF8}, 300, {0x90}, {0x3C, 0x40}),
         256,
         {256, 47}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCuts cuts;
        std::vector<size_t> pieces;
        for (size_t at = 0; at < c.bytes.size();) {
            const size_t piece = cuts.Next(c.bytes.data() + at, c.bytes.size() - at, c.max);
            ASSERT_GT(piece, 0u);
            pieces.push_back(piece);
            at += piece;
        }
        EXPECT_EQ(pieces, c.pieces);
    }
}

// Everything appended reaches the ring in order with its time stamp, a long
// packet in pieces of its stamp, as the ring makes room; Handed counts up to
// Appended.
TEST(OutputQueue, HandsEverythingOverInOrderAsTheRingDrains) {
    const std::vector<uint8_t> sysex = Repeat({0x33}, 5000, {0xF0}, {0xF7});
    const std::vector<uint8_t> list = List({{0x90, 0x3C, 0x40}, sysex, {0x80, 0x3C, 0x40}});
    OutputQueue queue;
    ASSERT_EQ(queue.Append(First(list), 3, false), 3u);
    EXPECT_EQ(queue.Appended(), 1u + (5002 + 255) / 256 + 1);
    Ring ring;
    for (int round = 0; round < 100 && !queue.Empty(); ++round) {
        ring.room += 100;  // the wire takes a little at a time
        const OSStatus status = queue.Drain(ring);
        UInt32 sent;
        EXPECT_TRUE(status == 0 || MIDIStatusIsPacketsCut(status, &sent));
    }
    ASSERT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Handed(), queue.Appended());
    std::vector<uint8_t> wanted = {0x90, 0x3C, 0x40};
    wanted.insert(wanted.end(), sysex.begin(), sysex.end());
    wanted.insert(wanted.end(), {0x80, 0x3C, 0x40});
    EXPECT_EQ(ring.bytes, wanted);
    ASSERT_EQ(ring.stamps.size(), queue.Handed());
    EXPECT_EQ(ring.stamps.front(), 1000u);
    for (size_t i = 1; i + 1 < ring.stamps.size(); ++i) EXPECT_EQ(ring.stamps[i], 2000u) << i;
    EXPECT_EQ(ring.stamps.back(), 3000u);
}

// Past the bound a list is cut before the first packet that does not fit,
// whole packets only; what must always go (reserve) goes past it; what a
// driver refuses outright is left waiting; Clear forgets it all.
TEST(OutputQueue, KeepsItsBoundButAlwaysTakesTheReserve) {
    const std::vector<uint8_t> big(60000, 0x11);
    const std::vector<uint8_t> list = List(std::vector<std::vector<uint8_t>>(30, big));
    OutputQueue queue;
    const uint32_t taken = queue.Append(First(list), 30, false);
    EXPECT_GT(taken, 10u);
    EXPECT_LT(taken, 30u);
    EXPECT_LE(queue.Bytes(), OutputQueue::kBound);
    EXPECT_EQ(queue.Append(First(list), 1, false), 0u);
    EXPECT_EQ(queue.Append(First(list), 10, true), 10u);
    EXPECT_GT(queue.Bytes(), OutputQueue::kBound);

    EXPECT_EQ(queue.Drain([](const MIDIPacketList*) { return OSStatus(-50); }), -50);
    EXPECT_EQ(queue.Handed(), 0u);
    const uint64_t waiting = queue.Appended();
    EXPECT_EQ(queue.Clear(), waiting);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Handed(), queue.Appended());
    EXPECT_EQ(queue.Append(First(list), 1, false), 1u);  // room again
}
