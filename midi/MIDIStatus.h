// MIDI bytes in one table: for every byte value, what kind of byte it is, the
// length of the message a status byte starts, and, in columns of their own,
// how the plug-in's input parser takes it where its rules part from the
// general ones. Whatever reads a MIDI byte stream asks here instead of
// comparing bytes.
#pragma once

#include <array>
#include <cstdint>

namespace olmar::midi {

// Status bytes by name; a channel message's status is its command with the
// channel in the low four bits.
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kPolyPressure = 0xA0;
constexpr uint8_t kControlChange = 0xB0;
constexpr uint8_t kProgramChange = 0xC0;
constexpr uint8_t kChannelPressure = 0xD0;
constexpr uint8_t kPitchBend = 0xE0;
constexpr uint8_t kSysEx = 0xF0;
constexpr uint8_t kQuarterFrame = 0xF1;
constexpr uint8_t kSongPosition = 0xF2;
constexpr uint8_t kSongSelect = 0xF3;
constexpr uint8_t kTuneRequest = 0xF6;
constexpr uint8_t kEndOfSysEx = 0xF7;
constexpr uint8_t kTimingClock = 0xF8;
constexpr uint8_t kStart = 0xFA;
constexpr uint8_t kContinue = 0xFB;
constexpr uint8_t kStop = 0xFC;
constexpr uint8_t kActiveSensing = 0xFE;
constexpr uint8_t kReset = 0xFF;

// Controllers (first data byte of a control change) that end notes.
constexpr uint8_t kAllSoundOff = 0x78;
constexpr uint8_t kAllNotesOff = 0x7B;

enum class ByteKind : uint8_t {
    kData,  // 00-7F
    kChannel,  // 80-EF
    kSysExStart,  // F0: system exclusive, up to its F7
    kSystemCommon,  // F1-F6 (F4 and F5 undefined); they end running status
    kSysExEnd,  // F7
    kRealTime,  // F8-FF (F9 and FD undefined): one byte, anywhere, inside another message too
};

// The plug-in's input parser: what it does with a byte. It gives F4, F5, F7
// (outside an exclusive) and F9 two data bytes, and lets only F8 and FE pass
// through the message it is assembling; the other real-time bytes cut that
// message as any status byte does.
enum class ParserRule : uint8_t {
    kData,
    kStatus0,  // a status byte delivered alone at once
    kStatus1,  // a status byte that waits for one data byte and becomes the running status
    kStatus2,  // likewise, two data bytes
    kSysExEnd,  // F7: ends a piece of system exclusive; outside one, as kStatus2
    kSysExStart,  // F0: opens system exclusive
    kPassThrough,  // F8, FE: delivered alone, the state left as it was
};

struct ByteInfo {
    ByteKind kind;
    uint8_t length;  // of the message a status byte starts, the status included; 0 for data and F0
    ParserRule parser;
    uint8_t parserDataBytes;  // the data bytes the plug-in's parser waits for after it
};

namespace status_table {

// One row per channel command (by the high four bits) and per system byte;
// the columns: kind, length, and the plug-in parser's rule and data bytes.
constexpr ByteInfo kChannel[7] = {
    /* 8x note off             */ {ByteKind::kChannel, 3, ParserRule::kStatus2, 2},
    /* 9x note on              */ {ByteKind::kChannel, 3, ParserRule::kStatus2, 2},
    /* Ax polyphonic pressure  */ {ByteKind::kChannel, 3, ParserRule::kStatus2, 2},
    /* Bx control change       */ {ByteKind::kChannel, 3, ParserRule::kStatus2, 2},
    /* Cx program change       */ {ByteKind::kChannel, 2, ParserRule::kStatus1, 1},
    /* Dx channel pressure     */ {ByteKind::kChannel, 2, ParserRule::kStatus1, 1},
    /* Ex pitch bend           */ {ByteKind::kChannel, 3, ParserRule::kStatus2, 2},
};
constexpr ByteInfo kSystem[16] = {
    /* F0 system exclusive     */ {ByteKind::kSysExStart, 0, ParserRule::kSysExStart, 0},
    /* F1 MTC quarter frame    */ {ByteKind::kSystemCommon, 2, ParserRule::kStatus1, 1},
    /* F2 song position        */ {ByteKind::kSystemCommon, 3, ParserRule::kStatus2, 2},
    /* F3 song select          */ {ByteKind::kSystemCommon, 2, ParserRule::kStatus1, 1},
    /* F4 undefined            */ {ByteKind::kSystemCommon, 1, ParserRule::kStatus2, 2},
    /* F5 undefined            */ {ByteKind::kSystemCommon, 1, ParserRule::kStatus2, 2},
    /* F6 tune request         */ {ByteKind::kSystemCommon, 1, ParserRule::kStatus0, 0},
    /* F7 end of exclusive     */ {ByteKind::kSysExEnd, 1, ParserRule::kSysExEnd, 2},
    /* F8 timing clock         */ {ByteKind::kRealTime, 1, ParserRule::kPassThrough, 0},
    /* F9 undefined            */ {ByteKind::kRealTime, 1, ParserRule::kStatus2, 2},
    /* FA start                */ {ByteKind::kRealTime, 1, ParserRule::kStatus0, 0},
    /* FB continue             */ {ByteKind::kRealTime, 1, ParserRule::kStatus0, 0},
    /* FC stop                 */ {ByteKind::kRealTime, 1, ParserRule::kStatus0, 0},
    /* FD undefined            */ {ByteKind::kRealTime, 1, ParserRule::kStatus0, 0},
    /* FE active sensing       */ {ByteKind::kRealTime, 1, ParserRule::kPassThrough, 0},
    /* FF reset                */ {ByteKind::kRealTime, 1, ParserRule::kStatus0, 0},
};

// The rows spread over every byte value, so that a lookup is one load.
constexpr std::array<ByteInfo, 256> Spread() {
    std::array<ByteInfo, 256> bytes{};
    for (unsigned b = 0; b < 256; ++b)
        bytes[b] = b < 0x80   ? ByteInfo{ByteKind::kData, 0, ParserRule::kData, 0}
                   : b < 0xF0 ? kChannel[(b >> 4) - 8]
                              : kSystem[b & 0x0F];
    return bytes;
}

}  // namespace status_table

inline constexpr std::array<ByteInfo, 256> kBytes = status_table::Spread();

constexpr ByteKind KindOf(uint8_t b) { return kBytes[b].kind; }

constexpr bool IsData(uint8_t b) { return KindOf(b) == ByteKind::kData; }
constexpr bool IsStatus(uint8_t b) { return !IsData(b); }
constexpr bool IsChannel(uint8_t b) { return KindOf(b) == ByteKind::kChannel; }
constexpr bool IsSysEx(uint8_t b) { return KindOf(b) == ByteKind::kSysExStart; }
constexpr bool IsSystemCommon(uint8_t b) { return KindOf(b) == ByteKind::kSystemCommon; }
constexpr bool IsEndOfSysEx(uint8_t b) { return KindOf(b) == ByteKind::kSysExEnd; }
constexpr bool IsRealTime(uint8_t b) { return KindOf(b) == ByteKind::kRealTime; }

// The length of the message this status byte starts, the status included
// (0 for system exclusive, which runs to its F7), and its data bytes.
constexpr uint8_t MessageLength(uint8_t status) { return kBytes[status].length; }
constexpr uint8_t DataBytes(uint8_t status) {
    return MessageLength(status) == 0 ? 0 : uint8_t(MessageLength(status) - 1);
}

// A channel status byte's command (kNoteOn, ...) and channel (0 to 15).
constexpr uint8_t CommandOf(uint8_t status) { return uint8_t(status & 0xF0); }
constexpr uint8_t ChannelOf(uint8_t status) { return uint8_t(status & 0x0F); }
constexpr uint8_t ChannelStatus(uint8_t command, unsigned channel) { return uint8_t(command | (channel & 0x0F)); }

// The plug-in's parser columns.
constexpr ParserRule ParserRuleOf(uint8_t b) { return kBytes[b].parser; }
// The data bytes the plug-in's parser waits for after a status byte; 0 for F0.
constexpr uint8_t ParserDataBytes(uint8_t status) { return kBytes[status].parserDataBytes; }

}  // namespace olmar::midi
