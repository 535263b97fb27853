// A destination's output as a MIDI merger of its senders' lanes (Lane.h):
// lanes are served in turn a message at a time; an open system exclusive
// message keeps the destination until its F7 (only real-time bytes pass it,
// and they pass everything that waits); a message that relies on running
// status gets its status byte in front when the wire's is another; a packet
// goes when its time stamp comes. What goes next is gathered in the outlet,
// a packet list handed to the driver's Send in place.
//
// While anything waits, the unit's ring is kept shallow: at most kAhead
// bytes ahead of the wire by an estimate of its fill (bytes handed, less
// the wire's 3125 bytes a second), kAheadRealTime while real-time bytes went
// in the last second; so a sender's note waits behind a few milliseconds of
// others' bytes, and a clock behind less than one.
//
// Every call is made under `lock`, the destination's own, which also keeps
// the calls of Send for it apart.
#pragma once

#include "Drops.h"
#include "HeldNotes.h"
#include "Lane.h"

#include <CoreMIDI/MIDIServices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace olmar::midi {

class DriverThread;

// Where a destination's packets go: its driver and reference constants.
struct Target {
    DriverThread* driver = nullptr;
    void* refCon1 = nullptr;
    void* refCon2 = nullptr;
};

class Merger {
public:
    // What a sender may have waiting: a whole list of the largest size (1
    // MiB) fits into an empty lane. The destination takes up to kBound of
    // every sender's together, and each sender kShare whatever the others
    // have waiting.
    static constexpr size_t kBound = (size_t(1) << 20) + (size_t(64) << 10);
    static constexpr size_t kShare = size_t(64) << 10;
    static constexpr size_t kAhead = 96;  // bytes, about 30 ms of the wire
    static constexpr size_t kAheadRealTime = 8;  // about 2.5 ms
    static constexpr uint64_t kByteNanos = 320000;  // one byte at 3125 a second
    static constexpr size_t kRingBytes = 1023;
    // A packet goes this much before its time stamp: hinted lanes (JACK's)
    // a little more, for the driver's hints to space them.
    static constexpr uint64_t kLeadNanos = 500000;
    static constexpr uint64_t kHintedLeadNanos = 20000000;
    // Packets stamped further ahead than this are refused.
    static constexpr uint64_t kFarNanos = 10000000000;
    // A sysex whose sender has the destination and sends nothing this long is ended.
    static constexpr uint64_t kQuietNanos = 5000000000;
    // A ring that takes nothing this long while bytes wait has lost its unit.
    static constexpr uint64_t kGoneNanos = 1500000000;

    Merger(MIDIEndpointRef destination, const std::string& describe);
    ~Merger();

    std::mutex lock;
    const MIDIEndpointRef endpoint;
    const std::string description;
    Target target;  // as the last sender found it; where the outlet goes
    HeldNotes held;  // every sender's notes there, as their packets were taken
    DropCounter overflow;  // packets past the bound
    DropCounter stranded;  // packets that waited when it went away or stopped
    // The unit went away (goneWhy): nothing waits, new sends are refused
    // until the driver takes one whole. gones counts such ends.
    bool gone = false;
    std::string goneWhy;
    std::atomic<uint32_t> gones{0};
    // The scheduler's: on its list, and in its inbox.
    bool waiting = false;
    Merger* nextArrival = nullptr;
    uint64_t nextWake = 0;  // as the last Service (or a send) left it

    Lane* OpenLane(bool hinted);
    // Its sender went: what it sent still goes, an open sysex ends with F7,
    // then its notes are let go of; then the lane is freed.
    void CloseLane(Lane* lane);
    // Note-offs of what the lane holds, after what it has waiting.
    void ReleaseNotes(Lane* lane);

    struct Result {
        uint32_t taken = 0;  // packets sent or waiting, from the first on
        size_t refused = 0;  // bytes of a sysex ended for its sender
        OSStatus status = 0;  // the driver's, when it refused the list outright
        bool far = false;  // a packet stamped past kFarNanos: nothing taken
        bool wentAway = false;  // gone: what the driver did not take is dropped
    };
    // A sender's list: straight to the driver while nothing waits, no one
    // else has the wire and every packet is due; into its lane otherwise.
    // follow: its notes are followed in lane->held. reserve: past the bound.
    Result Send(Lane* lane, const MIDIPacketList* list, bool follow, bool reserve, uint64_t now, MIDITimeStamp hostNow);
    // Hands on what is due; when to come back (CLOCK_MONOTONIC ns), 0 when
    // nothing waits.
    uint64_t Service(uint64_t now, MIDITimeStamp hostNow);
    // Discards what waits, ends an open sysex with F7 and every sysex under
    // way (cut), then note-offs of every note held and all notes off; how
    // many records waited.
    uint64_t Panic(uint64_t now, MIDITimeStamp hostNow);
    // midiserver stops: what waits is discarded, then F7 and note-offs.
    void Stop(uint64_t now, MIDITimeStamp hostNow);
    // The unit went: everything is dropped and forgotten, unsent.
    void GoGone(const std::string& why);
    bool Idle() const;
    // Whether the scheduler has anything to do here.
    bool Busy() const { return !gone && (mOwner || !Idle()); }
    // Bytes still to go (outlet and lanes).
    size_t Left() const;

private:
    bool Due(MIDITimeStamp stamp, const Lane* lane, MIDITimeStamp hostNow) const;
    uint64_t WakeFor(MIDITimeStamp stamp, const Lane* lane) const;
    bool Walk(const MIDIPacketList* list, uint32_t count, StreamState* state, uint8_t* running, HeldNotes* notes,
              HeldNotes* destinationNotes, size_t* bytes, bool* realTime) const;
    uint32_t TakeInto(Lane* lane, const MIDIPacket* first, uint32_t count, bool follow, bool reserve, uint64_t now,
                      size_t* refused);
    // The next lane in turn with a message due; *turn: the turn after it.
    Lane* NextReady(MIDITimeStamp hostNow, size_t* turn);
    static bool StartsAnew(const MIDIPacketList* list);
    size_t Emit(Lane* lane, size_t room, MIDITimeStamp hostNow);
    void Put(MIDITimeStamp stamp, const uint8_t* bytes, size_t size, MIDITimeStamp hostNow);
    // The stamp a packet put in the outlet goes with.
    MIDITimeStamp Stamp(MIDITimeStamp stamp, MIDITimeStamp hostNow);
    void PutRealTime(MIDITimeStamp stamp, uint8_t b, MIDITimeStamp hostNow);
    void Drain(uint64_t now);
    void AddFill(size_t bytes, uint64_t now);
    size_t Room(uint64_t now);
    void Full(size_t refused);
    void Cut(Lane* lane, const std::string& why);
    void EndOwner();
    void Quiet(uint64_t now);
    void Retire();
    void ReleaseHeld();
    size_t Queued() const;

    std::vector<std::unique_ptr<Lane>> mLanes;
    size_t mTurn = 0;
    Lane* mOwn = nullptr;  // midiserver's own (note-offs, all notes off), the first lane
    Lane* mOwner = nullptr;  // whose sysex is open at the outlet's end
    uint8_t mRunning = 0;  // the running status at the outlet's end
    // The outlet: a packet list, its count in the first four bytes.
    static constexpr size_t kOutletBytes = 16 << 10;
    static constexpr size_t kPiece = 256;
    alignas(8) uint8_t mOutlet[kOutletBytes];
    size_t mOutletEnd = sizeof(UInt32), mLastPacket = 0, mRealTimeEnd = sizeof(UInt32);
    UInt32 mOutletCount = 0;
    size_t mOutletBytes = 0;  // MIDI bytes in it
    // Put adds to the last packet (the same record's bytes): mJoin.
    bool mJoin = false;
    const Lane* mJoinLane = nullptr;
    uint64_t mJoinRecord = 0;
    uint64_t mFillNanos = 0, mFillAt = 0;  // the ring's estimated fill, in wire time
    // The driver's tick of the last packet handed, as its hints measure from.
    static constexpr uint64_t kNowTicks = 16;
    uint64_t mLastTicks = kNowTicks;
    uint64_t mRealTimeUntil = 0;  // shallow while now is before this
    uint64_t mStallSince = 0;  // when the driver last took nothing, 0: it takes
};

}  // namespace olmar::midi
