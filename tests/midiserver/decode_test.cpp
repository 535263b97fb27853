// midiclient receive --decode: messages by name, over packets as a driver
// delivers them (system exclusive in pieces, running status, real-time
// bytes anywhere).
#include "Decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using olmar::midi::MessageDecoder;

// The decoder's state has to last from one packet to the next: the ten-byte system exclusive comes
// in pieces of 4, 4 and 2 bytes yet gives one line, its count taking in F0 and F7.
TEST(Decode, NamesEachMessage) {
    struct Case {
        // Each inner vector is handed over in a Decode call of its own.
        std::vector<std::vector<uint8_t>> packets;
        std::vector<std::string> lines;
    };
    // Two data bytes make 14 bits, low seven first: 01 02 is 1 + 2 * 128 = 257, and a bend of 7F
    // 7F is 16383 less the centre 8192, so 8191.
    const Case cases[] = {
        {{{0x90, 0x3C, 0x40}}, {"Note on                 0, note 60, velocity 64"}},
        {{{0x8F, 0x3C, 0x00}}, {"Note off               15, note 60, velocity 0"}},
        {{{0xB0, 0x07, 0x64, 0x0A, 0x40}},
         {"Control change          0, controller 7, value 100", "Control change          0, controller 10, value 64"}},
        {{{0xC3, 0x05}}, {"Program change          3, program 5"}},
        {{{0xE0, 0x00, 0x40}, {0xE0, 0x7F, 0x7F}},
         {"Pitch bend              0, value 0", "Pitch bend              0, value 8191"}},
        {{{0xF0, 0x01, 0x02, 0x03}, {0x04, 0x05, 0x06, 0x07}, {0x08, 0xF7}}, {"System exclusive       10 bytes"}},
        {{{0xF0, 0x01}, {0x90, 0x3C, 0x40}},
         {"System exclusive       2 bytes, cut short", "Note on                 0, note 60, velocity 64"}},
        {{{0x90, 0x3C, 0xF8, 0x40}}, {"Clock", "Note on                 0, note 60, velocity 64"}},
        {{{0xF2, 0x01, 0x02}, {0xFA}, {0xFE}}, {"Song position pointer  value 257", "Start", "Active Sensing"}},
        {{{0xF1, 0x21}}, {"MTC quarter frame      21h"}},
        {{{0x3C}}, {"Data byte 3C"}},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so that the lone 3C meets a decoder that has seen no status.
        MessageDecoder decoder;
        std::vector<std::string> lines;
        for (const auto& packet : c.packets)
            for (const std::string& line : decoder.Decode(packet.data(), packet.size())) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
    }
}
