// The wire validator the sender-mix tests trust: which streams it passes,
// where it puts the first fault, and the messages it splits them into.
#include "WireValidator.h"

#include <gtest/gtest.h>

using olmar::test::ReadWire;
using olmar::test::WireReading;

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds fixed byte streams to ReadWire and checks the reading it returns: its messages, its fault
// text and the fault's position. Valid streams must split into exactly the listed messages, with
// running status written out in full, so 90 3C 40 3E 40 gives 90 3C 40 and 90 3E 40. Messages
// stand in the order they are completed, which puts a real-time byte ahead of the note or sysex it
// interrupts. Faulty streams are checked for the first fault only, and for how many whole messages
// were still found.
TEST(WireValidator, PassesValidStreamsAndSplitsThemIntoMessages) {
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<Bytes> messages;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"notes under running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {{0x90, 0x3C, 0x40}, {0x90, 0x3E, 0x40}}},
        {"two-byte messages run too", {0xC1, 0x05, 0x06}, {{0xC1, 0x05}, {0xC1, 0x06}}},
        {"real-time inside a note and a sysex come first",
         {0x90, 0x3C, 0xF8, 0x40, 0xF0, 0x01, 0xFE, 0x02, 0xF7},
         {{0xF8}, {0x90, 0x3C, 0x40}, {0xFE}, {0xF0, 0x01, 0x02, 0xF7}}},
        {"real-time keeps running status",
         {0x80, 0x3C, 0x40, 0xF8, 0x3E, 0x40},
         {{0x80, 0x3C, 0x40}, {0xF8}, {0x80, 0x3E, 0x40}}},
        {"a sysex whole, then a note", {0xF0, 0x7E, 0xF7, 0xB0, 0x7B, 0x00}, {{0xF0, 0x7E, 0xF7}, {0xB0, 0x7B, 0x00}}},
        {"system common, one byte and three", {0xF6, 0xF2, 0x01, 0x02}, {{0xF6}, {0xF2, 0x01, 0x02}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WireReading reading = ReadWire(c.wire);
        EXPECT_TRUE(reading.valid()) << reading.fault;
        std::vector<Bytes> messages;
        for (const auto& m : reading.messages) messages.push_back(m.bytes);
        EXPECT_EQ(messages, c.messages);
    }
}

// The faults the sender mixes are after, each at its byte, and the whole
// messages before it still told.
TEST(WireValidator, SaysTheFirstFaultAndWhere) {
    struct Case {
        const char* name;
        Bytes wire;
        // Equals the stream's length when the fault is the end itself: F0 01 F8 has three bytes
        // and its fault is at 3.
        size_t at;
        const char* says;
        // Reading goes on after the fault, so later messages count too. In 3C 90 3C 40 the fault
        // is at byte 0, yet the note behind it makes one.
        size_t messages;  // whole ones found, the fault's own left out
    };
    // In the all-notes-off case BF tears the sysex at byte 2, BF 7B 00 is whole, and 01 02 runs
    // under BF as a second controller message, hence two.
    const Case cases[] = {
        {"a data byte first", {0x3C, 0x90, 0x3C, 0x40}, 0, "byte 0 (3C): a data byte without its status", 1},
        {"a sysex torn by another's F0",
         {0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7},
         3,
         "byte 3 (F0): ends the system exclusive message that byte 0 (F0) opened, before its F7",
         1},
        {"a note-off inside a sysex", {0xF0, 0x01, 0x80, 0x3C, 0x40}, 2, "before its F7", 1},
        {"system common inside a sysex", {0xF0, 0x01, 0xF1, 0x01, 0xF7}, 2, "before its F7", 1},
        {"sysex data after all notes off reads as controllers",
         {0xF0, 0x01, 0xBF, 0x7B, 0x00, 0x01, 0x02},
         2,
         "before its F7",
         2},
        {"a sysex ends running status",
         {0x90, 0x3C, 0x40, 0xF0, 0xF7, 0x3E, 0x40},
         5,
         "a data byte without its status",
         2},
        {"system common ends running status", {0x90, 0x3C, 0x40, 0xF6, 0x3E}, 4, "a data byte without its status", 2},
        {"a note cut short", {0x90, 0x3C, 0x91, 0x3C, 0x40}, 2, "cuts short the message that byte 0 (90) starts", 1},
        {"an F7 alone", {0x90, 0x3C, 0x40, 0xF7}, 3, "an F7 with no system exclusive message open", 1},
        {"a sysex open at the end",
         {0xF0, 0x01, 0xF8},
         3,
         "the end (byte 3): the system exclusive message that byte 0 (F0) opened is still open",
         1},
        {"a note cut by the end", {0x90, 0x3C}, 2, "cuts short the message that byte 0 (90) starts", 0},
        {"only the first is told", {0x01, 0xF7}, 0, "byte 0 (01)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WireReading reading = ReadWire(c.wire);
        EXPECT_FALSE(reading.valid());
        EXPECT_EQ(reading.faultAt, c.at);
        // The expected text is only a part of the fault, so a case can name the bytes involved or
        // just the kind of fault.
        EXPECT_NE(reading.fault.find(c.says), std::string::npos) << reading.fault;
        EXPECT_EQ(reading.messages.size(), c.messages);
    }
}

}  // namespace
