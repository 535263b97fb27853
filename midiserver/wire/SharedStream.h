// A receiving connection's frames through memory that midiserver shares with
// the client, rather than through the socket: the same frames ('P', 'T'), in
// a ring that midiserver writes and the client reads, with no system call on
// either side while the client keeps up, and one wake-up per pass for a
// client that sleeps, however many of its streams the pass fed.
//
// The request is 'Q': the receive request it stands for (its type, 'R' or
// 'M', then its payload), sent with the client's doorbell (SCM_RIGHTS). The
// reply 'O' comes with the ring; 'E' says why not. The socket stays open
// beside the ring: either side's going ends the stream, and it carries the
// client's nudge when midiserver waits for room.
//
// Both are sealed memfds: neither side can shrink what the other mapped.
//
// Ring: a header page, then kSharedRingBytes of data, mapped twice in a row
// so that every frame lies in one piece across the wrap.
//   - midiserver copies bytes at `head`, then stores head (release); the
//     client loads head (acquire), reads below it, then stores `tail`
//     (release); midiserver loads tail (acquire) before it reuses bytes.
//     The counters are 64-bit and never wrap.
//   - Jump: when the client has taken everything, midiserver moves head to
//     the next start of the ring and says so in `jump` (published with the
//     bytes that follow); the client, whose read position is then the old
//     head, moves to it once it sees bytes past it. So a client that keeps
//     up touches a few warm pages at the ring's start rather than every
//     page of it in turn.
//   - midiserver trusts nothing it reads there: a tail past head, or more
//     than the ring behind it, ends the stream.
//   - Room: midiserver that finds the ring full sets `wantsRoom`, fences,
//     looks again and otherwise waits on the socket; a client that frees
//     room fences, and when it takes wantsRoom from 1 to 0 writes one byte
//     to the socket.
//   - `closed`: midiserver's end of the stream, rung at once.
//
// Doorbell: one page with `bell` and `sleeping`, one per waiting thread of
// the client (all its streams share it). The client reads bell, sets
// sleeping, fences and looks at every ring once more before it waits on the
// futex bell for a change. midiserver publishes, fences, and only when it
// takes sleeping from 1 to 0 adds to bell and wakes the futex: the first
// stream that finds the client asleep wakes it, the others see it awake.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace olmar::midi::wire {

constexpr char kReceiveShared = 'Q';
constexpr size_t kSharedRingBytes = size_t(1) << 20;
constexpr size_t kSharedPage = 4096;

struct RingHeader {
    alignas(64) std::atomic<uint64_t> head;
    std::atomic<uint64_t> jump;  // beside head: the client reads both
    std::atomic<uint32_t> closed;
    alignas(64) std::atomic<uint64_t> tail;
    std::atomic<uint32_t> wantsRoom;
};
static_assert(sizeof(RingHeader) <= kSharedPage);
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters are shared between processes");

struct DoorbellWords {
    std::atomic<uint32_t> bell;
    std::atomic<uint32_t> sleeping;
};

// A sealed memfd of `size` bytes that can neither shrink nor grow; -1 with
// *error otherwise.
int MakeSealedMemory(const char* name, size_t size, std::string* error);
// Whether fd is such a memfd, at least `size` bytes long; *error says why not.
bool CheckSealedMemory(int fd, size_t size, std::string* error);

// One side's mapping of a ring (the memfd stays the caller's).
class RingMapping {
public:
    RingMapping() = default;
    ~RingMapping();
    RingMapping(const RingMapping&) = delete;
    RingMapping& operator=(const RingMapping&) = delete;
    // False with *error when fd is not a ring.
    bool Map(int fd, std::string* error);
    RingHeader* header() const { return mHeader; }
    uint8_t* data() const { return mData; }

private:
    RingHeader* mHeader = nullptr;
    uint8_t* mData = nullptr;  // kSharedRingBytes, then the same bytes again
};

// midiserver's half of a ring.
class RingWriter {
public:
    // Makes the ring; -1 with *error when it cannot. The memfd goes to the client.
    int Make(std::string* error);
    // Copies as much of the pieces as fits, in order; the bytes taken, or
    // -EPROTO when the client broke the counters. Sets wantsRoom when not
    // everything fitted.
    ssize_t Write(const iovec* pieces, size_t count);
    // The end of the stream (the caller rings the doorbell).
    void Close() { mMap.header()->closed.store(1, std::memory_order_release); }

private:
    RingMapping mMap;
    uint64_t mHead = 0;
    uint64_t mJumped = 0;  // where the last jump went
};

// The client's doorbell (Open), or midiserver's mapping of one (Map).
class Doorbell {
public:
    Doorbell() = default;
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    bool Open(std::string* error);
    int fd() const { return mFd; }
    bool Map(int fd, std::string* error);  // fd stays the caller's

    // midiserver: wakes the client if it sleeps (after the data is published).
    void Ring() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (mWords->sleeping.load(std::memory_order_relaxed) && mWords->sleeping.exchange(0, std::memory_order_acq_rel))
            Wake();
    }
    // Wakes it whether it sleeps or not (the end of a stream).
    void RingAlways() {
        mWords->sleeping.store(0, std::memory_order_relaxed);
        Wake();
    }

    // The client: sleeps until a ring or up to timeoutMs, unless ready()
    // (every stream looked at once more) says there is something; returns
    // at once on a signal.
    template <class Ready>
    void Wait(int timeoutMs, Ready&& ready) {
        const uint32_t seen = mWords->bell.load(std::memory_order_acquire);
        mWords->sleeping.store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ready()) Sleep(seen, timeoutMs);
        mWords->sleeping.store(0, std::memory_order_relaxed);
    }

private:
    void Wake();
    void Sleep(uint32_t seen, int timeoutMs);

    int mFd = -1;  // the client's own
    DoorbellWords* mWords = nullptr;
};

// The client's half of a ring: frames read in place.
class SharedStream {
public:
    SharedStream() = default;
    ~SharedStream();
    SharedStream(const SharedStream&) = delete;
    SharedStream& operator=(const SharedStream&) = delete;

    // Asks for the receive request (type 'R' or 'M', its payload) on the
    // connected socket fd, with the doorbell. True with *said (the 'O'
    // text) when the stream runs; false with *error (the server's 'E'
    // reason, or what failed here).
    bool Open(int fd, const Doorbell& doorbell, char request, const std::vector<uint8_t>& payload, std::string* said,
              std::string* error);

    // The next whole frame, without waiting; valid until the next call or
    // Release. False when none waits: ended() then says whether the stream
    // ended.
    bool Next(char* type, const uint8_t** payload, size_t* size);
    // Whether a whole frame waits (for Doorbell::Wait).
    bool Ready();
    // Gives the frames read back to midiserver (nudging it when it waits
    // for room), as a reader must before it waits; false when the socket
    // broke.
    bool Release();
    // midiserver ended the stream, or broke it (*why); only once every frame was read.
    bool ended(std::string* why) const;
    // Whether midiserver's end of the socket is gone (after a long wait).
    bool Gone();

private:
    // Loads head, and follows a jump.
    void Refresh();

    int mFd = -1;  // the socket, the caller's
    int mRingFd = -1;
    RingMapping mMap;
    uint64_t mRead = 0, mReleased = 0, mHead = 0;
    bool mBroken = false;
    std::string mWhy;
};

// A frame sent with one descriptor beside it, and a frame read with any
// descriptor that came with it (*passed, the newest of several, the others
// closed; -1 when none did). For the handshake only: the stream itself
// never carries one.
bool WriteFrameWith(int fd, char type, const void* payload, size_t size, int passed);
bool ReadFrameWith(int fd, char* type, std::vector<uint8_t>* payload, int* passed, std::string* error);

}  // namespace olmar::midi::wire
