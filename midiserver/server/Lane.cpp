// A sender's waiting messages: taken byte by byte as its stream goes (the
// slow path only; a list that goes straight to the driver never comes here),
// read a message at a time by the merger.
#include "Lane.h"

#include <cstring>

namespace olmar::midi {

// Starts a record at the tail of the last chunk. The tail does not move until Close, so an open
// record stays out of the reader's range. False means the pool gave no chunk, and the lane's chain
// is as it was.
bool Lane::Open(MIDITimeStamp stamp) {
    const size_t need = kRecordHeader + kMaxRecord;
    mOpenPrevious = mLast;
    // Room for the largest record is asked for up front, so the writers only check the record's
    // length, never the chunk's end.
    mOpenFresh = !mLast || mLast->tail + need > sizeof mLast->data;
    if (mOpenFresh) {
        LaneChunk* chunk = ChunkPool::Shared().Take();
        if (!chunk) return false;
        if (mLast)
            mLast->next = chunk;
        else
            mFirst = chunk;
        mLast = chunk;
    }
    mOpen = mLast->data + mLast->tail;
    std::memcpy(mOpen, &stamp, sizeof stamp);
    mOpenLength = 0;
    return true;
}

// Makes the open record readable by writing its length and moving the tail past it. Without an
// open record it does nothing.
void Lane::Close() {
    if (!mOpen) return;
    if (mOpenLength != 0) {
        const UInt16 length = UInt16(mOpenLength);
        std::memcpy(mOpen + sizeof(MIDITimeStamp), &length, sizeof length);
        mLast->tail += uint32_t(kRecordHeader + mOpenLength);
        mBytes += kRecordHeader + mOpenLength;
        ++appended;
    } else if (mOpenFresh) {
        // A chunk taken for a record that stayed empty goes back.
        ChunkPool::Shared().Give(mLast);
        mLast = mOpenPrevious;
        if (mLast)
            mLast->next = nullptr;
        else
            mFirst = nullptr;
    }
    mOpen = nullptr;
    mOpenLength = 0;
}

// Adds one byte. A full record is closed and the next opened under the same stamp, which is how a
// long sysex message spans records.
bool Lane::Put(uint8_t b) {
    if (mOpenLength == kMaxRecord) {
        // The stamp is copied out first because Close clears mOpen.
        MIDITimeStamp stamp;
        std::memcpy(&stamp, mOpen, sizeof stamp);
        Close();
        if (!Open(stamp)) return false;
    }
    mOpen[kRecordHeader + mOpenLength++] = b;
    return true;
}

bool Lane::PutMessage(const uint8_t* bytes, size_t size) {
    // A record ends between messages: a message never waits in halves.
    if (mOpenLength + size > kMaxRecord) {
        MIDITimeStamp stamp;
        std::memcpy(&stamp, mOpen, sizeof stamp);
        Close();
        if (!Open(stamp)) return false;
    }
    std::memcpy(mOpen + kRecordHeader + mOpenLength, bytes, size);
    mOpenLength += size;
    return true;
}

// Real-time bytes wait in a ring of their own, outside the records. When it is full the new byte
// is dropped and counted, and those already waiting stay.
void Lane::PushRealTime(MIDITimeStamp stamp, uint8_t b) {
    if (mRealTimeCount == kRealTime) {
        ++lostRealTime;
        return;
    }
    mRealTime[(mRealTimeHead + mRealTimeCount++) % kRealTime] = {stamp, b};
    ++appended;
}

// The caller must know that a byte waits, since the count is lowered unchecked.
uint8_t Lane::TakeRealTime() {
    const uint8_t b = mRealTime[mRealTimeHead].byte;
    mRealTimeHead = (mRealTimeHead + 1) % kRealTime;
    --mRealTimeCount;
    Handed(1);
    return b;
}

// Parses a piece of the sender's stream. The state lives in the lane, so a message may begin in
// one call and end in a later one. False means no chunk could be had; records closed before that
// stay in the lane.
bool Lane::Take(MIDITimeStamp stamp, const uint8_t* data, size_t size, HeldNotes* notes, HeldNotes* destinationNotes,
                size_t* refused) {
    if (!Open(stamp)) return false;
    StreamState& s = stream;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (IsRealTime(b)) {
            PushRealTime(stamp, b);
            continue;
        }
        if (cut) {
            // The rest of a message that was ended for its sender.
            if (IsData(b) || IsEndOfSysEx(b)) {
                ++*refused;
                if (IsEndOfSysEx(b)) cut = false;
                continue;
            }
            cut = false;
        }
        if (s.inSysex) {
            if (IsData(b) || IsEndOfSysEx(b)) {
                if (!Put(b)) return false;
                if (IsEndOfSysEx(b)) s.inSysex = false;
                continue;
            }
            // Another status ends it: F7 first, so that no status stands inside it.
            if (!Put(kEndOfSysEx)) return false;
            s.inSysex = false;
        }
        if (IsSysEx(b)) {
            // A sysex message cancels running status, both the sender's and that of the records.
            s = {0, 0, 0, 0, true, false};
            recordRunning = 0;
            if (!Put(b)) return false;
            continue;
        }
        if (IsEndOfSysEx(b)) continue;  // none open
        if (IsStatus(b)) {
            // Only a channel status can run on; a system common one clears it. A message still
            // unfinished here is dropped.
            s.running = IsChannel(b) ? b : 0;
            s.status = b;
            s.have = 1;
            s.bare = false;
            if (MessageLength(b) == 1) {
                s.status = 0;
                recordRunning = 0;
                if (!PutMessage(&b, 1)) return false;
            }
            continue;
        }
        // A data byte with no message begun starts one under the running status.
        if (s.status == 0) {
            if (s.running == 0) continue;  // no status to stand under
            s.status = s.running;
            s.have = 1;
            s.bare = true;
        }
        if (s.have == 1) s.first = b;
        // The status counts as one byte: after 90 3C have is 2 and the message waits, and 40 makes
        // it 3.
        if (++s.have < MessageLength(s.status)) continue;
        // Whole: under the running status the records carry, or with its own.
        uint8_t message[3] = {s.status, s.first, b};
        const size_t length = MessageLength(s.status);
        // The status is left out only if the sender left it out and the records last carried the
        // same one. 90 3C 40 3E 40 is stored as it came, but if Discard runs between the two notes
        // the second is stored as 90 3E 40.
        const bool bare = s.bare && recordRunning == s.status;
        if (!PutMessage(message + (bare ? 1 : 0), length - (bare ? 1 : 0))) return false;
        recordRunning = IsChannel(s.status) ? s.status : 0;
        if (length == 3 && IsChannel(s.status)) {
            if (notes) notes->Message(s.status, s.first, b);
            if (destinationNotes) destinationNotes->Message(s.status, s.first, b);
        }
        s.status = 0;
        s.have = 0;
    }
    Close();
    return true;
}

// Closes the sender's unfinished sysex message with an F7 in a record of its own, stamped 0.
void Lane::EndSysEx() {
    if (!stream.inSysex) return;
    stream.inSysex = false;
    if (Open(0)) {
        Put(kEndOfSysEx);
        Close();
    }
}

MIDITimeStamp Lane::FrontStamp() const {
    MIDITimeStamp stamp;
    std::memcpy(&stamp, mFirst->data + mFirst->head, sizeof stamp);
    return stamp;
}

// Gives the unread rest of the first record; the lane must hold one. The fields are copied with
// memcpy because records lie at unaligned places.
const uint8_t* Lane::Front(size_t* left) const {
    const uint8_t* record = mFirst->data + mFirst->head;
    UInt16 length;
    std::memcpy(&length, record + sizeof(MIDITimeStamp), sizeof length);
    *left = length - mFrontDone;
    return record + kRecordHeader + mFrontDone;
}

// Takes n bytes off the first record, which is removed once all of it is read. Of 10 bytes, taking
// 4 leaves it in place with 6 to go, and taking those 6 frees it.
void Lane::Consume(size_t n) {
    size_t left;
    Front(&left);
    if (n < left) {
        mFrontDone += n;
        return;
    }
    const size_t record = kRecordHeader + mFrontDone + left;
    mFrontDone = 0;
    mBytes -= record;
    mFirst->head += uint32_t(record);
    ++mPopped;
    Handed(1);
    if (mFirst->head < mFirst->tail) return;
    if (mFirst == mLast) {
        mFirst->head = mFirst->tail = 0;
        if (!mOpen) {
            ChunkPool::Shared().Give(mFirst);
            mFirst = mLast = nullptr;
        }
        return;
    }
    // The next pointer is read before the chunk goes back to the pool.
    LaneChunk* drained = mFirst;
    mFirst = mFirst->next;
    ChunkPool::Shared().Give(drained);
}

// Empties the lane and returns how many records and real-time bytes were dropped; a partly read
// record counts as one. No record may be open, as the loop ends only when Consume gives the last
// chunk back.
uint64_t Lane::Discard() {
    uint64_t records = 0;
    while (mFirst) {
        size_t left;
        Front(&left);
        Consume(left);
        ++records;
    }
    records += mRealTimeCount;
    Handed(mRealTimeCount);
    mRealTimeCount = 0;
    stream.status = 0;
    stream.have = 0;
    // The record that carried the status is gone, so the next message must bring its own.
    recordRunning = readRunning = 0;
    readInSysex = false;
    return records;
}

}  // namespace olmar::midi
