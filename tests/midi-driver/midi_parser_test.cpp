// The input parser, byte stream in, messages out. Byte i of a case arrives
// at time i; every message carries the time of the byte that completed it.
#include "MIDIParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Kestrane;

namespace {

struct Message {
    std::vector<uint8_t> bytes;
    size_t time;  // index of the byte whose arrival it carries
    bool operator==(const Message& o) const { return bytes == o.bytes && time == o.time; }
};

std::string Hex(const std::vector<Message>& messages) {
    std::string text;
    char item[8];
    for (const Message& m : messages) {
        text += "[";
        for (uint8_t b : m.bytes) {
            snprintf(item, sizeof item, " %02X", b);
            text += item;
        }
        text += " @" + std::to_string(m.time) + "]";
    }
    return text;
}

struct Port {
    uint8_t length = 0;
    uint8_t buffer[kMessageBufferSize] = {};
    uint32_t expected = 0;
    uint8_t runningStatus = 0;
    uint8_t inSysEx = 0;

    std::vector<Message> Feed(const std::vector<uint8_t>& bytes) {
        std::vector<Message> out;
        const ParserPort state{length, buffer, expected, runningStatus, inSysEx};
        for (size_t i = 0; i < bytes.size(); ++i) {
            ParseMIDIByte(
                state, bytes[i],
                [&] {
                    out.push_back({std::vector<uint8_t>(buffer, buffer + length), i});
                },
                [&](uint8_t b) {
                    out.push_back({{b}, i});
                });
        }
        return out;
    }
};

// The same bytes as one run, as the input pass hands over a ring's bytes.
std::vector<Message> FeedRun(const std::vector<uint8_t>& bytes) {
    std::vector<Message> out;
    ParserState state{};
    ParseMIDIRun(state, bytes.data(), bytes.size(), [&](size_t at, const uint8_t* message, uint32_t length) {
        out.push_back({std::vector<uint8_t>(message, message + length), at});
    });
    return out;
}

struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<Message> out;
};

}  // namespace

TEST(MIDIParser, RebuildsMessages) {
    const std::vector<Case> cases = {
        {"running status",
         {0x90, 0x3C, 0x40, 0x3E, 0x40, 0x40, 0x00},
         {{{0x90, 0x3C, 0x40}, 2}, {{0x90, 0x3E, 0x40}, 4}, {{0x90, 0x40, 0x00}, 6}}},
        {"program change under running status", {0xC0, 0x05, 0x06}, {{{0xC0, 0x05}, 1}, {{0xC0, 0x06}, 2}}},
        {"timing clock inside a message", {0x90, 0x3C, 0xF8, 0x40}, {{{0xF8}, 2}, {{0x90, 0x3C, 0x40}, 3}}},
        {"active sensing inside system exclusive",
         {0xF0, 0x01, 0xFE, 0x02, 0xF7},
         {{{0xFE}, 2}, {{0xF0, 0x01, 0x02, 0xF7}, 4}}},
        {"start cuts a message, running status stays",
         {0x90, 0x3C, 0xFA, 0x40, 0x41},
         {{{0x90, 0x3C}, 2}, {{0xFA}, 2}, {{0x90, 0x40, 0x41}, 4}}},
        {"tune request leaves running status",
         {0x90, 0x3C, 0x40, 0xF6, 0x3E, 0x40},
         {{{0x90, 0x3C, 0x40}, 2}, {{0xF6}, 3}, {{0x90, 0x3E, 0x40}, 5}}},
        {"status byte cuts a message", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {{{0x90, 0x3C}, 2}, {{0x80, 0x3C, 0x00}, 4}}},
        {"system exclusive of ten data bytes",
         {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7},
         {{{0xF0, 1, 2, 3}, 3}, {{4, 5, 6, 7}, 7}, {{8, 9, 10, 0xF7}, 11}}},
        {"end of exclusive alone after four bytes", {0xF0, 1, 2, 3, 0xF7}, {{{0xF0, 1, 2, 3}, 3}, {{0xF7}, 4}}},
        {"system exclusive cut by a status byte",
         {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40},
         {{{0xF0, 0x01, 0x02}, 3}, {{0x90, 0x3C, 0x40}, 5}}},
        {"new system exclusive while one is open",
         {0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7},
         {{{0xF0, 0x01, 0x02}, 3}, {{0xF0, 0x03, 0xF7}, 5}}},
        {"data after end of exclusive",
         {0xF0, 0x01, 0xF7, 0x3C, 0x40, 0x90, 0x01, 0x02},
         {{{0xF0, 0x01, 0xF7}, 2}, {{0x3C, 0x40}, 5}, {{0x90, 0x01, 0x02}, 7}}},
        {"data with no status is discarded", {0x3C, 0x40, 0x90, 0x01, 0x02}, {{{0x90, 0x01, 0x02}, 4}}},
        {"song position under running status",
         {0xF2, 0x01, 0x02, 0x03, 0x04},
         {{{0xF2, 0x01, 0x02}, 2}, {{0xF2, 0x03, 0x04}, 4}}},
        {"isolated end of exclusive takes two data bytes", {0xF7, 0x01, 0x02}, {{{0xF7, 0x01, 0x02}, 2}}},
        {"0xF9 takes two data bytes, its neighbours none",
         {0xF9, 0x01, 0x02, 0xFA, 0xFC},
         {{{0xF9, 0x01, 0x02}, 2}, {{0xFA}, 3}, {{0xFC}, 4}}},
        {"quarter frame and song select take one",
         {0xF1, 0x11, 0xF3, 0x05, 0x06},
         {{{0xF1, 0x11}, 1}, {{0xF3, 0x05}, 3}, {{0xF3, 0x06}, 4}}},
        {"pitch bend and channel pressure",
         {0xE3, 0x00, 0x40, 0xD1, 0x7F},
         {{{0xE3, 0x00, 0x40}, 2}, {{0xD1, 0x7F}, 4}}},
        {"incomplete message waits", {0x90, 0x3C}, {}},
    };
    for (const Case& c : cases) {
        Port port;
        EXPECT_EQ(Hex(port.Feed(c.in)), Hex(c.out)) << c.name << ", byte by byte";
        EXPECT_EQ(Hex(FeedRun(c.in)), Hex(c.out)) << c.name << ", as one run";
    }
}

TEST(MIDIParser, StatePersistsBetweenFeeds) {
    Port port;
    EXPECT_EQ(Hex(port.Feed({0x90, 0x3C, 0x40})), Hex({{{0x90, 0x3C, 0x40}, 2}}));
    EXPECT_EQ(Hex(port.Feed({0x3E})), "");
    EXPECT_EQ(Hex(port.Feed({0x40})), Hex({{{0x90, 0x3E, 0x40}, 0}}));
    EXPECT_EQ(Hex(port.Feed({0xF0, 0x01, 0x02})), "");
    EXPECT_EQ(Hex(port.Feed({0x03, 0x04, 0xF7})), Hex({{{0xF0, 0x01, 0x02, 0x03}, 0}, {{0x04, 0xF7}, 2}}));
}

// Whatever the stream, the four-byte buffer is never overrun and every
// message handed on holds one to four bytes.
TEST(MIDIParser, AnyStreamStaysInsideTheBuffer) {
    Port port;
    const ParserPort state{port.length, port.buffer, port.expected, port.runningStatus, port.inSysEx};
    uint32_t seed = 12345;
    size_t delivered = 0;
    for (int i = 0; i < 200000; ++i) {
        seed = seed * 1664525 + 1013904223;
        const uint8_t b = (seed >> 24) & 1 ? uint8_t(seed >> 8) & 0x7F : uint8_t(0x80 | (seed >> 8));
        ParseMIDIByte(
            state, b,
            [&] {
                ASSERT_GE(port.length, 1);
                ASSERT_LE(port.length, kMessageBufferSize);
                ++delivered;
            },
            [&](uint8_t) { ++delivered; });
        ASSERT_LE(port.length, kMessageBufferSize - 1) << "after byte " << i;
        ASSERT_LE(port.expected, 2u);
    }
    EXPECT_GT(delivered, 10000u);
}
