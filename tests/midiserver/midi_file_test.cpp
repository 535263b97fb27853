// The Standard MIDI File reader: what plays when (tempo changes, tracks
// merged, running status, the three forms of system exclusive event, SMPTE
// time), and every way a file is refused, with where and why.
#include "MidiFile.h"
#include "MidiFileWriter.h"
#include "OlmarParse.h"

#include <gtest/gtest.h>

namespace {

using namespace olmar::test;
using olmar::midi::MidiFile;
using olmar::midi::ReadMidiFile;

// Each event as "MICROS BYTES", a "+" after those that leave a sysex open.
std::vector<std::string> Played(const MidiFile& file) {
    std::vector<std::string> out;
    // An event carries only an offset and a size into file.bytes, so its text can be made only
    // together with the file that holds it.
    for (const auto& e : file.events)
        out.push_back(std::to_string(e.micros) + " " +
                      olmar::HexString(file.bytes.data() + e.offset, e.size, olmar::HexCase::kUpper) +
                      (e.sysExOpen ? "+" : ""));
    return out;
}

bool Read(const std::string& bytes, MidiFile* file, std::string* error) {
    // The size goes along because these files are binary: zero bytes occur inside them, so they
    // cannot be passed as C strings.
    return ReadMidiFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file, error);
}

TEST(MidiFile, EventsComeAtTheirTimesInOrder) {
    struct Case {
        const char* name;
        unsigned format;
        // Ticks a quarter note or, for SMPTE time, the negated frame rate in the high byte and the
        // ticks a frame in the low one.
        uint16_t division;
        // The number before each event is the ticks since the event before it in the same track,
        // not since the start.
        std::vector<Track> tracks;
        // Tempo changes and an empty escape have no entry, as they send nothing. Running status is
        // written out in full: 3E 40 after a note on 90 is expected as 903E40.
        std::vector<std::string> played;
        // Runs to the end of the tracks, which can lie after the last event: in the SMPTE case
        // that event is at 250000, and the end 750 ticks later makes 1000000.
        uint64_t length;
    };
    // In the first case a quarter note lasts 500000 microseconds until a tempo is given, so tick
    // 192 falls at 1000000; the new tempo makes the next 96 ticks take 250000, hence 1250000. In
    // the type 1 case 48 ticks take 500000, and the 48 after the change only 125000, hence 625000.
    const Case cases[] = {
        {"type 0: running status, and a tempo change halfway",
         0,
         96,
         {{{0, {0x90, 0x3C, 0x40}},
           {96, {0x3E, 0x40}},
           {96, Tempo(250000)},
           {0, {0x90, 0x40, 0x40}},
           {96, {0x80, 0x40, 0x00}}}},
         {"0 903C40", "500000 903E40", "1000000 904040", "1250000 804000"},
         1250000},
        {"type 1: the first track's tempo governs the others; at equal ticks, the earlier track first",
         1,
         96,
         {{{0, Tempo(1000000)}, {48, Tempo(250000)}},
          {{0, {0xC0, 0x05}}, {48, {0x90, 0x3C, 0x40}}, {48, {0x80, 0x3C, 0x40}}},
          {{48, {0x91, 0x3C, 0x40}}}},
         {"0 C005", "500000 903C40", "500000 913C40", "625000 803C40"},
         625000},
        {"system exclusive whole, divided into an F0 and an F7 event, and bytes escaped",
         0,
         500,
         {{{0, SysExEvent({0x01, 0x02, 0xF7})},
           {10, SysExEvent({0x03})},
           {10, EscapeEvent({0x04, 0xF7})},
           {10, EscapeEvent({0xF8})},
           {0, EscapeEvent({})}}},
         {"0 F00102F7", "10000 F003+", "20000 04F7", "30000 F8"},
         30000},
        {"SMPTE time, 25 frames of 40 ticks: a millisecond a tick, whatever the tempo",
         0,
         uint16_t((0x100 - 25) << 8 | 40),
         {{{0, Tempo(1)}, {0, {0x90, 0x3C, 0x40}}, {250, {0x80, 0x3C, 0x40}}, {750, kEndOfTrack}}},
         {"0 903C40", "250000 803C40"},
         1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiFile file;
        std::string error;
        // A refusal ends the whole test, later cases included, since there would be no events to
        // compare.
        ASSERT_TRUE(Read(MidiFileBytes(c.format, c.division, c.tracks), &file, &error)) << error;
        EXPECT_EQ(Played(file), c.played);
        EXPECT_EQ(file.lengthMicros, c.length);
        // A track that plays nothing counts too: the type 1 case expects 3, its tempo track among
        // them.
        EXPECT_EQ(file.tracks, c.tracks.size());
    }
}

TEST(MidiFile, WhatIsNotAFileThatPlaysIsRefusedSayingWhereAndWhy) {
    // The header takes 14 bytes and the track chunk's own head 8, so track data starts at byte 22.
    // Here it is 8 bytes: a delta time, three of note on and four of end of track.
    const std::string good = MidiFileBytes(0, 96, {{{0, {0x90, 0x3C, 0x40}}}});
    std::string twoTracks = good;
    // Byte 11 is the low byte of the header's big-endian track count.
    twoTracks[11] = 2;
    auto file = [](const Track& track, uint16_t division = 96) { return MidiFileBytes(0, division, {track}); };
    const std::pair<std::string, const char*> cases[] = {
        {"RIFF\x10\0\0\0RMIDdata", "not a Standard MIDI File"},
        {MidiFileBytes(2, 96, {{}}), "a type 2 file"},
        {MidiFileBytes(3, 96, {{}}), "type 3 is no type of MIDI file"},
        {file({}, 0), "the header gives 0 ticks a quarter note"},
        {file({}, uint16_t((0x100 - 23) << 8 | 4)), "23 frames a second"},
        {twoTracks, "the header names 2 tracks; the file holds 1"},
        {good.substr(0, good.size() - 2), "the chunk at byte 14 claims 8 bytes; 6 follow"},
        {file({{0, {0x90, 0x3C, 0x40}}, {0, Tempo(400000)}, {0, {0x3E, 0x40}}}),
         "track 1, byte 33: data byte 3E with no running status"},
        {file({{0, {0xF4}}}), "track 1, byte 22: F4 starts no event"},
        {file({{0, {0xFE}}}), "FE starts no event"},
        {file({{0, {0xFF, 0x51, 0x02, 0x01, 0x02}}}), "a tempo of 2 bytes, not 3"},
        {file({{0, {0xFF, 0x51, 0x03, 0, 0, 0}}}), "a tempo of 0 microseconds"},
        {file({{0, {0xF0, 0x80, 0x80, 0x80, 0x80, 0x01}}}), "a variable-length number longer than four bytes"},
        {file({{0, SysExEvent({0x01, 0x90, 0xF7})}}), "system exclusive holds 90"},
        {file({{0, SysExEvent({0x01})}, {0, EscapeEvent({0xF0})}}), "system exclusive holds F0"},
        {file({{0, {0x90, 0x3C, 0x90}}}), "status 90 is followed by 90"},
        {file({{0, {0xF0, 0x20, 0x01}}}), "an event runs past the end of its track"},
        {MidiFileBytes(0, 1, {{{0, Tempo(0xFFFFFF)}, {0x0FFFFFFF, {0x90, 0x3C, 0x40}}}}), "longer than a year"},
    };
    // Positions count from the start of the file and point at an event's delta time: 22, plus 4
    // for the note and 7 for the tempo, gives byte 33. That tempo event also ends running status,
    // which leaves 3E without one.
    for (const auto& [bytes, says] : cases) {
        MidiFile played;
        std::string error;
        EXPECT_FALSE(Read(bytes, &played, &error)) << says;
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
}

}  // namespace
