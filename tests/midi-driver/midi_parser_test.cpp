// The input parser, byte stream in, messages out. Byte i of a case arrives
// at time i; every message carries the time of the byte that completed it.
#include "MIDIParser.h"
#include "MIDIStream.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A port fed byte by byte, as the driver's tables hold its state.
struct Port {
    ParserState state{};

    std::vector<Message> Feed(const std::vector<uint8_t>& bytes) {
        std::vector<Message> out;
        for (size_t i = 0; i < bytes.size(); ++i) {
            ParseMIDIByte(
                state, bytes[i],
                [&] {
                    out.push_back(
                        {std::vector<uint8_t>(state.messageBuffer, state.messageBuffer + state.messageLength), i});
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
        {"system exclusive cuts a message and keeps the running status",
         {0x90, 0x3C, 0xF0, 0x01, 0xF7, 0xF6, 0x3E, 0x40},
         {{{0x90, 0x3C}, 2}, {{0xF0, 0x01, 0xF7}, 4}, {{0xF6}, 5}, {{0x90, 0x3E, 0x40}, 7}}},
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
    ParserState state{};
    uint32_t seed = 12345;
    size_t delivered = 0;
    for (int i = 0; i < 200000; ++i) {
        seed = seed * 1664525 + 1013904223;
        const uint8_t b = (seed >> 24) & 1 ? uint8_t(seed >> 8) & 0x7F : uint8_t(0x80 | (seed >> 8));
        ParseMIDIByte(
            state, b,
            [&] {
                ASSERT_GE(state.messageLength, 1);
                ASSERT_LE(state.messageLength, kMessageBufferSize);
                ++delivered;
            },
            [&](uint8_t) { ++delivered; });
        ASSERT_LE(state.messageLength, kMessageBufferSize - 1) << "after byte " << i;
        ASSERT_LE(state.bytesExpected, 2u);
    }
    EXPECT_GT(delivered, 10000u);
}

namespace {

// Every delivery of a stream fed in runs of the given lengths (the last
// repeated to the end), with the port's fields after it: a run of one byte
// goes through the rules byte by byte, a longer one through the blocks.
std::string FeedInRuns(const std::vector<uint8_t>& bytes, const std::vector<size_t>& runs) {
    std::string out;
    ParserState state{};
    char item[96];
    size_t done = 0;
    for (size_t r = 0; done < bytes.size(); ++r) {
        const size_t count = std::min(runs[std::min(r, runs.size() - 1)], bytes.size() - done);
        ParseMIDIRun(state, bytes.data() + done, count, [&](size_t at, const uint8_t* message, uint32_t length) {
            snprintf(item, sizeof item, "@%zu:", done + at);
            out += item;
            for (uint32_t k = 0; k < length; ++k) {
                snprintf(item, sizeof item, " %02X", message[k]);
                out += item;
            }
            out += "\n";
        });
        done += count;
    }
    snprintf(item, sizeof item, "end: length %u", state.messageLength);
    out += item;
    for (uint32_t k = 0; k < state.messageLength; ++k) {
        snprintf(item, sizeof item, " %02X", state.messageBuffer[k]);
        out += item;
    }
    snprintf(item, sizeof item, ", expected %u, running %02X, exclusive %u", state.bytesExpected, state.runningStatus,
             state.inSysEx);
    return out + item;
}

// The first line where two feeds part, with its neighbours, for a readable failure.
std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = a.rfind('\n', at > 60 ? at - 60 : 0);
    const size_t start = from == std::string::npos ? 0 : from + 1;
    return "one by one:\n" + a.substr(start, 200) + "\n...in runs:\n" + b.substr(start, 200);
}

void ExpectSameAsByteByByte(const std::vector<uint8_t>& bytes, const std::vector<std::vector<size_t>>& cuts,
                            const std::string& what) {
    const std::string oneByOne = FeedInRuns(bytes, {1});
    for (const auto& runs : cuts) {
        const std::string inRuns = FeedInRuns(bytes, runs);
        EXPECT_TRUE(oneByOne == inRuns) << what << ", runs of " << runs[0] << "\n" << FirstDifference(oneByOne, inRuns);
    }
}

}  // namespace

// The blocks take what the rules would: the same deliveries at the same
// bytes, and the same state after, however the stream is cut into runs.
TEST(MIDIParser, RunsDeliverWhatTheRulesDoByteByByte) {
    // The benchmark's stream, at several seeds, whole and in runs of a ring's
    // drain, of odd lengths, and short enough that every run has a tail.
    const std::vector<std::vector<size_t>> cuts = {
        {size_t(1) << 20}, {1023}, {67, 66, 65, 64, 63, 62}, {7, 8, 9, 13, 100}, {3, 70, 2, 5}};
    for (uint64_t seed : {1u, 2u, 3u, 0x0A1B2C3Du}) {
        const olmar::bench::MIDIStream s = olmar::bench::GenerateMIDIStream(100000, seed);
        ExpectSameAsByteByByte(s.bytes, cuts, "seed " + std::to_string(seed));
    }

    // Any bytes at all, data for the most part as in a live stream.
    std::mt19937 random(7);
    for (int stream = 0; stream < 50; ++stream) {
        std::vector<uint8_t> bytes(2000);
        for (uint8_t& b : bytes)
            b = uint8_t(random() % 100 < 30u + unsigned(stream) ? random() % 0x80 : 0x80 + random() % 0x80);
        ExpectSameAsByteByByte(bytes, {{size_t(1 + random() % 200)}}, "random stream " + std::to_string(stream));
    }
}

TEST(MIDIParser, RunsDeliverWhatTheRulesDoAtEveryPlace) {
    // Messages of every shape, and a system exclusive long enough for pieces
    // of four; each byte of the table goes in at every place of it, after a
    // stretch under running status of every length that moves it across the
    // end of a block.
    const std::vector<uint8_t> shapes = {0x90, 0x3C, 0x40, 0x3E, 0x40, 0xC0, 0x05, 0x06, 0xF2, 0x01, 0x02,
                                         0x03, 0x04, 0xF6, 0x07, 0xF1, 0x11, 0xE0, 0x00, 0x40, 0xF0, 0x01,
                                         0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xF7, 0xB0, 0x07,
                                         0x7F, 0xFA, 0x08, 0x09, 0xD0, 0x10, 0xF3, 0x01, 0x02};
    const uint8_t inserted[] = {0xF8, 0xFE, 0xFA, 0xFC, 0xF7, 0xF0, 0xF6, 0xF9, 0x90, 0xC0, 0x00};
    for (size_t pad = 50; pad < 80; pad += 3) {
        std::vector<uint8_t> lead = {0x80};
        while (lead.size() < pad) lead.push_back(uint8_t(lead.size() & 0x7F));
        for (const uint8_t b : inserted)
            for (size_t at = 0; at <= shapes.size(); ++at) {
                std::vector<uint8_t> bytes = lead;
                bytes.insert(bytes.end(), shapes.begin(), shapes.begin() + long(at));
                bytes.push_back(b);
                bytes.insert(bytes.end(), shapes.begin() + long(at), shapes.end());
                char what[64];
                snprintf(what, sizeof what, "%02X after %zu bytes and %zu of the shapes", b, pad, at);
                ExpectSameAsByteByByte(bytes, {{bytes.size()}, {pad + at, bytes.size()}}, what);
            }
    }
}

// The masks a block is read by hold every byte value to its row of the table.
TEST(MIDIParser, BlockMasksFollowTheByteTable) {
    using olmar::midi::ParserRule;
    for (unsigned shift = 0; shift < 4; ++shift) {
        uint8_t block[kBlockBytes];
        for (unsigned k = 0; k < kBlockBytes; ++k) block[k] = uint8_t(4 * k + shift);
        const BlockMasks m = ClassifyBlock(block);
        for (unsigned k = 0; k < kBlockBytes; ++k) {
            const ParserRule rule = olmar::midi::ParserRuleOf(block[k]);
            const auto bit = [&](uint64_t mask) { return (mask >> k) & 1; };
            EXPECT_EQ(bit(m.status), rule != ParserRule::kData) << int(block[k]);
            EXPECT_EQ(bit(m.passThrough), rule == ParserRule::kPassThrough) << int(block[k]);
            EXPECT_EQ(bit(m.alone), rule == ParserRule::kStatus0) << int(block[k]);
            EXPECT_EQ(bit(m.oneData), rule == ParserRule::kStatus1) << int(block[k]);
            EXPECT_EQ(bit(m.stop), rule == ParserRule::kSysExStart) << int(block[k]);
        }
    }
}
