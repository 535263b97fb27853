// The Standard MIDI File reader: the header, then each track's events, read
// by what the byte table says their first byte is (one reader per kind of
// byte), then all tracks merged in time order and their ticks turned into
// microseconds through the tempo map.
#include "MidiFile.h"

#include <MIDIStatus.h>

#include <algorithm>
#include <cstdio>

namespace olmar::midi {

namespace {

constexpr uint8_t kMeta = 0xFF;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint32_t kDefaultTempo = 500000;  // microseconds a quarter note: 120 a minute

// One event of a track before the tracks are merged.
struct TrackEvent {
    uint64_t tick = 0;
    uint32_t offset = 0, size = 0;  // its wire bytes in MidiFile::bytes; none for a tempo change
    uint32_t tempo = 0;  // microseconds a quarter note, for a tempo change
    unsigned track = 0;
};

std::string At(size_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, "byte %zu", offset);
    return text;
}

std::string Hex(uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", unsigned(b));
    return text;
}

uint32_t BigEndian(const uint8_t* p, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) value = value << 8 | p[i];
    return value;
}

// Reads one track's chunk; what it finds goes into the file's bytes and the
// track's events.
class TrackReader {
public:
    TrackReader(const uint8_t* file, size_t begin, size_t end, unsigned track, MidiFile* out,
                std::vector<TrackEvent>* events)
        : mFile(file), mAt(begin), mEnd(end), mTrack(track), mOut(out), mEvents(events) {}

    bool Read(std::string* error) {
        while (mAt < mEnd && !mEnded) {
            mEventAt = mAt;
            uint32_t delta = 0;
            if (!Number(&delta)) break;
            mTick += delta;
            if (mAt >= mEnd) return Fault("ends inside an event", error);
            const uint8_t first = mFile[mAt++];
            if (!(this->*kReaders[size_t(KindOf(first))])(first)) break;
        }
        if (!mWhy.empty()) return Fault(mWhy, error);
        if (mEnded) mEvents->push_back({mTick, 0, 0, 0, mTrack});  // the end of track counts in the length
        return true;
    }

private:
    bool Fail(const std::string& why) {
        mWhy = why;
        return false;
    }
    bool Fault(const std::string& why, std::string* error) const {
        *error = "track " + std::to_string(mTrack + 1) + ", " + At(mEventAt) + ": " + why;
        return false;
    }

    // A variable-length number: seven bits a byte, at most four bytes.
    bool Number(uint32_t* value) {
        *value = 0;
        for (int i = 0; i < 4; ++i) {
            if (mAt >= mEnd) return Fail("ends inside a variable-length number");
            const uint8_t b = mFile[mAt++];
            *value = *value << 7 | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return Fail("a variable-length number longer than four bytes");
    }

    bool Take(size_t n, const uint8_t** bytes) {
        if (n > mEnd - mAt) return Fail("an event runs past the end of its track");
        *bytes = mFile + mAt;
        mAt += n;
        return true;
    }

    void Emit(const uint8_t* prefix, size_t prefixSize, const uint8_t* bytes, size_t size) {
        const uint32_t offset = uint32_t(mOut->bytes.size());
        mOut->bytes.insert(mOut->bytes.end(), prefix, prefix + prefixSize);
        mOut->bytes.insert(mOut->bytes.end(), bytes, bytes + size);
        if (prefixSize + size) mEvents->push_back({mTick, offset, uint32_t(prefixSize + size), 0, mTrack});
    }

    bool Message(uint8_t status, size_t dataBytes) {
        const uint8_t* data = nullptr;
        if (!Take(dataBytes, &data)) return false;
        for (size_t i = 0; i < dataBytes; ++i)
            if (!IsData(data[i])) return Fail("status " + Hex(status) + " is followed by " + Hex(data[i]));
        Emit(&status, 1, data, dataBytes);
        return true;
    }

    bool Channel(uint8_t status) {
        mRunning = status;
        return Message(status, DataBytes(status));
    }

    // A data byte first: the running status's message, this its first data byte.
    bool Running(uint8_t) {
        if (!mRunning) return Fail("data byte " + Hex(mFile[mAt - 1]) + " with no running status");
        --mAt;
        return Message(mRunning, DataBytes(mRunning));
    }

    bool NotAnEvent(uint8_t first) { return Fail(Hex(first) + " starts no event of a MIDI file"); }

    // The length and bytes of a sysex, escape or meta event.
    bool Body(const uint8_t** bytes, uint32_t* size) {
        mRunning = 0;  // these end running status
        return Number(size) && Take(*size, bytes);
    }

    // F0 LENGTH BYTES: F0 and the bytes, which may leave the message open
    // for F7 events to go on with.
    bool SysEx(uint8_t first) {
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (!Body(&bytes, &size) || !SysExData(bytes, size)) return false;
        Emit(&first, 1, bytes, size);
        return true;
    }

    // F7 LENGTH BYTES: inside a message F0 left open, more of it; otherwise
    // bytes sent as they are (real time, song position, ...).
    bool Escape(uint8_t) {
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (!Body(&bytes, &size)) return false;
        if (mSysExOpen && !SysExData(bytes, size)) return false;
        Emit(nullptr, 0, bytes, size);
        return true;
    }

    // Data bytes, with at most an F7 at their end, which ends the message.
    bool SysExData(const uint8_t* bytes, uint32_t size) {
        for (uint32_t i = 0; i < size; ++i)
            if (!IsData(bytes[i]) && !(i + 1 == size && IsEndOfSysEx(bytes[i])))
                return Fail("system exclusive holds " + Hex(bytes[i]));
        mSysExOpen = size == 0 || !IsEndOfSysEx(bytes[size - 1]);
        return true;
    }

    // FF TYPE LENGTH BYTES: only the tempo and the end of the track matter here.
    bool Meta(uint8_t first) {
        if (first != kMeta) return NotAnEvent(first);
        if (mAt >= mEnd) return Fail("ends inside a meta event");
        const uint8_t type = mFile[mAt++];
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (!Body(&bytes, &size)) return false;
        if (type == kMetaEndOfTrack) mEnded = true;
        if (type != kMetaTempo) return true;
        if (size != 3) return Fail("a tempo of " + std::to_string(size) + " bytes, not 3");
        const uint32_t tempo = BigEndian(bytes, 3);
        if (tempo == 0) return Fail("a tempo of 0 microseconds a quarter note");
        mEvents->push_back({mTick, 0, 0, tempo, mTrack});
        return true;
    }

    using Reader = bool (TrackReader::*)(uint8_t first);
    // By ByteKind: data, channel, F0, system common, F7, real time (FF, meta).
    static constexpr Reader kReaders[] = {&TrackReader::Running,    &TrackReader::Channel, &TrackReader::SysEx,
                                          &TrackReader::NotAnEvent, &TrackReader::Escape,  &TrackReader::Meta};

    const uint8_t* const mFile;
    size_t mAt, mEventAt = 0;
    const size_t mEnd;
    const unsigned mTrack;
    MidiFile* const mOut;
    std::vector<TrackEvent>* const mEvents;
    uint64_t mTick = 0;
    uint8_t mRunning = 0;
    bool mSysExOpen = false, mEnded = false;
    std::string mWhy;
};

// Ticks to microseconds: a tick lasts `num / den` microseconds, which a
// tempo change alters for a division in quarter notes.
struct Clock {
    uint64_t num = kDefaultTempo, den = 1;
    bool metrical = true;
};

bool Division(uint16_t division, Clock* clock, std::string* error) {
    if (!(division & 0x8000)) {
        clock->den = division;
        if (division == 0) *error = "the header gives 0 ticks a quarter note";
        return division != 0;
    }
    // SMPTE: frames a second (as a negative number) and ticks a frame.
    const int fps = -int(int8_t(division >> 8));
    const unsigned ticks = division & 0xFF;
    clock->metrical = false;
    if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || ticks == 0) {
        *error =
            "the header gives " + std::to_string(fps) + " frames a second of " + std::to_string(ticks) + " ticks each";
        return false;
    }
    // 29 stands for 30 drop-frame, 29.97 a second.
    clock->num = fps == 29 ? 1001000000ull : 1000000ull;
    clock->den = uint64_t(fps == 29 ? 30000 : fps) * ticks;
    return true;
}

// The tracks' events in time order (a track's first at equal ticks), their
// ticks turned into microseconds.
bool Merge(std::vector<TrackEvent>& events, Clock clock, MidiFile* out, std::string* error) {
    std::stable_sort(events.begin(), events.end(), [](const TrackEvent& a, const TrackEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });
    uint64_t baseTick = 0, baseMicros = 0;
    bool open = false;
    for (const TrackEvent& e : events) {
        const unsigned __int128 micros =
            baseMicros + static_cast<unsigned __int128>(e.tick - baseTick) * clock.num / clock.den;
        if (micros > kMaxMidiFileMicros) {
            *error = "the file plays for longer than a year";
            return false;
        }
        out->lengthMicros = uint64_t(micros);
        if (e.tempo && clock.metrical) {
            baseTick = e.tick;
            baseMicros = uint64_t(micros);
            clock.num = e.tempo;
        }
        if (!e.size) continue;
        // A status byte other than real time ends a system exclusive message.
        for (uint32_t i = 0; i < e.size; ++i) {
            const uint8_t b = out->bytes[e.offset + i];
            if (IsSysEx(b))
                open = true;
            else if (IsStatus(b) && !IsRealTime(b))
                open = false;
        }
        out->events.push_back({uint64_t(micros), e.offset, e.size, open});
    }
    return true;
}

}  // namespace

bool ReadMidiFile(const uint8_t* data, size_t size, MidiFile* out, std::string* error) {
    *out = MidiFile{};
    if (size > kMaxMidiFile) {
        *error = "larger than " + std::to_string(kMaxMidiFile) + " bytes";
        return false;
    }
    if (size < 14 || std::string(data, data + 4) != "MThd" || BigEndian(data + 4, 4) < 6) {
        *error = "not a Standard MIDI File (no MThd header at its start)";
        return false;
    }
    out->format = BigEndian(data + 8, 2);
    const unsigned tracks = BigEndian(data + 10, 2);
    Clock clock;
    if (out->format > 1) {
        *error = out->format == 2 ? "a type 2 file (tracks that are songs of their own) does not play as one"
                                  : "type " + std::to_string(out->format) + " is no type of MIDI file";
        return false;
    }
    if (!Division(uint16_t(BigEndian(data + 12, 2)), &clock, error)) return false;
    std::vector<TrackEvent> events;
    size_t at = 8 + size_t(BigEndian(data + 4, 4));
    while (out->tracks < tracks && at <= size && size - at >= 8) {
        const bool track = std::string(data + at, data + at + 4) == "MTrk";
        const size_t length = BigEndian(data + at + 4, 4), begin = at + 8;
        if (length > size - begin) {
            *error = "the chunk at " + At(at) + " claims " + std::to_string(length) + " bytes; " +
                     std::to_string(size - begin) + " follow";
            return false;
        }
        // Chunks of other kinds are skipped, as the format asks.
        if (track && !TrackReader(data, begin, begin + length, out->tracks++, out, &events).Read(error)) return false;
        at = begin + length;
    }
    if (out->tracks < tracks) {
        *error =
            "the header names " + std::to_string(tracks) + " tracks; the file holds " + std::to_string(out->tracks);
        return false;
    }
    return Merge(events, clock, out, error);
}

}  // namespace olmar::midi
