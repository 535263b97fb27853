// Reads the bytes that left a unit's MIDI out as a device on the wire would
// and says where they first stop being valid MIDI: a data byte without its
// status (running status holds only after a channel status, and system
// common messages and system exclusive end it), a message cut short by a
// status or by the end, a system exclusive message ended by anything but F7
// (only real-time bytes may stand inside one), an F7 with no F0, and a
// system exclusive message still open at the end. It also splits the bytes
// into messages, so that a test can check what each sender's came to.
//
// One small state, and MIDIStatus.h's table for what each byte is.
#pragma once

#include <MIDIStatus.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace olmar::test {

struct WireMessage {
    size_t offset = 0;  // of its first byte in the stream
    std::vector<uint8_t> bytes;  // its status first, under running status too
};

struct WireReading {
    // Whole messages in the order they ended: a real-time byte inside another
    // message comes before it. A message that a fault cut is left out.
    std::vector<WireMessage> messages;
    std::string fault;  // the first, "byte N (XX): why"; empty when valid
    size_t faultAt = 0;
    bool valid() const { return fault.empty(); }
};

class WireValidator {
public:
    WireValidator(const uint8_t* bytes, size_t size) : mBytes(bytes), mSize(size) {}

    WireReading Read() {
        for (mAt = 0; mAt < mSize; ++mAt) Byte(mBytes[mAt]);
        return End();
    }

private:
    void Byte(uint8_t b) {
        switch (midi::KindOf(b)) {
        case midi::ByteKind::kRealTime: mReading.messages.push_back({mAt, {b}}); break;
        case midi::ByteKind::kData: Data(b); break;
        case midi::ByteKind::kSysExEnd:
            if (mInSysEx) {
                mMessage.bytes.push_back(b);
                Finish();
                mInSysEx = false;
            } else {
                EndUnderWay();
                Fault("an F7 with no system exclusive message open");
            }
            mRunning = 0;
            break;
        default:  // a channel, system common or F0 status
            EndUnderWay();
            Start(b);
        }
    }

    WireReading End() {
        EndUnderWay(true);
        return mReading;
    }

    void Data(uint8_t b) {
        if (mInSysEx) {
            mMessage.bytes.push_back(b);
        } else if (mNeed > 0) {
            mMessage.bytes.push_back(b);
            if (--mNeed == 0) Finish();
        } else if (mRunning != 0) {
            mMessage = {mAt, {mRunning, b}};
            mNeed = uint8_t(midi::DataBytes(mRunning) - 1);
            if (mNeed == 0) Finish();
        } else {
            Fault("a data byte without its status");
        }
    }

    // A status byte that is not real-time, or the end of the bytes, ends what
    // is under way: a system exclusive message without its F7, or a message
    // short of its data.
    void EndUnderWay(bool atTheEnd = false) {
        if (mInSysEx) {
            const std::string opened = "the system exclusive message that " + At(mMessage.offset) + " opened";
            Fault(atTheEnd ? opened + " is still open" : "ends " + opened + ", before its F7");
        } else if (mNeed > 0) {
            Fault("cuts short the message that " + At(mMessage.offset) + " starts");
        }
        mInSysEx = false;
        mNeed = 0;
    }

    void Start(uint8_t status) {
        mMessage = {mAt, {status}};
        mInSysEx = midi::IsSysEx(status);
        mRunning = midi::IsChannel(status) ? status : 0;
        mNeed = midi::DataBytes(status);
        if (!mInSysEx && mNeed == 0) Finish();
    }

    void Finish() { mReading.messages.push_back(mMessage); }

    std::string At(size_t offset) const {
        if (offset >= mSize) return "the end (byte " + std::to_string(offset) + ")";
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", unsigned(mBytes[offset]));
        return "byte " + std::to_string(offset) + " (" + hex + ")";
    }

    void Fault(const std::string& why) {
        if (!mReading.fault.empty()) return;
        mReading.fault = At(mAt) + ": " + why;
        mReading.faultAt = mAt;
    }

    const uint8_t* const mBytes;
    const size_t mSize;
    WireReading mReading;
    WireMessage mMessage;  // under way
    size_t mAt = 0;
    uint8_t mRunning = 0;  // the running status; 0: none
    uint8_t mNeed = 0;  // data bytes the message under way still lacks
    bool mInSysEx = false;
};

inline WireReading ReadWire(const std::vector<uint8_t>& bytes) {
    return WireValidator(bytes.data(), bytes.size()).Read();
}

}  // namespace olmar::test
