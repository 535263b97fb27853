#include "Decode.h"

#include <cstdio>

namespace olmar::midi {

namespace {

// Data bytes after a status byte; -1 for system exclusive.
int DataBytes(uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0: return 1;
    case 0xF0: break;
    default: return 2;
    }
    switch (status) {
    case 0xF0: return -1;
    case 0xF1:
    case 0xF3: return 1;
    case 0xF2: return 2;
    default: return 0;
    }
}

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
    const int channel = m[0] & 0x0F;
    const int a = size > 1 ? m[1] : 0, b = size > 2 ? m[2] : 0;
    switch (m[0] & 0xF0) {
    case 0x80: return Format("Note off", "%2d, note %d, velocity %d", channel, a, b);
    case 0x90: return Format("Note on", "%2d, note %d, velocity %d", channel, a, b);
    case 0xA0: return Format("Polyphonic aftertouch", "%2d, note %d, value %d", channel, a, b);
    case 0xB0: return Format("Control change", "%2d, controller %d, value %d", channel, a, b);
    case 0xC0: return Format("Program change", "%2d, program %d", channel, a);
    case 0xD0: return Format("Channel aftertouch", "%2d, value %d", channel, a);
    case 0xE0: return Format("Pitch bend", "%2d, value %d", channel, (b << 7 | a) - 8192);
    default: break;
    }
    switch (m[0]) {
    case 0xF1: return Format("MTC quarter frame", "%02xh", a);
    case 0xF2: return Format("Song position pointer", "value %d", b << 7 | a);
    case 0xF3: return Format("Song select", "value %d", a);
    case 0xF6: return "Tune request";
    case 0xF8: return "Clock";
    case 0xFA: return "Start";
    case 0xFB: return "Continue";
    case 0xFC: return "Stop";
    case 0xFE: return "Active Sensing";
    case 0xFF: return "Reset";
    default: break;
    }
    char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Undefined %02X", m[0]);
    return unknown;
}

std::vector<std::string> MessageDecoder::Decode(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte >= 0xF8) {  // real-time: anywhere, alone
            lines.push_back(One(&byte, 1));
            continue;
        }
        if (mSysEx) {
            if (byte < 0x80) {
                ++mSysEx;
                continue;
            }
            const bool ended = byte == 0xF7;
            lines.push_back(
                Format("System exclusive", ended ? "%d bytes" : "%d bytes, cut short", int(mSysEx + ended)));
            mSysEx = 0;
            if (ended) continue;
        }
        if (byte >= 0x80) {
            const int wanted = DataBytes(byte);
            mHave = 0;
            if (wanted < 0) {
                mSysEx = 1;
                mStatus = 0;
                continue;
            }
            mStatus = byte < 0xF0 ? byte : 0;
            mMessage[0] = byte;
            mHave = 1;
            if (wanted == 0) {
                lines.push_back(byte == 0xF7 ? std::string("End of exclusive") : One(mMessage, 1));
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
            mMessage[0] = mStatus;
            mHave = 1;
        }
        mMessage[mHave++] = byte;
        if (int(mHave) == 1 + DataBytes(mMessage[0])) {
            lines.push_back(One(mMessage, mHave));
            mHave = 0;
        }
    }
    return lines;
}

}  // namespace olmar::midi
