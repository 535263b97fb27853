// The shared rings and doorbells of receiving connections, and the
// handshake that passes them (SharedStream.h).
#include "SharedStream.h"

#include "MIDIWire.h"
#include "OlmarDescriptors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace olmar::midi::wire {

namespace {

// Moves framed messages between two processes through sealed shared memory, with a socket
// handshake to pass the descriptors and a futex page to wake a sleeping reader. SharedStream::Open
// sends the doorbell's descriptor and maps the ring that comes back. RingWriter::Write then
// publishes bytes by storing head, Next reads them in place, and Release returns the space by
// storing tail. Positions are running 64-bit counts, cut down to an offset only where the data is
// touched. A ring or doorbell must be mapped before use, since the methods that use it do not
// check.
constexpr size_t kRingFileBytes = kSharedPage + kSharedRingBytes;
// Turns a running position into an offset in the ring: position 1048580 & kMask is 4.
constexpr size_t kMask = kSharedRingBytes - 1;
static_assert((kSharedRingBytes & kMask) == 0, "the ring's size is a power of two");

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Read byte by byte because a frame in the ring may start at any offset, aligned or not. Bytes 05
// 01 00 00 give 261.
uint32_t LittleEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

int MakeSealedMemory(const char* name, size_t size, std::string* error) {
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *error = Errno("memfd_create");
        return -1;
    }
    // The size must be set before the seals, since a new memfd is empty and F_SEAL_GROW would
    // refuse to lengthen it. F_SEAL_SEAL keeps the set of seals from changing later.
    if (ftruncate(fd, off_t(size)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        *error = Errno("sealing shared memory");
        // The message is built before this call, because close may overwrite errno.
        close(fd);
        return -1;
    }
    return fd;
}

bool CheckSealedMemory(int fd, size_t size, std::string* error) {
    const int seals = fcntl(fd, F_GET_SEALS);
    // Without this seal the peer could shorten the file after the size check, and touching a
    // mapped page past its end raises SIGBUS. So the seal is tested first and the size after it.
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        *error = "the shared memory is not a memfd sealed against shrinking";
        return false;
    }
    struct stat about {};
    if (fstat(fd, &about) != 0 || about.st_size < off_t(size)) {
        *error = "the shared memory is smaller than " + std::to_string(size) + " bytes";
        return false;
    }
    return true;
}

// ---- rings ----

RingMapping::~RingMapping() {
    if (mHeader) munmap(mHeader, kSharedPage + 2 * kSharedRingBytes);
}

bool RingMapping::Map(int fd, std::string* error) {
    if (!CheckSealedMemory(fd, kRingFileBytes, error)) return false;
    // The whole span first, then the header and the data twice into it.
    void* span = mmap(nullptr, kSharedPage + 2 * kSharedRingBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == MAP_FAILED) {
        *error = Errno("mapping the ring");
        return false;
    }
    // The reserved span guarantees that the three fixed mappings lie side by side; MAP_FIXED
    // replaces its pages. The span is one ring longer than the file, as data()[kSharedRingBytes +
    // 3] is the same byte as data()[3].
    auto* base = static_cast<uint8_t*>(span);
    const int rw = PROT_READ | PROT_WRITE, fixed = MAP_SHARED | MAP_FIXED;
    if (mmap(base, kSharedPage, rw, fixed, fd, 0) == MAP_FAILED ||
        mmap(base + kSharedPage, kSharedRingBytes, rw, fixed, fd, off_t(kSharedPage)) == MAP_FAILED ||
        mmap(base + kSharedPage + kSharedRingBytes, kSharedRingBytes, rw, fixed, fd, off_t(kSharedPage)) ==
            MAP_FAILED) {
        *error = Errno("mapping the ring");
        // Unmapping the whole span also removes those fixed mappings that had already succeeded.
        munmap(span, kSharedPage + 2 * kSharedRingBytes);
        return false;
    }
    mHeader = reinterpret_cast<RingHeader*>(base);
    mData = base + kSharedPage;
    return true;
}

// On success the caller owns the descriptor. A fresh memfd reads as zeros, so the shared counters
// start level with mHead and mJumped.
int RingWriter::Make(std::string* error) {
    const int fd = MakeSealedMemory("olmar-midi-ring", kRingFileBytes, error);
    if (fd < 0) return -1;
    if (!mMap.Map(fd, error)) {
        close(fd);
        return -1;
    }
    return fd;
}

// May take only part of the bytes, or 0 when the ring is full. The pieces are not advanced, so the
// caller must work out from the result what is left to send.
ssize_t RingWriter::Write(const iovec* pieces, size_t count) {
    RingHeader* header = mMap.header();
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
    // Nothing below the last jump waits, whether or not the client has followed it yet.
    auto room = [&](size_t* free) {
        const uint64_t tail = header->tail.load(std::memory_order_acquire);
        const uint64_t from = tail > mJumped ? tail : mJumped;
        // Testing tail against mHead first keeps the subtraction from wrapping below zero. After a
        // jump from 100 to 1048576, a tail still at 100 counts as 1048576, so the whole ring is
        // free.
        if (tail > mHead || mHead - from > kSharedRingBytes) return false;
        *free = kSharedRingBytes - size_t(mHead - from);
        return true;
    };
    size_t free = 0;
    if (!room(&free)) return -EPROTO;
    // Off the ring's start, a wholly free ring means tail has reached mHead, so no unread byte is
    // skipped. From 100 the next start is (100 | 1048575) + 1 = 1048576, and free stays the whole
    // ring.
    if (free == kSharedRingBytes && (mHead & kMask) != 0) {
        mHead = (mHead | kMask) + 1;
        mJumped = mHead;
        header->jump.store(mHead, std::memory_order_relaxed);  // published with head, below
    }
    if (free < total) {
        // Asked before the second look, so that a client that frees room
        // after it either is seen here or sees the ask.
        header->wantsRoom.store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!room(&free)) return -EPROTO;
    }
    // The data is mapped twice in a row: `free` bytes from any point are one piece.
    uint8_t* at = mMap.data() + (mHead & kMask);
    size_t copied = 0;
    for (size_t i = 0; i < count && copied < free; ++i) {
        // The last piece may be cut: with 10 bytes free, pieces of 5 and 20 bytes give 5 and 5,
        // and Write returns 10.
        const size_t n = pieces[i].iov_len < free - copied ? pieces[i].iov_len : free - copied;
        std::memcpy(at + copied, pieces[i].iov_base, n);
        copied += n;
    }
    mHead += copied;
    // The release store comes after all copying, so a client that loads this head also sees the
    // bytes and the jump. Head may stop inside a frame; Next waits for the rest.
    header->head.store(mHead, std::memory_order_release);
    return ssize_t(copied);
}

// ---- doorbells ----

Doorbell::~Doorbell() {
    if (mWords) munmap(mWords, kSharedPage);
    if (mFd >= 0) close(mFd);
}

bool Doorbell::Open(std::string* error) {
    const int fd = MakeSealedMemory("olmar-midi-doorbell", kSharedPage, error);
    if (fd < 0) return false;
    // mFd is set only once Map has succeeded, so the descriptor closed here is not closed again by
    // the destructor.
    if (!Map(fd, error)) {
        close(fd);
        return false;
    }
    mFd = fd;
    return true;
}

bool Doorbell::Map(int fd, std::string* error) {
    if (!CheckSealedMemory(fd, kSharedPage, error)) return false;
    void* page = mmap(nullptr, kSharedPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        *error = Errno("mapping the doorbell");
        return false;
    }
    mWords = static_cast<DoorbellWords*>(page);
    return true;
}

// A shared futex (no FUTEX_PRIVATE_FLAG): the two sides map the page apart.
void Doorbell::Wake() {
    // The count changes before the wake, so a client that has read bell but not yet slept finds a
    // different value and does not sleep through the ring.
    mWords->bell.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &mWords->bell, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The kernel sleeps only while bell still equals seen. The result is ignored, because after a
// ring, a timeout or a signal the caller looks at its streams again. 1500 ms becomes 1 s and
// 500000000 ns.
void Doorbell::Sleep(uint32_t seen, int timeoutMs) {
    const timespec timeout{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, &mWords->bell, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

// ---- the client's stream ----

SharedStream::~SharedStream() {
    if (mRingFd >= 0) close(mRingFd);
}

bool SharedStream::Open(int fd, const Doorbell& doorbell, char request, const std::vector<uint8_t>& payload,
                        std::string* said, std::string* error) {
    std::vector<uint8_t> asked;
    asked.reserve(1 + payload.size());
    asked.push_back(uint8_t(request));
    asked.insert(asked.end(), payload.begin(), payload.end());
    // A server that turned the connection away (too many) said why before
    // it closed it: its reply is read even when the request could not go.
    const bool sent = WriteFrameWith(fd, kReceiveShared, asked.data(), asked.size(), doorbell.fd());
    char type = 0;
    std::vector<uint8_t> reply;
    int ring = -1;
    // On failure ReadFrameWith has already closed any descriptor that came, so ring needs no close
    // here.
    if (!ReadFrameWith(fd, &type, &reply, &ring, error)) {
        *error = "midiserver went away" + (error->empty() ? std::string() : ": " + *error);
        return false;
    }
    const std::string text(reply.begin(), reply.end());
    // If the request did not go out whole, only a refusal is believed; any other reply is reported
    // as a lost connection.
    if (!sent && type != kRefused) {
        if (ring >= 0) close(ring);
        *error = "midiserver went away";
        return false;
    }
    if (type != kDone) {
        if (ring >= 0) close(ring);
        *error = type == kRefused ? text : "midiserver answered with an unknown reply";
        return false;
    }
    if (ring < 0) {
        *error = "midiserver's reply came without its ring";
        return false;
    }
    // The ring's descriptor passes to this object only after mapping succeeds; until then every
    // failing path must close it.
    if (!mMap.Map(ring, error)) {
        close(ring);
        return false;
    }
    mFd = fd;
    mRingFd = ring;
    *said = text;
    return true;
}

// Space is given back at the start of a call, not when a frame is handed out, because midiserver
// may overwrite the payload once tail has passed it.
bool SharedStream::Next(char* type, const uint8_t** payload, size_t* size) {
    if (mBroken) return false;
    // A reader that keeps busy gives room back as it goes, not only when it waits.
    if (mRead - mReleased >= kSharedRingBytes / 4) Release();
    // The first look uses the head already known, and only when that holds no whole frame is the
    // shared one loaded for a second look.
    for (int look = 0; look < 2; ++look) {
        const size_t have = size_t(mHead - mRead);
        if (have >= kFrameHeader) {
            const uint8_t* at = mMap.data() + (mRead & kMask);
            const uint32_t length = LittleEndian32(at);
            // The length counts the type byte, so 0 is impossible, and a frame above 1048576 bytes
            // in all could never fit. With the length wrong the next frame cannot be found, so the
            // stream stays broken.
            if (length == 0 || length > kSharedRingBytes - 4) {
                mBroken = true;
                mWhy = "a frame of " + std::to_string(length) + " bytes in the shared ring";
                return false;
            }
            if (have >= 4 + size_t(length)) {
                *type = char(at[4]);
                *payload = at + kFrameHeader;
                *size = length - 1;
                // A length of 14 means 13 payload bytes and a step of 18.
                mRead += 4 + length;
                return true;
            }
        }
        if (look == 0) Refresh();
    }
    return false;
}

void SharedStream::Refresh() {
    // Head is loaded first: its acquire makes the jump stored before it visible.
    mHead = mMap.header()->head.load(std::memory_order_acquire);
    // Bytes past a jump: everything before it was taken and given back, so
    // this side is where midiserver jumped from.
    const uint64_t jump = mMap.header()->jump.load(std::memory_order_relaxed);
    // A jump beyond the loaded head is left for a later call. With mRead 100, jump 1048576 and
    // head 1048594, reading resumes at the ring's start with 18 bytes waiting. mReleased moves
    // too, as the skipped bytes need no giving back.
    if (jump > mRead && jump <= mHead) mRead = mReleased = jump;
}

bool SharedStream::Ready() {
    Refresh();
    // A closed stream counts as ready so that the client does not sleep and can ask ended().
    if (mMap.header()->closed.load(std::memory_order_acquire)) return true;
    const size_t have = size_t(mHead - mRead);
    return have >= 4 && have >= 4 + size_t(LittleEndian32(mMap.data() + (mRead & kMask)));
}

bool SharedStream::Release() {
    if (mRead == mReleased) return true;
    RingHeader* header = mMap.header();
    header->tail.store(mRead, std::memory_order_release);
    mReleased = mRead;
    // Pairs with the fence in Write: either midiserver's second look sees this tail, or the load
    // below sees its wantsRoom.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The plain load spares the usual case an atomic exchange, and the exchange lets one request
    // for room cause only one nudge.
    if (header->wantsRoom.load(std::memory_order_relaxed) && header->wantsRoom.exchange(0, std::memory_order_acq_rel)) {
        const char nudge = 'r';
        // EAGAIN is no failure: the socket is full, so midiserver already has bytes there to wake
        // it.
        if (send(mFd, &nudge, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) return false;
    }
    return true;
}

bool SharedStream::ended(std::string* why) const {
    if (mBroken) {
        *why = mWhy;
        return true;
    }
    why->clear();
    // closed is loaded before head, so that bytes published before the close are counted and the
    // last frames are not missed.
    return mMap.header()->closed.load(std::memory_order_acquire) &&
           mMap.header()->head.load(std::memory_order_acquire) == mRead;
}

bool SharedStream::Gone() {
    char byte;
    // MSG_PEEK leaves any waiting byte in place. 0 means the peer closed its end; an empty but
    // open socket gives EAGAIN and is not gone.
    const ssize_t n = recv(mFd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// ---- frames with a descriptor ----

bool WriteFrameWith(int fd, char type, const void* payload, size_t size, int passed) {
    if (size + 1 > kMaxFrame) return false;
    uint8_t head[kFrameHeader];
    FrameHeader(type, size, head);
    iovec pieces[2] = {{head, sizeof head}, {const_cast<void*>(payload), size}};
    const size_t count = size ? 2 : 1;
    ssize_t n = SendWithDescriptors(fd, pieces, count, &passed, 1, 0);
    if (n <= 0) return false;
    // The descriptor went with the first byte; the rest as any frame's.
    size_t left = 0;
    // Steps past what was sent: with a 5-byte head, 20 payload bytes and n = 8, the head is used
    // up, 3 payload bytes are gone and left is 17.
    for (size_t i = 0; i < count; ++i) {
        const size_t used = size_t(n) < pieces[i].iov_len ? size_t(n) : pieces[i].iov_len;
        pieces[i].iov_base = static_cast<uint8_t*>(pieces[i].iov_base) + used;
        pieces[i].iov_len -= used;
        left += pieces[i].iov_len;
        n -= ssize_t(used);
    }
    return left == 0 || WritePieces(fd, pieces, count);
}

// Reads exactly one frame and nothing beyond it, so later bytes stay in the socket. On success the
// caller owns *passed.
bool ReadFrameWith(int fd, char* type, std::vector<uint8_t>* payload, int* passed, std::string* error) {
    error->clear();
    *passed = -1;
    auto fail = [&](const std::string& why) {
        *error = why;
        if (*passed >= 0) close(*passed);
        *passed = -1;
        return false;
    };
    uint8_t head[kFrameHeader];
    for (size_t got = 0; got < sizeof head;) {
        const ssize_t n = ReceiveKeepingDescriptor(fd, head + got, sizeof head - got, passed);
        if (n < 0 && errno == EINTR) continue;
        // A close before the first byte leaves *error empty, which Open relies on when it words
        // its message; a close inside the header is a fault.
        if (n <= 0) return fail(n < 0 || got > 0 ? "the connection broke off" : "");
        got += size_t(n);
    }
    const uint32_t length = LittleEndian32(head);
    // Checked before the resize, so a bad length can neither wrap length - 1 nor ask for a huge
    // buffer.
    if (length == 0 || length > kMaxFrame)
        return fail("a message of " + std::to_string(length) + " bytes is outside the 1 to " +
                    std::to_string(kMaxFrame) + " bytes allowed");
    *type = char(head[4]);
    payload->resize(length - 1);
    for (size_t at = 0; at < payload->size();) {
        // A plain recv is enough here, because the sender attaches the descriptor to the frame's
        // first byte, which the header loop has read.
        const ssize_t n = recv(fd, payload->data() + at, payload->size() - at, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("the connection broke off");
        at += size_t(n);
    }
    return true;
}

}  // namespace olmar::midi::wire
