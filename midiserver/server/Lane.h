// One sender's part of a destination's output (a connection's, a JACK in
// port's, midiserver's own): what it sent that waits, in order, each message
// with its packet's time stamp, and what its byte stream is in (running
// status, an open system exclusive message, a message part-way through at a
// list's end), so that the destination's merger (Merger.h) can hand its
// messages on one at a time between other senders' without tearing one.
//
// Messages wait as records (time stamp, length, bytes) in chunks of the pool
// (ChunkPool.h). A record holds whole messages of one packet, or a run of
// one system exclusive message; a message part-way through waits in the
// lane until it is whole, and data bytes with no status before them are
// dropped. Real-time bytes wait apart, to go ahead of everything. Calls are
// made under the destination's lock.
#pragma once

#include "ChunkPool.h"
#include "HeldNotes.h"

#include <CoreMIDI/MIDIServices.h>
#include <MIDIStatus.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace olmar::midi {

// Where a stream of MIDI bytes stands after the bytes so far.
struct StreamState {
    uint8_t running = 0;  // a channel status, for running status
    uint8_t status = 0;  // of the message under way; 0: none
    uint8_t have = 0;  // its bytes so far, the status counted
    uint8_t first = 0;  // its first data byte
    bool inSysex = false;
    bool bare = false;  // it came under running status, without its status byte
};

class Lane {
public:
    static constexpr size_t kRecordHeader = kMIDIPacketHeaderSize;  // a record is laid out as a packet
    // Bytes of one record: a quarter of the unit's ring, so that what waits
    // costs what the packets of the same bytes, cut in such pieces, would.
    static constexpr size_t kMaxRecord = 256;
    static constexpr size_t kRealTime = 64;  // real-time bytes that may wait

    // hinted: a JACK port's, whose packets a little ahead of now go to the
    // driver with their stamps, for its timing hints to space them.
    explicit Lane(bool isHinted) : hinted(isHinted) {}
    ~Lane() { Discard(); }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Takes one packet's bytes into the lane. Notes are followed in `notes`
    // and `destinationNotes` (either may be null). False when the pool had
    // no chunk (the rest of the packet is lost). *refused counts the bytes
    // of a system exclusive message that was cut for this sender.
    bool Take(MIDITimeStamp stamp, const uint8_t* data, size_t size, HeldNotes* notes, HeldNotes* destinationNotes,
              size_t* refused);
    // Ends an open system exclusive message with F7, as its sender goes.
    void EndSysEx();
    // Forgets what waits and any message part-way through; how many records
    // and real-time bytes that was.
    uint64_t Discard();

    bool Empty() const { return mFirst == nullptr && mRealTimeCount == 0; }
    bool HasRecord() const { return mFirst != nullptr; }
    size_t Bytes() const { return mBytes; }  // what waits, headers counted
    MIDITimeStamp FrontStamp() const;
    // The front record's bytes not handed on yet.
    const uint8_t* Front(size_t* left) const;
    // n bytes of the front record went on.
    void Consume(size_t n);
    // Records taken off the front so far: which one the front is.
    uint64_t FrontNumber() const { return mPopped; }

    // Real-time bytes, oldest first.
    bool HasRealTime() const { return mRealTimeCount != 0; }
    MIDITimeStamp RealTimeStamp() const { return mRealTime[mRealTimeHead].stamp; }
    uint8_t TakeRealTime();

    // The sender's stream as far as the lane has taken it.
    StreamState stream;
    // The running status the records carry at the end, and at the front as
    // the merger reads them.
    uint8_t recordRunning = 0, readRunning = 0;
    bool readInSysex = false;
    HeldNotes held;  // the sender's notes at the destination
    const bool hinted;
    bool closing = false;  // its sender went: it goes once empty
    // Its system exclusive message was ended for it (cutWhy): the rest of
    // that message is refused. cuts counts such ends, for waiting senders.
    bool cut = false;
    std::string cutWhy;
    std::atomic<uint32_t> cuts{0};
    uint64_t lastByte = 0;  // CLOCK_MONOTONIC ns of the last byte taken
    uint64_t lostRealTime = 0;  // real-time bytes that found kRealTime waiting
    // Records and real-time bytes taken, and handed on; what --wait waits for.
    uint64_t appended = 0;
    std::atomic<uint64_t> handed{0};
    Lane* nextClosed = nullptr;  // the merger's

private:
    struct RealTime {
        MIDITimeStamp stamp;
        uint8_t byte;
    };

    bool Open(MIDITimeStamp stamp);
    bool Put(uint8_t b);
    bool PutMessage(const uint8_t* bytes, size_t size);
    void Close();
    void PushRealTime(MIDITimeStamp stamp, uint8_t b);
    void Handed(uint64_t n) { handed.store(handed.load(std::memory_order_relaxed) + n, std::memory_order_release); }

    LaneChunk *mFirst = nullptr, *mLast = nullptr;
    // The record being written: its start in mLast, its bytes so far.
    uint8_t* mOpen = nullptr;
    size_t mOpenLength = 0;
    bool mOpenFresh = false;  // its chunk was taken for it
    LaneChunk* mOpenPrevious = nullptr;  // the last chunk before that
    size_t mFrontDone = 0;  // bytes of the front record handed on
    uint64_t mPopped = 0;
    size_t mBytes = 0;
    RealTime mRealTime[kRealTime];
    size_t mRealTimeHead = 0, mRealTimeCount = 0;
};

}  // namespace olmar::midi
