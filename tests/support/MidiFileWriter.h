// A small writer of Standard MIDI Files for the tests that read and play
// them: tracks of events as they stand in a file, after their delta time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace olmar::test {

struct FileEvent {
    uint32_t delta;  // ticks since the track's event before
    std::vector<uint8_t> bytes;  // as in the file: a message (or its data, under running status), F0/F7/FF ...
};
using Track = std::vector<FileEvent>;

inline void PutNumber(std::vector<uint8_t>* out, uint32_t n) {
    uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = uint8_t(n & 0x7F);
        n >>= 7;
    } while (n);
    while (count--) out->push_back(uint8_t(groups[count] | (count ? 0x80 : 0)));
}

inline void PutBigEndian(std::vector<uint8_t>* out, uint32_t value, int bytes) {
    while (bytes--) out->push_back(uint8_t(value >> (8 * bytes)));
}

// An event of a type, its length, then its bytes: F0 and F7 events, and FF TYPE for a meta event.
inline std::vector<uint8_t> Chunked(std::vector<uint8_t> head, const std::vector<uint8_t>& bytes) {
    PutNumber(&head, uint32_t(bytes.size()));
    head.insert(head.end(), bytes.begin(), bytes.end());
    return head;
}
inline std::vector<uint8_t> SysExEvent(const std::vector<uint8_t>& bytes) { return Chunked({0xF0}, bytes); }
inline std::vector<uint8_t> EscapeEvent(const std::vector<uint8_t>& bytes) { return Chunked({0xF7}, bytes); }
inline std::vector<uint8_t> Tempo(uint32_t microsPerQuarter) {
    std::vector<uint8_t> value;
    PutBigEndian(&value, microsPerQuarter, 3);
    return Chunked({0xFF, 0x51}, value);
}
inline const std::vector<uint8_t> kEndOfTrack = {0xFF, 0x2F, 0x00};

// The file's bytes; each track ends with an end of track unless it has one.
inline std::string MidiFileBytes(unsigned format, uint16_t division, const std::vector<Track>& tracks) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd'};
    PutBigEndian(&out, 6, 4);
    PutBigEndian(&out, format, 2);
    PutBigEndian(&out, uint32_t(tracks.size()), 2);
    PutBigEndian(&out, division, 2);
    for (const Track& track : tracks) {
        std::vector<uint8_t> body;
        for (const FileEvent& e : track) {
            PutNumber(&body, e.delta);
            body.insert(body.end(), e.bytes.begin(), e.bytes.end());
        }
        if (track.empty() || track.back().bytes != kEndOfTrack) body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        PutBigEndian(&out, uint32_t(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return std::string(out.begin(), out.end());
}

}  // namespace olmar::test
