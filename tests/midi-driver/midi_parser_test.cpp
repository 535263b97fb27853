// The input parser, byte stream in, messages out. Byte i of a case arrives
// at time i; every message carries the time of the byte that completed it.
#include "MIDIParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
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
        for (size_t i = 0; i < bytes.size(); ++i)
            ParseMIDIByte(state, bytes[i], [&] { out.push_back({std::vector<uint8_t>(buffer, buffer + length), i}); });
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

// The same, after `pad` data bytes that no status claims (dropped), with the
// times given back as if the case had come alone.
std::vector<Message> FeedRunAfter(size_t pad, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> padded(pad, 0x00);
    padded.insert(padded.end(), bytes.begin(), bytes.end());
    std::vector<Message> out = FeedRun(padded);
    for (Message& m : out) m.time -= pad;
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
    // A run hands on its messages a block of bytes at a time: each case also
    // straddles the end of the first block at every byte of it.
    constexpr size_t kBlock = 256;
    for (const Case& c : cases) {
        Port port;
        EXPECT_EQ(Hex(port.Feed(c.in)), Hex(c.out)) << c.name << ", byte by byte";
        EXPECT_EQ(Hex(FeedRun(c.in)), Hex(c.out)) << c.name << ", as one run";
        for (size_t edge = 1; edge < c.in.size(); ++edge)
            EXPECT_EQ(Hex(FeedRunAfter(kBlock - edge, c.in)), Hex(c.out))
                << c.name << ", block ends after byte " << edge;
    }
}

// The parser's rules as they read, byte by byte over the port's fields: what
// the table of steps must do in every state.
struct Rules {
    ParserState s{};
    std::vector<Message> out;
    void Deliver(size_t at) {
        out.push_back({std::vector<uint8_t>(s.messageBuffer, s.messageBuffer + s.messageLength), at});
        s.messageLength = 0;
    }
    void Flush(size_t at) {
        if (s.messageLength != 0) Deliver(at);
    }
    void Byte(uint8_t b, size_t at) {
        using olmar::midi::ParserDataBytes;
        if (b < 0x80) {
            if (s.inSysEx) {
                s.messageBuffer[s.messageLength++] = b;
                if (s.messageLength == 4) Deliver(at);
            } else if (s.bytesExpected != 0) {
                s.messageBuffer[s.messageLength++] = b;
                if (--s.bytesExpected == 0 || s.messageLength == 4) {
                    Deliver(at);
                    s.bytesExpected = 0;
                }
            } else if (s.runningStatus != 0) {
                s.messageBuffer[0] = s.runningStatus;
                s.messageBuffer[1] = b;
                s.messageLength = 2;
                s.bytesExpected = ParserDataBytes(s.runningStatus) - 1u;
                if (s.bytesExpected == 0) Deliver(at);
            }
            return;
        }
        if (b == 0xF8 || b == 0xFE) {
            out.push_back({{b}, at});
            return;
        }
        if (s.inSysEx) {
            if (b == 0xF7) {
                s.messageBuffer[s.messageLength++] = b;
                Deliver(at);
                return;
            }
            Flush(at);
            s.inSysEx = 0;
        }
        Flush(at);
        s.messageBuffer[0] = b;
        s.messageLength = 1;
        if (b == 0xF0) {
            s.inSysEx = 1;
            return;
        }
        s.bytesExpected = ParserDataBytes(b);
        if (s.bytesExpected == 0)
            Deliver(at);
        else
            s.runningStatus = b;
    }
};

// A port's fields, the four bytes of the buffer among them, to compare.
std::string Fields(const ParserState& s) {
    char text[128];
    snprintf(text, sizeof text, "length %u, buffer %02X %02X %02X %02X, expected %u, running %02X, exclusive %u",
             s.messageLength, s.messageBuffer[0], s.messageBuffer[1], s.messageBuffer[2], s.messageBuffer[3],
             s.bytesExpected, s.runningStatus, s.inSysEx);
    return text;
}

TEST(MIDIParser, TheTableDoesWhatTheRulesSay) {
    // Every byte value, in runs of every length up to a few blocks, from
    // every state a stream gets the port into: the messages, their times and
    // the port's fields after each run (all four bytes of the buffer too)
    // are the rules'.
    std::mt19937 random(19);
    for (int stream = 0; stream < 40; ++stream) {
        Rules rules;
        ParserState state{};
        std::vector<Message> out;
        size_t done = 0;
        for (int run = 0; run < 40; ++run) {
            std::vector<uint8_t> bytes(random() % 700);
            // Mostly data, as a live stream is; more status bytes in some streams.
            for (uint8_t& b : bytes)
                b = uint8_t(random() % 100 < 40u + unsigned(stream) ? random() % 0x80 : 0x80 + random() % 0x80);
            for (size_t i = 0; i < bytes.size(); ++i) rules.Byte(bytes[i], done + i);
            ParseMIDIRun(state, bytes.data(), bytes.size(), [&](size_t at, const uint8_t* message, uint32_t length) {
                out.push_back({std::vector<uint8_t>(message, message + length), done + at});
            });
            done += bytes.size();
            ASSERT_EQ(out.size(), rules.out.size()) << "stream " << stream << ", run " << run;
            for (size_t m = 0; m < out.size(); ++m)
                ASSERT_EQ(out[m], rules.out[m]) << "stream " << stream << ", message " << m;
            ASSERT_EQ(Fields(state), Fields(rules.s)) << "stream " << stream << ", run " << run;
        }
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
        ParseMIDIByte(state, b, [&] {
            ASSERT_GE(port.length, 1);
            ASSERT_LE(port.length, kMessageBufferSize);
            ++delivered;
        });
        ASSERT_LE(port.length, kMessageBufferSize - 1) << "after byte " << i;
        ASSERT_LE(port.expected, 2u);
    }
    EXPECT_GT(delivered, 10000u);
}
