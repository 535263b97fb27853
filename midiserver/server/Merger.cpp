// The merge of one destination's senders: the straight path to the driver,
// the lanes' turns, the outlet and the endings (panic, stop, a unit gone).
#include "Merger.h"

#include "DriverThread.h"

#include <CoreAudio/HostTime.h>
#include <CoreMIDI/MIDIDriver.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace olmar::midi {

namespace {

MIDITimeStamp HostFromNanos(uint64_t nanos) { return AudioConvertNanosToHostTime(nanos); }

// The driver's tick of a time stamp (125 µs; 16 for "now"), as its hints count.
uint64_t Ticks(MIDITimeStamp stamp) { return (AudioConvertHostTimeToNanos(stamp) + 2000000) / 125000; }

// Forgets the notes without sending them.
void Forget(HeldNotes* notes) {
    uint8_t scratch[HeldNotes::kMaxReleaseBytes];
    notes->Release(scratch);
}

}  // namespace

Merger::Merger(MIDIEndpointRef destination, const std::string& describe)
    : endpoint(destination),
      description(describe),
      overflow(destination, describe, "more than " + std::to_string(kBound >> 10) + " KiB waited for its output"),
      stranded(destination, describe, "they waited for its output when it went away") {
    mLanes.push_back(std::make_unique<Lane>(false));
    mOwn = mLanes.front().get();
}

Merger::~Merger() = default;

Lane* Merger::OpenLane(bool hinted) {
    mLanes.push_back(std::make_unique<Lane>(hinted));
    return mLanes.back().get();
}

void Merger::CloseLane(Lane* lane) {
    lane->closing = true;
    lane->EndSysEx();
    Retire();
}

void Merger::ReleaseNotes(Lane* lane) {
    lane->EndSysEx();
    uint8_t offs[HeldNotes::kMaxReleaseBytes];
    const size_t size = lane->held.Release(offs);
    size_t refused = 0;
    if (size) lane->Take(0, offs, size, nullptr, &held, &refused);
}

bool Merger::Due(MIDITimeStamp stamp, const Lane* lane, MIDITimeStamp hostNow) const {
    if (stamp == 0) return true;
    const uint64_t lead = lane->hinted ? kHintedLeadNanos : kLeadNanos;
    return stamp <= hostNow + HostFromNanos(lead);
}

uint64_t Merger::WakeFor(MIDITimeStamp stamp, const Lane* lane) const {
    const uint64_t at = AudioConvertHostTimeToNanos(stamp);
    const uint64_t lead = lane->hinted ? kHintedLeadNanos : kLeadNanos;
    return at > lead ? at - lead : 1;
}

bool Merger::Idle() const {
    if (mOutletCount) return false;
    for (const auto& lane : mLanes)
        if (!lane->Empty()) return false;
    return true;
}

size_t Merger::Queued() const {
    size_t bytes = 0;
    for (const auto& lane : mLanes) bytes += lane->Bytes();
    return bytes;
}

size_t Merger::Left() const { return mOutletBytes + Queued(); }

// Follows a list that is to go to the driver as it is: false when it cannot
// (a message part-way through at a packet's end, data bytes whose status is
// not the wire's, a sysex that another status cuts, a stray F7): then the
// lane takes it and puts it right. The notes it turns on are followed.
bool Merger::Walk(const MIDIPacketList* list, uint32_t count, StreamState* state, uint8_t* running, HeldNotes* notes,
                  HeldNotes* destinationNotes, size_t* bytes, bool* realTime) const {
    StreamState s = *state;
    uint8_t wire = *running;
    const MIDIPacket* packet = &list->packet[0];
    size_t total = 0;
    for (uint32_t p = 0; p < count; ++p, packet = MIDIPacketNext(packet)) {
        const uint8_t* data = packet->data;
        const size_t length = packet->length;
        total += length;
        for (size_t i = 0; i < length; ++i) {
            const uint8_t b = data[i];
            if (IsData(b)) {
                if (s.inSysex) continue;
                if (s.status == 0) {
                    if (s.running == 0 || s.running != wire) return false;
                    s.status = s.running;
                    s.have = 1;
                }
                if (s.have == 1) s.first = b;
                if (++s.have < MessageLength(s.status)) continue;
                if (MessageLength(s.status) == 3 && IsChannel(s.status)) {
                    if (notes) notes->Message(s.status, s.first, b);
                    if (destinationNotes) destinationNotes->Message(s.status, s.first, b);
                }
                s.status = 0;
                continue;
            }
            if (IsRealTime(b)) {
                *realTime = true;
                continue;
            }
            if (s.inSysex != IsEndOfSysEx(b) || s.status != 0) return false;
            if (IsEndOfSysEx(b)) {
                s.inSysex = false;
                continue;
            }
            s.inSysex = IsSysEx(b);
            s.running = wire = IsChannel(b) ? b : 0;
            if (!s.inSysex && MessageLength(b) > 1) {
                s.status = b;
                s.have = 1;
            }
        }
        if (s.status != 0) return false;
    }
    *state = s;
    *running = wire;
    *bytes = total;
    return true;
}

Merger::Result Merger::Send(Lane* lane, const MIDIPacketList* list, bool follow, bool reserve, uint64_t now,
                            MIDITimeStamp hostNow) {
    Result result;
    const uint32_t count = list->numPackets;
    bool due = true;
    MIDITimeStamp last = 0;  // the last packet's stamp
    const MIDITimeStamp far = hostNow + HostFromNanos(kFarNanos);
    const MIDITimeStamp dueBy = hostNow + HostFromNanos(lane->hinted ? kHintedLeadNanos : kLeadNanos);
    const MIDIPacket* packet = &list->packet[0];
    for (uint32_t p = 0; p < count; ++p, packet = MIDIPacketNext(packet)) {
        const MIDITimeStamp stamp = packet->timeStamp;
        if (stamp > far) {
            result.far = true;
            return result;
        }
        due = due && (stamp == 0 || stamp <= dueBy);
        last = stamp;
    }
    lane->lastByte = now;
    if (lane->cut && StartsAnew(list)) lane->cut = false;  // a new message: the cut one is over
    if (due && !lane->cut && lane->stream.status == 0 && (!mOwner || mOwner == lane) && Idle()) {
        StreamState state = lane->stream;
        uint8_t running = mRunning;
        size_t bytes = 0;
        bool realTime = false;
        if (Walk(list, count, &state, &running, follow ? &lane->held : nullptr, &held, &bytes, &realTime)) {
            const OSStatus status = target.driver->Send(list, target.refCon1, target.refCon2);
            UInt32 sent = count;
            if (status != 0 && !MIDIStatusIsPacketsCut(status, &sent)) {
                result.status = status;
                return result;
            }
            if (realTime) mRealTimeUntil = now + 1000000000;
            if (sent < count) {
                // Where the stream stands after what went; the rest waits.
                state = lane->stream;
                running = mRunning;
                Walk(list, sent, &state, &running, nullptr, nullptr, &bytes, &realTime);
            } else {
                gone = false;
            }
            lane->stream = state;
            lane->recordRunning = lane->readRunning = running;
            lane->readInSysex = state.inSysex;
            mRunning = running;
            mOwner = state.inSysex ? lane : nullptr;
            if (mOwner) nextWake = now + kQuietNanos;
            AddFill(bytes, now);
            result.taken = sent;
            if (sent == count) mLastTicks = last ? Ticks(last) : kNowTicks;
            if (sent < count) {
                packet = &list->packet[0];
                for (UInt32 p = 0; p < sent; ++p, packet = MIDIPacketNext(packet)) last = packet->timeStamp;
                if (sent) mLastTicks = last ? Ticks(last) : kNowTicks;
                Full(packet->length);
                if (gone) {
                    result.wentAway = true;
                    return result;
                }
                // Its notes were followed in the walk.
                result.taken += TakeInto(lane, packet, count - sent, false, reserve, now, &result.refused);
                Service(now, hostNow);
            }
            return result;
        }
    }
    if (gone) {
        result.wentAway = true;
        return result;
    }
    result.taken = TakeInto(lane, &list->packet[0], count, follow, reserve, now, &result.refused);
    Service(now, hostNow);
    return result;
}

// Whether the list's first byte (real-time ones aside) starts a message.
bool Merger::StartsAnew(const MIDIPacketList* list) {
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 p = 0; p < list->numPackets; ++p, packet = MIDIPacketNext(packet))
        for (size_t i = 0; i < packet->length; ++i) {
            const uint8_t b = packet->data[i];
            if (!IsRealTime(b)) return IsStatus(b) && !IsEndOfSysEx(b);
        }
    return false;
}

uint32_t Merger::TakeInto(Lane* lane, const MIDIPacket* first, uint32_t count, bool follow, bool reserve, uint64_t now,
                          size_t* refused) {
    size_t queued = Queued();
    const MIDIPacket* packet = first;
    uint32_t taken = 0;
    for (; taken < count; ++taken, packet = MIDIPacketNext(packet)) {
        const size_t length = packet->length;
        const size_t need = length + Lane::kRecordHeader * (length / Lane::kMaxRecord + 1);
        const size_t mine = lane->Bytes() + need;
        if (!reserve && (mine > kBound || (queued + need > kBound && mine > kShare))) break;
        const size_t before = lane->Bytes();
        if (!lane->Take(packet->timeStamp, packet->data, length, follow ? &lane->held : nullptr, &held, refused)) break;
        queued += lane->Bytes() - before;
    }
    // Real-time bytes past the few that may wait are dropped as past the bound.
    overflow.Add(lane->lostRealTime);
    lane->lostRealTime = 0;
    lane->lastByte = now;
    return taken;
}

uint64_t Merger::Service(uint64_t now, MIDITimeStamp hostNow) {
    nextWake = 0;
    if (gone) return 0;
    Quiet(now);
    // Real-time bytes first, ahead of what waits and inside a sysex.
    for (const auto& lane : mLanes)
        while (lane->HasRealTime() && Due(lane->RealTimeStamp(), lane.get(), hostNow)) {
            const MIDITimeStamp stamp = lane->RealTimeStamp();
            PutRealTime(stamp, lane->TakeRealTime(), hostNow);
        }
    for (size_t room = Room(now); room > 0;) {
        Lane* lane = mOwner;
        if (lane && !(lane->HasRecord() && Due(lane->FrontStamp(), lane, hostNow))) break;
        size_t turn = mTurn;
        if (!lane) lane = NextReady(hostNow, &turn);
        if (!lane) break;
        const size_t n = Emit(lane, room, hostNow);
        if (n == 0) break;  // its turn stays: the message goes first when there is room
        mTurn = turn;
        room = n < room ? room - n : 0;
    }
    Drain(now);
    Retire();
    if (gone) return 0;
    const uint64_t period = now < mRealTimeUntil ? 1000000 : 4000000;
    uint64_t next = 0;
    auto sooner = [&](uint64_t at) { next = next == 0 || at < next ? at : next; };
    if (mOutletCount) sooner(now + period);
    for (const auto& lane : mLanes) {
        if (lane->HasRecord()) {
            const MIDITimeStamp stamp = lane->FrontStamp();
            sooner(Due(stamp, lane.get(), hostNow) ? now + period : WakeFor(stamp, lane.get()));
        }
        if (lane->HasRealTime()) sooner(WakeFor(lane->RealTimeStamp(), lane.get()));
    }
    if (mOwner) sooner(mOwner->lastByte + kQuietNanos);
    nextWake = next;
    return next;
}

Lane* Merger::NextReady(MIDITimeStamp hostNow, size_t* turn) {
    // midiserver's own messages (a panic's, a sender's note-offs) go whole
    // before any sender's next: a note sent after a panic's reply never
    // lands among its all notes off, where its own channel's would end it.
    if (mOwn->HasRecord() && Due(mOwn->FrontStamp(), mOwn, hostNow)) {
        *turn = mTurn;
        return mOwn;
    }
    const size_t n = mLanes.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t at = (mTurn + k) % n;
        Lane* lane = mLanes[at].get();
        if (lane->HasRecord() && Due(lane->FrontStamp(), lane, hostNow)) {
            *turn = at + 1;
            return lane;
        }
    }
    return nullptr;
}

// One message of the lane's front record, or a run of its sysex, into the
// outlet if it fits in room; the bytes it took there, 0 when it did not fit.
size_t Merger::Emit(Lane* lane, size_t room, MIDITimeStamp hostNow) {
    size_t left;
    const uint8_t* bytes = lane->Front(&left);
    const MIDITimeStamp stamp = lane->FrontStamp();
    // Messages of one packet stay in one packet; others' start their own.
    mJoin = mJoinLane == lane && mJoinRecord == lane->FrontNumber();
    mJoinLane = lane;
    mJoinRecord = lane->FrontNumber();
    const uint8_t b = bytes[0];
    if (lane->readInSysex || IsSysEx(b)) {
        size_t n = 0;
        bool ended = false;
        while (n < left && n < room && !ended) ended = IsEndOfSysEx(bytes[n++]);
        Put(stamp, bytes, n, hostNow);
        lane->readInSysex = !ended;
        lane->readRunning = mRunning = 0;
        mOwner = ended ? nullptr : lane;
        lane->Consume(n);
        return n;
    }
    if (IsStatus(b)) {
        const size_t length = MessageLength(b);
        if (length > room) return 0;
        Put(stamp, bytes, length, hostNow);
        lane->readRunning = mRunning = IsChannel(b) ? b : 0;
        lane->Consume(length);
        return length;
    }
    // Under the lane's running status: its status byte in front when the
    // wire's is another.
    const uint8_t status = lane->readRunning;
    const size_t data = DataBytes(status);
    if (data == 0) {
        lane->Consume(1);  // cannot happen: the lane keeps no data byte without its status
        return 1;
    }
    const bool named = mRunning != status;
    if (data + named > room || data > left) return 0;
    uint8_t message[3] = {status, bytes[0], data > 1 ? bytes[1] : uint8_t(0)};
    Put(stamp, message + (named ? 0 : 1), data + named, hostNow);
    mRunning = status;
    lane->Consume(data);
    return data + named;
}

MIDITimeStamp Merger::Stamp(MIDITimeStamp stamp, MIDITimeStamp hostNow) {
    // A little ahead: as it is, for the driver's hints to place it.
    if (stamp > hostNow) {
        mLastTicks = Ticks(stamp);
        return stamp;
    }
    // Late: as it is unless the hints would make the unit wait before it
    // (3 to 8000 ticks after the one before); then stamped now.
    const uint64_t ticks = stamp ? Ticks(stamp) : kNowTicks;
    const uint32_t gap = uint32_t(ticks) - uint32_t(mLastTicks);
    if (stamp == 0 || (gap > 2 && gap <= 8000)) {
        mLastTicks = kNowTicks;
        return 0;
    }
    mLastTicks = ticks;
    return stamp;
}

void Merger::Put(MIDITimeStamp stamp, const uint8_t* bytes, size_t size, MIDITimeStamp hostNow) {
    while (size > 0) {
        if (mOutletCount != 0 && mLastPacket >= mRealTimeEnd && mJoin) {
            auto* last = reinterpret_cast<MIDIPacket*>(mOutlet + mLastPacket);
            const size_t length = last->length;
            if (length < kPiece) {
                const size_t n = std::min(size, kPiece - length);
                std::memcpy(mOutlet + mOutletEnd, bytes, n);
                last->length = UInt16(length + n);
                mOutletEnd += n;
                mOutletBytes += n;
                bytes += n;
                size -= n;
                continue;
            }
        }
        if (mOutletEnd + Lane::kRecordHeader + kPiece > kOutletBytes) return;  // cannot happen within the room
        const size_t n = std::min(size, kPiece);
        auto* packet = reinterpret_cast<MIDIPacket*>(mOutlet + mOutletEnd);
        packet->timeStamp = Stamp(stamp, hostNow);
        packet->length = UInt16(n);
        std::memcpy(mOutlet + mOutletEnd + Lane::kRecordHeader, bytes, n);
        mLastPacket = mOutletEnd;
        mJoin = true;  // the rest of this piece
        mOutletEnd += Lane::kRecordHeader + n;
        ++mOutletCount;
        mOutletBytes += n;
        bytes += n;
        size -= n;
    }
}

void Merger::PutRealTime(MIDITimeStamp stamp, uint8_t b, MIDITimeStamp hostNow) {
    // Ahead of what the outlet holds: stamped now, or as it is when ahead.
    const MIDITimeStamp time = stamp > hostNow ? stamp : 0;
    const size_t size = Lane::kRecordHeader + 1;
    if (mOutletEnd + size > kOutletBytes) return;
    // Ahead of the bulk in the outlet, behind the real-time bytes there.
    const size_t at = mRealTimeEnd;
    std::memmove(mOutlet + at + size, mOutlet + at, mOutletEnd - at);
    auto* packet = reinterpret_cast<MIDIPacket*>(mOutlet + at);
    packet->timeStamp = time;
    packet->length = 1;
    packet->data[0] = b;
    if (mOutletCount == 0 || mLastPacket < at)
        mLastPacket = at;
    else
        mLastPacket += size;
    mRealTimeEnd += size;
    mOutletEnd += size;
    ++mOutletCount;
    ++mOutletBytes;
}

void Merger::Drain(uint64_t now) {
    if (mOutletCount == 0) {
        mStallSince = 0;
        return;
    }
    std::memcpy(mOutlet, &mOutletCount, sizeof mOutletCount);
    const auto* list = reinterpret_cast<const MIDIPacketList*>(mOutlet);
    const OSStatus status = target.driver ? target.driver->Send(list, target.refCon1, target.refCon2) : -1;
    UInt32 sent = mOutletCount;
    if (status != 0 && !MIDIStatusIsPacketsCut(status, &sent)) sent = 0;
    sent = std::min(sent, mOutletCount);
    size_t at = sizeof(UInt32), bytes = 0;
    bool realTime = false;
    for (UInt32 p = 0; p < sent; ++p) {
        const auto* packet = reinterpret_cast<const MIDIPacket*>(mOutlet + at);
        realTime = realTime || at < mRealTimeEnd;
        bytes += packet->length;
        at += Lane::kRecordHeader + packet->length;
    }
    if (realTime) mRealTimeUntil = now + 1000000000;
    std::memmove(mOutlet + sizeof(UInt32), mOutlet + at, mOutletEnd - at);
    mOutletEnd -= at - sizeof(UInt32);
    mRealTimeEnd = mRealTimeEnd > at ? mRealTimeEnd - (at - sizeof(UInt32)) : sizeof(UInt32);
    mLastPacket = mLastPacket >= at ? mLastPacket - (at - sizeof(UInt32)) : sizeof(UInt32);
    mOutletCount -= sent;
    mOutletBytes -= bytes;
    AddFill(bytes, now);
    if (mOutletCount == 0) {
        mOutletEnd = mRealTimeEnd = mLastPacket = sizeof(UInt32);
        mStallSince = 0;
        return;
    }
    Full(reinterpret_cast<const MIDIPacket*>(mOutlet + sizeof(UInt32))->length);
    if (sent > 0) {
        mStallSince = 0;
        return;
    }
    if (mStallSince == 0) mStallSince = now;
    if (now >= mStallSince + kGoneNanos) GoGone("its output took nothing for 1.5 s");
}

void Merger::AddFill(size_t bytes, uint64_t now) {
    const uint64_t passed = now > mFillAt ? now - mFillAt : 0;
    mFillNanos = passed >= mFillNanos ? 0 : mFillNanos - passed;
    mFillAt = std::max(mFillAt, now);
    // The ring holds no more than its size, whatever went straight to it (a
    // unit faster than the wire takes more than the wire's rate).
    mFillNanos = std::min<uint64_t>(mFillNanos + bytes * kByteNanos, kRingBytes * kByteNanos);
}

// The ring did not take a packet of `refused` bytes: less room than that is left.
void Merger::Full(size_t refused) {
    const size_t atLeast = refused < kRingBytes ? kRingBytes - refused : 0;
    mFillNanos = std::max<uint64_t>(mFillNanos, atLeast * kByteNanos);
}

size_t Merger::Room(uint64_t now) {
    AddFill(0, now);
    const size_t ahead = now < mRealTimeUntil ? kAheadRealTime : kAhead;
    const size_t fill = size_t(mFillNanos / kByteNanos) + mOutletBytes;
    return fill < ahead ? ahead - fill : 0;
}

void Merger::Cut(Lane* lane, const std::string& why) {
    if (lane->stream.inSysex) {
        lane->stream.inSysex = false;
        lane->cut = true;
        lane->cutWhy = why;
        lane->cuts.fetch_add(1, std::memory_order_release);
    }
    lane->readInSysex = false;
    lane->recordRunning = lane->readRunning = 0;
}

// The sysex open on the wire ends here.
void Merger::EndOwner() {
    if (!mOwner) return;
    const uint8_t end = kEndOfSysEx;
    mJoin = false;
    mJoinLane = nullptr;
    Put(0, &end, 1, 0);
    mOwner = nullptr;
    mRunning = 0;
}

void Merger::Quiet(uint64_t now) {
    // now may be a little older than lastByte: the output thread reads the
    // clock once for all destinations.
    if (!mOwner || mOwner->HasRecord() || mOutletCount || now < mOwner->lastByte + kQuietNanos) return;
    Lane* owner = mOwner;
    EndOwner();
    Cut(owner,
        "the system exclusive message to " + description + " was ended after 5 s without a byte from its sender");
}

// Frees the lanes whose senders went once they are empty, their notes let
// go of first.
void Merger::Retire() {
    for (size_t i = 1; i < mLanes.size();) {
        Lane* lane = mLanes[i].get();
        if (!lane->closing || !lane->Empty() || mOwner == lane) {
            ++i;
            continue;
        }
        if (lane->held.Any()) {
            ReleaseNotes(lane);
            ++i;
            continue;
        }
        mLanes.erase(mLanes.begin() + long(i));
        if (mTurn > i) --mTurn;
    }
}

void Merger::ReleaseHeld() {
    uint8_t offs[HeldNotes::kMaxReleaseBytes];
    const size_t size = held.Release(offs);
    size_t refused = 0;
    if (size) mOwn->Take(0, offs, size, nullptr, nullptr, &refused);
    for (const auto& lane : mLanes) Forget(&lane->held);  // in what the destination held
}

uint64_t Merger::Panic(uint64_t now, MIDITimeStamp hostNow) {
    uint64_t discarded = 0;
    // Cut first: a --wait that sees the discard's handed count must see the cut too.
    for (const auto& lane : mLanes) {
        Cut(lane.get(), "the system exclusive message under way was ended by a panic at " + description);
        discarded += lane->Discard();
    }
    EndOwner();
    ReleaseHeld();
    uint8_t allOff[16 * 3];
    for (unsigned channel = 0; channel < 16; ++channel) {
        allOff[channel * 3] = ChannelStatus(kControlChange, channel);
        allOff[channel * 3 + 1] = kAllNotesOff;
        allOff[channel * 3 + 2] = 0;
    }
    size_t refused = 0;
    mOwn->Take(0, allOff, sizeof allOff, nullptr, nullptr, &refused);
    Service(now, hostNow);
    return discarded;
}

void Merger::Stop(uint64_t now, MIDITimeStamp hostNow) {
    if (gone) return;
    uint64_t discarded = 0;
    for (const auto& lane : mLanes) {
        discarded += lane->Discard();
        lane->stream.inSysex = false;
    }
    stranded.Add(discarded);
    EndOwner();
    ReleaseHeld();
    Service(now, hostNow);
}

void Merger::GoGone(const std::string& why) {
    // Counted before anything is discarded: a --wait that sees its records
    // handed (dropped) must also see that the unit went, and say so.
    gones.fetch_add(1, std::memory_order_release);
    uint64_t dropped = mOutletCount;
    for (const auto& lane : mLanes) {
        Cut(lane.get(), "the unit of " + description + " went away (" + why + ")");
        dropped += lane->Discard();
        Forget(&lane->held);
    }
    Forget(&held);
    mOutletCount = 0;
    mOutletEnd = mRealTimeEnd = sizeof(UInt32);
    mOutletBytes = 0;
    mOwner = nullptr;
    mRunning = 0;
    mFillNanos = 0;
    mStallSince = 0;
    stranded.Add(dropped);
    // Said once; the reporter says how many packets it dropped.
    if (!gone) std::fprintf(stderr, "midiserver: %s: its unit went away (%s)\n", description.c_str(), why.c_str());
    gone = true;
    goneWhy =
        "the unit of " + description + " went away (" + why + "); nothing is sent to it until it takes bytes again";
}

}  // namespace olmar::midi
