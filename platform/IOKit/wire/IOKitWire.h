// The messages between the IOKit stand-in's client library and the registry
// that olmar-sim serves. One SOCK_SEQPACKET Unix socket per user client, per
// notification port and per one-off registry query; every message is one
// packet: a header, then fields written with Writer and read with Reader,
// which checks every length against what was received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace olmar::iokit {

constexpr const char* kSocketName = "iokit.sock";
constexpr uint32_t kMagic = 0x54494B4F;  // "OKIT"
constexpr size_t kMaxMessage = 16384;  // one packet, header included
constexpr uint32_t kMaxScalars = 16;
constexpr uint32_t kMaxStructure = 8192;
constexpr uint32_t kMaxServices = 256;  // per matching reply
// How long a caller waits for olmar-sim's answer (and to be let in) before it
// gives up with kIOReturnNotResponding: a stopped or hung olmar-sim never
// holds its clients for longer.
constexpr int kReplyTimeoutMs = 2000;

enum MessageType : uint32_t {
    // Requests; each gets one reply of the same type and sequence number.
    kMsgMatch = 1,  // dict -> u32 n, n x u32 entry id
    kMsgSubscribe = 2,  // u32 port, u32 subscription, u32 kind, dict -> like kMsgMatch
    kMsgOpen = 3,  // u32 entry id, u32 type -> u32 connection id
    kMsgCall = 4,  // see CallRequest
    kMsgMapMemory = 5,  // u32 type, u32 options -> u64 size, u64 watch offset, u64 watch length, descriptor attached
    kMsgSetNotificationPort = 6,  // u32 type, u32 port, u64 reference
    kMsgPortCreate = 7,  // -> u32 port
    kMsgControl = 8,  // u32 argc, argc x str -> str text
    kMsgWatchMemory = 9,  // -> a doorbell socket attached, for a watch of the last mapping (see WriteWatch.h)
    // Sent unasked on a notification port or a monitoring control socket.
    kMsgServiceEvent = 100,  // u32 subscription, u32 kind, u32 entry id
    kMsgAsyncCompletion = 101,  // u32 connection, u64 callback, u64 refcon, u64 reference, i32 result
    kMsgControlEvent = 102,  // str line
    // On a doorbell, header only, the arming's generation as seq (WriteWatch.h).
    kMsgWatchArm = 110,  // olmar-sim: protect the rings, it is going to sleep
    kMsgWatchArmed = 111,  // the client: protected
    kMsgWatchWritten = 112,  // the client: a store met the protection, which it lifts
};

enum SubscriptionKind : uint32_t { kSubscribePublish = 0, kSubscribeFirstPublish = 1, kSubscribeTerminate = 2 };

// The IOKit call a method call came through, kept for the call log.
enum CallForm : uint32_t { kFormScalarIScalarO = 0, kFormScalarIStructureO = 1, kFormStructureIStructureO = 2 };

// Reply flag of kMsgCall: the call registered scalar inputs 0 and 1 as an
// asynchronous callback and its reference on this connection.
constexpr uint32_t kCallRegisteredAsync = 1;

struct Header {
    uint32_t magic;
    uint32_t type;
    uint32_t seq;
    int32_t result;  // replies: an IOReturn code
};
static_assert(sizeof(Header) == 16);

// Matching: the provider class under kProviderClassKey, other keys must equal
// the service's properties exactly.
using Dictionary = std::map<std::string, std::string>;
constexpr const char* kProviderClassKey = "IOProviderClass";

class Writer {
public:
    Writer(uint32_t type, uint32_t seq, int32_t result = 0);
    void u32(uint32_t v);
    void i32(int32_t v) { u32(uint32_t(v)); }
    void u64(uint64_t v);
    void bytes(const void* p, size_t n);
    void str(const std::string& s);
    void dict(const Dictionary& d);
    // False once the message grew beyond kMaxMessage.
    bool ok() const { return mOk; }
    const std::vector<uint8_t>& data() const { return mData; }

private:
    std::vector<uint8_t> mData;
    bool mOk = true;
};

class Reader {
public:
    // Fails at once when the packet is too short or its magic is wrong.
    Reader(const uint8_t* p, size_t n);
    const Header& header() const { return mHeader; }
    bool u32(uint32_t* v);
    bool i32(int32_t* v);
    bool u64(uint64_t* v);
    // A view into the packet of n bytes, n not above max.
    bool bytes(const uint8_t** p, uint32_t* n, uint32_t max);
    bool str(std::string* s, uint32_t max = 1024);
    bool dict(Dictionary* d);
    bool ok() const { return mOk; }
    bool atEnd() const { return mOk && mPos == mSize; }

private:
    bool take(void* out, size_t n);
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
    bool mOk = true;
    Header mHeader{};
};

// A connected SOCK_SEQPACKET socket to olmar-sim, close-on-exec, whose peer
// passed the credential check; -1 when there is none, or when it has not let
// us in within kReplyTimeoutMs (errno ETIMEDOUT).
int ConnectToRegistry();

// One packet out; a descriptor rides along when fdToPass >= 0. No SIGPIPE.
bool SendPacket(int fd, const std::vector<uint8_t>& packet, int fdToPass = -1);

// One packet in, waiting up to timeoutMs (0: only what is there already,
// -1: without limit). With fdReceived, one descriptor may come along and is
// stored there (else -1); without, none may. Returns the size, 0 on end of
// stream, -1 on error or time-out (errno ETIMEDOUT), -1 with errno EMSGSIZE
// for a packet longer than kMaxMessage, and -1 with errno EBADMSG for one
// that carried more descriptors than that. A refused packet is gone, its
// descriptors closed (those never taken in are closed by the kernel).
long ReceivePacket(int fd, std::vector<uint8_t>* packet, int* fdReceived, int timeoutMs);
// The same into a buffer of the caller's (of more than kMaxMessage bytes), never waiting.
long ReceivePacketInto(int fd, uint8_t* buffer, size_t capacity, int* fdReceived);

}  // namespace olmar::iokit
