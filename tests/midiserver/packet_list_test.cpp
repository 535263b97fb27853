// Packet lists: the packed layout, MIDIPacketListAdd's bounds, and the
// checks and parsing that midiserver and midiclient put around them, and
// the send request and the reply of a cut list that carry them.
#include "MIDIWire.h"

#include "MIDIServer.h"
#include <CoreMIDI/MIDIServices.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using olmar::midi::PacketListSize;
namespace wire = olmar::midi::wire;

// Copies the bytes out because fields in a packed list may lie at odd offsets, such as the time
// stamp at 17 below; reading them through a cast pointer could be misaligned. The caller must keep
// offset plus the size of T within the vector.
template <typename T>
T At(const std::vector<Byte>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The offsets below follow from 4 bytes of count and 10 of header per packet: the first packet
// starts at 4 and takes 13 bytes, the second starts at 17 and takes 11, the third starts at 28 and
// takes 12, which ends the list at 40.
TEST(PacketListLayout, PacketsFollowEachOtherWithoutPadding) {
    // Fixes the packed layout at compile time. With natural alignment on a 64-bit target the
    // 8-byte time stamp would push the first packet to offset 8.
    static_assert(offsetof(MIDIPacketList, packet) == 4);
    static_assert(offsetof(MIDIPacket, length) == 8);
    static_assert(offsetof(MIDIPacket, data) == 10);

    // The filler makes an untouched byte recognisable, which the check at offset 40 depends on.
    std::vector<Byte> buffer(sizeof(MIDIPacketList), 0xEE);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    EXPECT_EQ(reinterpret_cast<Byte*>(packet), buffer.data() + 4);
    const Byte a[] = {0x90, 0x3C, 0x40}, b[] = {0xF8}, c[] = {0xC0, 0x05};
    // Each add returns the packet it wrote, and that is the starting point for the next. The three
    // times differ, since equal ones would merge the bytes into one packet.
    packet = MIDIPacketListAdd(list, buffer.size(), packet, 1000, sizeof a, a);
    packet = MIDIPacketListAdd(list, buffer.size(), packet, 2000, sizeof b, b);
    packet = MIDIPacketListAdd(list, buffer.size(), packet, 3000, sizeof c, c);
    ASSERT_NE(packet, nullptr);

    EXPECT_EQ(At<UInt32>(buffer, 0), 3u);
    EXPECT_EQ(At<UInt64>(buffer, 4), 1000u);
    EXPECT_EQ(At<UInt16>(buffer, 12), 3u);
    EXPECT_EQ(buffer[14], 0x90);
    EXPECT_EQ(buffer[16], 0x40);
    EXPECT_EQ(At<UInt64>(buffer, 17), 2000u);  // right after the last byte of the first
    EXPECT_EQ(At<UInt16>(buffer, 25), 1u);
    EXPECT_EQ(buffer[27], 0xF8);
    EXPECT_EQ(At<UInt64>(buffer, 28), 3000u);
    EXPECT_EQ(buffer[39], 0x05);
    EXPECT_EQ(buffer[40], 0xEE);  // nothing written past the list

    const MIDIPacket* walk = &list->packet[0];
    // Two steps from the first packet must land on the third, so MIDIPacketNext computes the same
    // positions as the adds did.
    walk = MIDIPacketNext(MIDIPacketNext(walk));
    EXPECT_EQ(walk, packet);
    EXPECT_EQ(PacketListSize(list), 40u);
}

TEST(PacketListLayout, BytesWithTheSameTimeJoinThePacket) {
    std::vector<Byte> buffer(64);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    const Byte on[] = {0x90, 0x3C, 0x40}, off[] = {0x80, 0x3C, 0x00};
    MIDIPacket* packet = MIDIPacketListAdd(list, buffer.size(), MIDIPacketListInit(list), 7, 3, on);
    // Same time as the packet passed in, so the add extends it: the same pointer comes back, the
    // count stays 1 and the length grows from 3 to 6, with the new bytes starting at data[3].
    EXPECT_EQ(MIDIPacketListAdd(list, buffer.size(), packet, 7, 3, off), packet);
    EXPECT_EQ(list->numPackets, 1u);
    EXPECT_EQ(packet->length, 6);
    EXPECT_EQ(packet->data[3], 0x80);
}

// Each case fills a list of listSize bytes with a first packet, then tries
// a second add; it must fit exactly when there is room, and fail without
// touching the list otherwise.
TEST(PacketListAdd, RefusesWhatTheListHasNoRoomFor) {
    // Sizes are written as sums: 4 for the count, 10 for a header, then the data. The first packet
    // is stamped 1, so a secondTime of 1 joins it and needs no header, while 2 starts a new
    // packet.
    struct Case {
        const char* what;
        ByteCount listSize;
        ByteCount firstBytes;  // 0: the tried add is the first packet
        MIDITimeStamp secondTime;
        ByteCount secondBytes;
        bool fits;
    };
    // With a first packet of 3 bytes the list is at 17. Two more bytes need 17 + 12 = 29 as a new
    // packet but 17 + 2 = 19 when joined. In the 70000-byte case there is room, so it is the
    // 16-bit length, at most 65535, that rules out 65536 bytes.
    const Case cases[] = {
        {"first packet exactly fits", 4 + 10 + 3, 0, 1, 3, true},
        {"first packet one byte short", 4 + 10 + 2, 0, 1, 3, false},
        {"first packet without room for its header", 4 + 9, 0, 1, 0, false},
        {"empty first packet", 4 + 10, 0, 1, 0, true},
        {"second packet exactly fits", 4 + 13 + 12, 3, 2, 2, true},
        {"second packet one byte short", 4 + 13 + 11, 3, 2, 2, false},
        {"joined bytes exactly fit", 4 + 13 + 2, 3, 1, 2, true},
        {"joined bytes one byte short", 4 + 13 + 1, 3, 1, 2, false},
        {"more than a length can count", 70000, 0, 1, 65536, false},
        {"list smaller than its count", 3, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 16 extra bytes lie beyond the size the add is told about, so a write past the list
        // lands in memory the test owns and can check.
        std::vector<Byte> buffer(c.listSize + 16, 0xEE);
        std::vector<Byte> data(std::max<ByteCount>(c.secondBytes, c.firstBytes), 0x11);
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
        // MIDIPacketListInit writes the 4-byte count, which would itself overrun the 3-byte list
        // and spoil the filler check. The pointer is formed directly in that case.
        MIDIPacket* packet = c.listSize >= 4 ? MIDIPacketListInit(list) : &list->packet[0];
        if (c.firstBytes) packet = MIDIPacketListAdd(list, c.listSize, packet, 1, c.firstBytes, data.data());
        ASSERT_NE(packet, nullptr);
        // Taken after the first packet is in, so the comparison covers the count, the earlier
        // packet's length and the guard bytes as well as the data.
        const std::vector<Byte> before = buffer;
        MIDIPacket* added = MIDIPacketListAdd(list, c.listSize, packet, c.secondTime, c.secondBytes, data.data());
        EXPECT_EQ(added != nullptr, c.fits);
        if (!c.fits) {
            EXPECT_EQ(buffer, before);
        }
        // Runs for the adds that fit too, since one that succeeds must also stay inside listSize.
        for (size_t i = c.listSize; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << "written past the list at " << i;
    }
}

// Builds a list by hand without MIDIPacketListAdd, with the count given separately so that it may
// disagree with the packets. Time stamps are left at 0, and packets are never joined.
std::vector<Byte> Packets(std::initializer_list<std::vector<Byte>> packets, UInt32 count) {
    std::vector<Byte> bytes(4);
    std::memcpy(bytes.data(), &count, 4);
    for (const auto& data : packets) {
        Byte header[wire::kPacketHeader] = {};
        const UInt16 length = static_cast<UInt16>(data.size());
        std::memcpy(header + 8, &length, 2);
        bytes.insert(bytes.end(), header, header + sizeof header);
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    return bytes;
}

TEST(CheckPacketList, AcceptsOnlyListsWhoseCountAndLengthsLieWithinTheBytes) {
    struct Case {
        const char* what;
        std::vector<Byte> bytes;
        bool good;
    };
    std::vector<Byte> longClaim = Packets({{0x90, 0x3C, 0x40}}, 1);
    // Offset 12 is the 4-byte count plus the 8-byte time stamp: the low byte of the first packet's
    // length on a little-endian machine. It goes from 3 to 4.
    longClaim[12] = 4;  // claims a byte more than follows
    std::vector<Byte> trailing = Packets({{0xF8}}, 1);
    // The list proper ends after 4 + 10 + 1 = 15 bytes, so this sixteenth byte belongs to no
    // packet.
    trailing.push_back(0);
    const Case cases[] = {
        {"no packets", Packets({}, 0), true},           {"two packets", Packets({{0x90, 0x3C, 0x40}, {}}, 2), true},
        {"shorter than the count", {1, 0, 0}, false},   {"count above the packets there", Packets({{0xF8}}, 2), false},
        {"length past the end", longClaim, false},      {"bytes after the last packet", trailing, false},
        {"huge count", Packets({}, 0xFFFFFFFF), false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(wire::CheckPacketList(c.bytes.data(), c.bytes.size(), &error), c.good) << c.what;
        // The message has to be there exactly when the list is refused, so an accepted list must
        // leave it empty.
        EXPECT_EQ(error.empty(), c.good) << c.what << ": " << error;
    }
    // One byte above the limit.
    std::vector<Byte> tooLong(wire::kMaxPacketList + 1);
    std::string error;
    EXPECT_FALSE(wire::CheckPacketList(tooLong.data(), tooLong.size(), &error));
}

// A packet taken out of its list, with equality so that whole vectors can be compared in one
// check.
struct Packet {
    MIDITimeStamp time;
    std::vector<Byte> data;
    bool operator==(const Packet& other) const { return time == other.time && data == other.data; }
};

// Follows the count and the lengths without checking them against the size of the vector, so it is
// meant for lists that CheckPacketList accepts.
std::vector<Packet> Decode(const std::vector<Byte>& bytes) {
    std::vector<Packet> out;
    const auto* list = reinterpret_cast<const MIDIPacketList*>(bytes.data());
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet))
        out.push_back({packet->timeStamp, std::vector<Byte>(packet->data, packet->data + packet->length)});
    return out;
}

TEST(ParsePackets, ReadsHexGroupsAndTimeStamps) {
    struct Case {
        std::vector<std::string> args;
        std::vector<Packet> packets;
    };
    // The 9 is the default time the test passes in. A comma or an @time starts a new packet, and
    // two packets stay apart even when their stamps are equal, unlike with MIDIPacketListAdd.
    // Times needn't rise, as @5 after @100 shows. The last stamp is the largest 64-bit value, and
    // with no bytes after it gives an empty packet.
    const Case cases[] = {
        {{"90 3C 40"}, {{9, {0x90, 0x3C, 0x40}}}},
        {{"90", "3c", "40"}, {{9, {0x90, 0x3C, 0x40}}}},
        {{"903C40"}, {{9, {0x90, 0x3C, 0x40}}}},
        {{"90 3C 40, 80 3C 00"}, {{9, {0x90, 0x3C, 0x40}}, {9, {0x80, 0x3C, 0x00}}}},
        {{"@100", "90 3C 40", "@100", "F8", "@5", "C0", "05"},
         {{100, {0x90, 0x3C, 0x40}}, {100, {0xF8}}, {5, {0xC0, 0x05}}}},
        {{"@18446744073709551615"}, {{18446744073709551615ull, {}}}},
    };
    for (const Case& c : cases) {
        std::vector<Byte> list;
        std::string error;
        ASSERT_TRUE(wire::ParsePackets(c.args, 9, &list, &error)) << c.args[0] << ": " << error;
        // What the parser builds must also pass the check on packet lists, and Decode below relies
        // on that.
        EXPECT_TRUE(wire::CheckPacketList(list.data(), list.size(), &error)) << error;
        EXPECT_EQ(Decode(list), c.packets) << c.args[0];
    }
}

TEST(ParsePackets, RefusesMalformedInputWithAReason) {
    // The long number has 20 digits and exceeds 18446744073709551615. 2 * 65536 hex digits are
    // 65536 bytes, one more than a 16-bit length holds. In the last case each of the 18 packets is
    // within that length, but together they take 4 + 18 * 60010 = 1080184 bytes.
    const std::vector<std::vector<std::string>>
        cases =
            {
                {},
                {"9"},
                {"9G"},
                {"0x90"},
                {"@"},
                {"@x"},
                {"@-1"},
                {"@99999999999999999999"},
                {std::string(2 * 65536, 'A')},  // one packet too long
                {
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A'), ",",
                    std::string(2 * 60000, 'A'), ",", std::string(2 * 60000, 'A')},  // list too long
            };
    for (const auto& args : cases) {
        std::vector<Byte> list;
        std::string error;
        // Prints the first eight characters at most, as some arguments run to over a hundred
        // thousand, and covers the case without arguments, where args[0] doesn't exist.
        EXPECT_FALSE(wire::ParsePackets(args, 0, &list, &error)) << (args.empty() ? "(nothing)" : args[0].substr(0, 8));
        EXPECT_FALSE(error.empty());
    }
}

// A send request carries its destination's name with a 16-bit length, so
// names past 255 bytes come back whole; the list is read in place.
TEST(SendRequest, ReadsBackWhatItWrote) {
    const std::vector<Byte> list = Packets({{0x90, 0x3C, 0x40}}, 1);
    // 255 and 256 lie on either side of what one byte can count, and 0xFFFF is the longest name
    // the 16-bit length can tell. An empty name is allowed as well.
    for (const size_t length : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(300), size_t(0xFFFF)}) {
        const std::string name(length, 'n');
        std::vector<Byte> request;
        ASSERT_TRUE(wire::SendRequest(name, list.data(), list.size(), &request)) << length;
        wire::SendRequestView view;
        std::string error;
        ASSERT_TRUE(wire::ParseSendRequest(request.data(), request.size(), &view, &error)) << length << ": " << error;
        EXPECT_EQ(view.destination, name);
        // The list starts after the 2-byte length and the name, at offset 302 for a name of 300.
        // As the view points into the request, the request has to stay alive and unchanged while
        // the view's list is used.
        EXPECT_EQ(view.list, request.data() + 2 + length);
        EXPECT_EQ(std::vector<Byte>(view.list, view.list + view.size), list);
    }
    std::vector<Byte> request;
    // 0x10000 needs a 17th bit: stored in 16 bits it would become 0, and the name would be read as
    // part of the list, so the request isn't built at all.
    EXPECT_FALSE(wire::SendRequest(std::string(0x10000, 'n'), list.data(), list.size(), &request));
}

TEST(SendRequest, RefusesARequestThatDoesNotHold) {
    struct Case {
        const char* what;
        std::vector<Byte> bytes;
        // A part of the expected message, so that a case refused for another reason than its own
        // still fails.
        const char* says;
    };
    // Length 1, low byte first, and the name "A", followed by a list that announces two packets
    // and holds one.
    std::vector<Byte> badList = {1, 0, 'A'};
    for (const Byte b : Packets({{0xF8}}, 2)) badList.push_back(b);
    // The bytes 0, 1 mean a length of 256, so reading the low byte alone would take the name as
    // empty. In the case before it the name claims 3 bytes and 2 follow.
    const Case cases[] = {
        {"empty", {}, "without a destination"},
        {"half a length", {3}, "without a destination"},
        {"name past the end", {3, 0, 'A', 'B'}, "runs past its end"},
        {"name past the end by a high byte", {0, 1, 'A'}, "runs past its end"},
        {"no list", {1, 0, 'A'}, "bad packet list: "},
        {"a list that lies", badList, "bad packet list: packet 1 of 2"},
    };
    for (const Case& c : cases) {
        wire::SendRequestView view;
        std::string error;
        EXPECT_FALSE(wire::ParseSendRequest(c.bytes.data(), c.bytes.size(), &view, &error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

// A list cut at a full queue is told by numbers, not by the reason's words.
TEST(Cut, TellsTheCountsAndTheReason) {
    std::vector<Byte> frame = {0xAA};  // appended after what is there
    // The fields are the packets dropped, the packets in the whole list and the reason. The byte
    // already in the frame must survive, since the frame is appended to and not replaced.
    wire::AppendCut(&frame, {7, 8, "more than 1088 KiB waited"});
    // One byte that was there, the frame header, two 4-byte counts and the 25 characters of the
    // reason, which carries no length or terminator of its own.
    ASSERT_EQ(frame.size(), 1 + wire::kFrameHeader + 8 + 25);
    // Index 5 is offset 4 within the header, as the frame starts after the 0xAA.
    EXPECT_EQ(frame[5], Byte(wire::kCut));
    wire::Cut cut;
    std::string error;
    // ParseCut takes the body alone, so the leading byte and the header are skipped and taken off
    // the size.
    ASSERT_TRUE(
        wire::ParseCut(frame.data() + 1 + wire::kFrameHeader, frame.size() - 1 - wire::kFrameHeader, &cut, &error))
        << error;
    EXPECT_EQ(cut.dropped, 7u);
    EXPECT_EQ(cut.packets, 8u);
    EXPECT_EQ(wire::Describe(cut), "dropped 7 of 8 packets: more than 1088 KiB waited");

    // The two counts need 8 bytes and the first entry after the empty one has 7. The last two have
    // the right size, so there the values themselves are what must be refused.
    const std::vector<std::vector<Byte>> bad = {
        {},
        {7, 0, 0, 0, 8, 0, 0},  // cut short
        {0, 0, 0, 0, 8, 0, 0, 0},  // nothing dropped
        {9, 0, 0, 0, 8, 0, 0, 0},  // more dropped than there were
    };
    for (const auto& bytes : bad) {
        EXPECT_FALSE(wire::ParseCut(bytes.data(), bytes.size(), &cut, &error)) << bytes.size();
        EXPECT_FALSE(error.empty());
    }
}

TEST(FormatPacket, PrintsTimeThenUpperCaseHex) {
    // The zero checks that a small byte still prints as two digits.
    const Byte data[] = {0x90, 0x3c, 0x00};
    EXPECT_EQ(wire::FormatPacket(123456789, data, 3), "123456789 90 3C 00");
    // With a length of 0 the data pointer must not be read, so null is allowed, and no space may
    // trail the time.
    EXPECT_EQ(wire::FormatPacket(5, nullptr, 0), "5");
}

}  // namespace
