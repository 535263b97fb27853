// What the JACK ports make of a source's packets: whole messages, each
// stamped with the time of the packet that completed it.
#include "MessageAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using olmar::midi::MessageAssembler;

// One packet as a source would deliver it; its boundaries need not match those of the messages
// inside.
struct Packet {
    uint64_t time;
    std::vector<Byte> bytes;
};

// "time:hex" for each message out of packets given to one assembler of this capacity.
std::vector<std::string> Assemble(const std::vector<Packet>& packets, size_t capacity) {
    MessageAssembler assembler(capacity);
    std::vector<std::string> out;
    for (const Packet& p : packets) {
        // Holds the list header and one packet. The cases use packets of a few bytes; one near
        // this size would need a larger buffer.
        Byte buffer[1024];
        MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(buffer);
        MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), p.time, p.bytes.size(), p.bytes.data());
        // Each packet goes in as a list of its own, so a message spread over packets is put
        // together from state the assembler keeps between calls of Take.
        assembler.Take(list, [&](const uint8_t* bytes, size_t length, uint64_t time) {
            std::string text = std::to_string(time) + ":";
            // Two hex digits and the terminating zero.
            char two[3];
            for (size_t i = 0; i < length; ++i) {
                std::snprintf(two, sizeof two, "%02x", bytes[i]);
                text += two;
            }
            out.push_back(text);
        });
    }
    return out;
}

TEST(MessageAssembler, MakesWholeMessagesOfThePackets) {
    struct Case {
        const char* what;
        std::vector<Packet> in;
        std::vector<std::string> out;
    };
    // With room for 8 bytes, the long sysex fills the buffer exactly at packet 2, yet its first
    // piece is stamped 3: it is handed on when the next byte finds no room. The sysex cut short
    // comes out without an F7, stamped with the packet whose status byte ended it.
    const std::vector<Case> cases = {
        {"a sysex in pieces", {{1, {0xF0, 0x01, 0x02, 0x03}}, {2, {0x04, 0xF7}}}, {"2:f001020304f7"}},
        {"two notes in one packet", {{1, {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}}}, {"1:903c40", "1:803c00"}},
        {"a clock inside a sysex", {{1, {0xF0, 0x01}}, {2, {0xF8}}, {3, {0x02, 0xF7}}}, {"2:f8", "3:f00102f7"}},
        {"a sysex cut short by a note", {{1, {0xF0, 0x01, 0x02}}, {2, {0x90, 0x3C, 0x40}}}, {"2:f00102", "2:903c40"}},
        {"data without a status", {{1, {0x3C, 0x40}}, {2, {0xC0, 0x05, 0x06}}}, {"2:c005"}},
        {"F7 on its own", {{1, {0xF7}}}, {}},
        {"common messages", {{1, {0xF1, 0x10, 0xF2, 0x01, 0x02, 0xF6}}}, {"1:f110", "1:f20102", "1:f6"}},
        {"a sysex longer than the capacity",
         {{1, {0xF0, 0, 1, 2}}, {2, {3, 4, 5, 6}}, {3, {7, 8, 9, 0xF7}}},
         {"3:f000010203040506", "3:070809f7"}},
    };
    // The capacity of 8 matters to the last case alone; the messages of the others fit in it.
    for (const Case& c : cases) EXPECT_EQ(Assemble(c.in, 8), c.out) << c.what;
}

}  // namespace
