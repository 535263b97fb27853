// Standard MIDI Files (types 0 and 1) read into what a player sends: each
// event's bytes as they go on the wire and its time from the start, in the
// order they play, with the tempo changes already applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace olmar::midi {

struct FileEvent {
    uint64_t micros = 0;  // from the start of the file
    uint32_t offset = 0, size = 0;  // its bytes in MidiFile::bytes
    bool sysExOpen = false;  // whether a system exclusive message is under way after it
};

struct MidiFile {
    unsigned format = 0, tracks = 0;
    std::vector<FileEvent> events;
    std::vector<uint8_t> bytes;
    uint64_t lengthMicros = 0;  // to the last event, an end of track included
};

// The largest file read, and the longest it may play.
constexpr size_t kMaxMidiFile = 16 << 20;
constexpr uint64_t kMaxMidiFileMicros = 366ull * 24 * 3600 * 1000000;

// False with *error saying where and why the bytes are not a file that plays.
bool ReadMidiFile(const uint8_t* data, size_t size, MidiFile* out, std::string* error);

}  // namespace olmar::midi
