// Which notes a sender holds, followed over its packets, and what letting
// go of them sends.
#include "HeldNotes.h"

#include <gtest/gtest.h>

#include <vector>

using olmar::midi::HeldNotes;

namespace {

// The buffer starts at the largest size a release may take and is then cut to the count Release
// returns, so Release must stay within kMaxReleaseBytes.
std::vector<uint8_t> Released(HeldNotes* held) {
    std::vector<uint8_t> out(HeldNotes::kMaxReleaseBytes);
    out.resize(held->Release(out.data()));
    return out;
}

TEST(HeldNotes, FollowsNoteOnsAndOffsAcrossPackets) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<uint8_t> released;
    };
    // Each released note is a full three-byte note off with velocity 0x40, even when it came by
    // running status. In the running status case, 3E 40 reuses status 0x91 from the packet before,
    // and the lone 40 is a note number that waits for its velocity 50 in the next packet, so a
    // half-read message has to survive between calls of Follow.
    const Case cases[] = {
        {"a note on", {{0x90, 0x3C, 0x40}}, {0x80, 0x3C, 0x40}},
        {"off by note off", {{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}, {}},
        {"off by velocity 0", {{0x92, 0x3C, 0x40, 0x3C, 0x00}}, {}},
        {"running status across packets",
         {{0x91, 0x3C, 0x40}, {0x3E, 0x40}, {0x40}, {0x50}},
         {0x81, 0x3C, 0x40, 0x81, 0x3E, 0x40, 0x81, 0x40, 0x40}},
        {"all notes off ends a channel",
         {{0x90, 0x3C, 0x40, 0x91, 0x3C, 0x40}, {0xB0, 0x7B, 0x00}},
         {0x81, 0x3C, 0x40}},
        {"all sound off too", {{0x9F, 0x10, 0x7F}, {0xBF, 0x78, 0x00}}, {}},
        {"other controllers leave notes alone", {{0x90, 0x3C, 0x40}, {0xB0, 0x07, 0x64}}, {0x80, 0x3C, 0x40}},
        {"real-time inside a message", {{0x90, 0x3C, 0xF8, 0x40}}, {0x80, 0x3C, 0x40}},
        {"sysex data is not notes", {{0x90}, {0xF0, 0x3C, 0x40, 0xF7}}, {}},
        {"sysex ends running status", {{0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7, 0x3E, 0x40}}, {0x80, 0x3C, 0x40}},
        {"program change takes one byte", {{0xC0, 0x05, 0x06, 0x90, 0x01, 0x02}}, {0x80, 0x01, 0x40}},
        {"a message cut by a status byte", {{0x90, 0x3C, 0x80, 0x3C, 0x00}}, {}},
    };
    for (const Case& c : cases) {
        // A new object for each case, since running status or a held note left by one case would
        // change the next.
        HeldNotes held;
        for (const auto& packet : c.packets) held.Follow(packet.data(), packet.size());
        EXPECT_EQ(held.Any(), !c.released.empty()) << c.name;
        EXPECT_EQ(Released(&held), c.released) << c.name;
        EXPECT_FALSE(held.Any()) << c.name;  // let go of once
    }
}

TEST(HeldNotes, EveryNoteOfEveryChannelFitsOneRelease) {
    HeldNotes held;
    for (uint8_t channel = 0; channel < 16; ++channel)
        for (uint8_t note = 0; note < 128; ++note) {
            // Velocity 1 is the lowest that counts as a note on; 0 would turn the note off.
            const uint8_t on[] = {uint8_t(0x90 | channel), note, 1};
            held.Follow(on, sizeof on);
        }
    // Equality, not just an upper bound: 16 channels of 128 notes at 3 bytes each make 6144 bytes,
    // which is what a caller's buffer has to hold.
    EXPECT_EQ(Released(&held).size(), HeldNotes::kMaxReleaseBytes);
}

}  // namespace
