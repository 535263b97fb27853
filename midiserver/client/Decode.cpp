/*
 * Turns a MIDI byte stream into lines of text, one byte at a time. Decode tests each byte in a
 * fixed order: real-time bytes, then an open system exclusive, then status bytes, then data. Once
 * a message is complete, One names it and Format lays out its values. The unfinished message, the
 * running status and the exclusive's byte count live in the object between calls, so a message may
 * span packets and each stream needs its own decoder.
 */
#include "Decode.h"

#include <MIDIStatus.h>

#include <cstdio>

namespace olmar::midi {

namespace {

// The name is padded to 23 columns so that the values line up; the format may use up to three
// ints, and the ones it leaves out are ignored.
std::string Format(const char* name, const char* format, int a = 0, int b = 0, int c = 0) {
    char values[64];
    std::snprintf(values, sizeof values, format, a, b, c);
    char line[128];
    std::snprintf(line, sizeof line, "%-23s%s", name, values);
    std::string out = line;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

std::string MessageDecoder::One(const uint8_t* m, size_t size) const {
    const int channel = ChannelOf(m[0]);
    const int a = size > 1 ? m[1] : 0, b = size > 2 ? m[2] : 0;
    if (IsChannel(m[0])) switch (CommandOf(m[0])) {
        case kNoteOff: return Format("Note off", "%2d, note %d, velocity %d", channel, a, b);
        case kNoteOn: return Format("Note on", "%2d, note %d, velocity %d", channel, a, b);
        case kPolyPressure: return Format("Polyphonic aftertouch", "%2d, note %d, value %d", channel, a, b);
        case kControlChange: return Format("Control change", "%2d, controller %d, value %d", channel, a, b);
        case kProgramChange: return Format("Program change", "%2d, program %d", channel, a);
        case kChannelPressure: return Format("Channel aftertouch", "%2d, value %d", channel, a);
        // Only Ex is left for the default. The low seven bits come first: E0 00 40 gives (64 << 7
        // | 0) - 8192 = 0, the centre of -8192 to 8191.
        default: return Format("Pitch bend", "%2d, value %d", channel, (b << 7 | a) - 8192);
        }
    switch (m[0]) {
    case kQuarterFrame: return Format("MTC quarter frame", "%02xh", a);
    case kSongPosition: return Format("Song position pointer", "value %d", b << 7 | a);
    case kSongSelect: return Format("Song select", "value %d", a);
    case kTuneRequest: return "Tune request";
    case kTimingClock: return "Clock";
    case kStart: return "Start";
    case kContinue: return "Continue";
    case kStop: return "Stop";
    case kActiveSensing: return "Active Sensing";
    case kReset: return "Reset";
    default: break;
    }
    // F4, F5, F9 and FD end up here.
    char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Undefined %02X", m[0]);
    return unknown;
}

std::vector<std::string> MessageDecoder::Decode(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        // Tested first so that the state stays untouched: 90 3C F8 40 gives Clock, then the whole
        // note on.
        if (IsRealTime(byte)) {  // anywhere, alone
            lines.push_back(One(&byte, 1));
            continue;
        }
        if (mSysEx) {
            if (IsData(byte)) {
                ++mSysEx;
                continue;
            }
            const bool ended = IsEndOfSysEx(byte);
            // The count began at 1 for the F0, and the F7 adds one: F0 01 02 F7 is 4 bytes. Any
            // other status byte is not counted; it goes on below to start its own message.
            lines.push_back(
                Format("System exclusive", ended ? "%d bytes" : "%d bytes, cut short", int(mSysEx + ended)));
            mSysEx = 0;
            if (ended) continue;
        }
        if (IsStatus(byte)) {
            // A new status byte drops a message still waiting for data, without a line for it.
            mHave = 0;
            if (IsSysEx(byte)) {
                mSysEx = 1;
                mStatus = 0;
                continue;
            }
            mStatus = IsChannel(byte) ? byte : 0;
            mMessage[0] = byte;
            mHave = 1;
            if (DataBytes(byte) == 0) {
                lines.push_back(IsEndOfSysEx(byte) ? std::string("End of exclusive") : One(mMessage, 1));
                mHave = 0;
            }
            continue;
        }
        if (mHave == 0) {
            if (mStatus == 0) {
                char stray[32];
                std::snprintf(stray, sizeof stray, "Data byte %02X", byte);
                lines.push_back(stray);
                continue;
            }
            // Running status: after 90 3C 40, the bytes 3E 40 make a second note on with the
            // status 90 put back in front.
            mMessage[0] = mStatus;
            mHave = 1;
        }
        // At most three bytes gather here, as the longest length in the table is 3 and mHave
        // returns to 0 on reaching it.
        mMessage[mHave++] = byte;
        if (mHave == MessageLength(mMessage[0])) {
            lines.push_back(One(mMessage, mHave));
            mHave = 0;
        }
    }
    return lines;
}

}  // namespace olmar::midi
