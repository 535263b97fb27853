// What midiserver and midiclient say to each other over midiserver.sock, and
// the packet-list checks both sides make.
//
// A frame is a 32-bit little-endian length, then that many bytes: a type
// byte and its payload. Requests: 'L' list ("tree" or "json"), 'S' send
// (16-bit little-endian length of the destination, the destination, then
// the packet list's bytes; 'H' the same, but the notes it turns on are left
// on when the connection ends), 'X' panic (the destination), 'R' receive (the source), 'M' receive from
// many (names: 16-bit little-endian length and the name, one after another;
// none at all means every online source), 'I' about a destination (its
// name; the reply: "uniqueID N sysExSpeed N NAME"), 'F' flush (a
// destination's name; the reply comes once what this connection sent there
// has left the destination's queue for its driver), 'Q' an 'R' or 'M' whose
// packets come through memory shared with the server (SharedStream.h), 'A'
// restart every driver (no payload; the reply comes once they have started).
// Replies: 'O' done (text), 'E'
// refused (the reason), 'C' to a send cut short at a full output queue
// (packets dropped and packets in the list, each 32-bit little-endian, then
// the reason), and for a receiver one 'P' per packet (its bytes as
// in a packet list: time stamp, length, data), or with more than one source
// one 'T' per packet (the source's unique ID, 32-bit little-endian, then
// the packet as in 'P'). Several frames may come in one read.
#pragma once

#include <CoreMIDI/MIDIServices.h>

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <string>
#include <string_view>
#include <vector>

namespace olmar::midi::wire {

constexpr char kList = 'L';
constexpr char kSend = 'S';
constexpr char kSendHeld = 'H';
constexpr char kPanic = 'X';
constexpr char kReceive = 'R';
constexpr char kReceiveMany = 'M';
constexpr char kDestinationInfo = 'I';
constexpr char kFlush = 'F';
constexpr char kRestart = 'A';
constexpr char kDone = 'O';
constexpr char kRefused = 'E';
constexpr char kPacket = 'P';
constexpr char kTaggedPacket = 'T';
constexpr char kCut = 'C';
constexpr size_t kFrameHeader = 5;  // length and type
constexpr size_t kPacketHeader = kMIDIPacketHeaderSize;  // time stamp and length

// The largest packet list a client may send, and the largest frame.
constexpr size_t kMaxPacketList = 1 << 20;
constexpr size_t kMaxFrame = kMaxPacketList + 4096;
constexpr size_t kMaxPacketData = 0xFFFF;
// The largest file of system exclusive messages midiclient sends.
constexpr size_t kMaxSysExFile = 64 << 20;
// A list reply ('O' to 'L') may be far larger: the setup as text. Past this
// the server refuses the list with 'E' rather than send it.
constexpr size_t kMaxListReply = size_t(1) << 30;

const char* SocketName();  // in the per-user runtime folder

bool WriteFrame(int fd, char type, const void* payload, size_t size);
// With a bound of its own in place of kMaxFrame (a list reply).
bool WriteFrame(int fd, char type, const void* payload, size_t size, size_t maxFrame);
bool WriteFrame(int fd, char type, const std::string& text);
// Adds a frame to out, for several frames in one write.
void AppendFrame(std::vector<uint8_t>* out, char type, const void* payload, size_t size);
bool WriteBytes(int fd, const std::vector<uint8_t>& bytes);
// Writes every piece, in order, in as few calls as the system allows; the
// pieces are used up (advanced) as they go.
constexpr size_t kMaxPiecesPerWrite = 1024;
bool WritePieces(int fd, iovec* pieces, size_t count);
// The 5 bytes that open a frame of `size` payload bytes.
void FrameHeader(char type, size_t size, uint8_t out[kFrameHeader]);
// False at the end of the stream or on a fault; *error is empty for a clean end.
bool ReadFrame(int fd, char* type, std::vector<uint8_t>* payload, std::string* error, size_t maxFrame = kMaxFrame);

// A recv that keeps the newest descriptor the peer sent beside the bytes
// (SCM_RIGHTS) in *kept, closing the one it held and any other.
ssize_t ReceiveKeepingDescriptor(int fd, void* into, size_t size, int* kept);

// Reads frames through a buffer of its own, so that a peer that sends many
// frames at once is read with few calls.
class FrameReader {
public:
    explicit FrameReader(int fd) : mFd(fd), mBuffer(1 << 16) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    // Whether a whole frame waits in the buffer (Next will not read).
    bool HasFrame() const;
    // The next frame's type and payload, valid until the next call. False at
    // the end of the stream or on a fault (*error says which, empty for a
    // clean end) or when `interrupted` is set after a signal.
    bool Next(char* type, const uint8_t** payload, size_t* size, std::string* error,
              const volatile int* interrupted = nullptr);
    // The descriptor the peer last sent beside its bytes (SCM_RIGHTS), now
    // the caller's; -1 when none came. One that nobody takes is closed when
    // the next comes, or with the reader.
    int TakeDescriptor() {
        const int fd = mPassed;
        mPassed = -1;
        return fd;
    }

private:
    ssize_t Receive(uint8_t* into, size_t size);

    int mFd;
    int mPassed = -1;
    std::vector<uint8_t> mBuffer;
    size_t mBegin = 0, mEnd = 0;
};

// The packet count and every length lie within the size bytes, and nothing
// follows the last packet.
bool CheckPacketList(const uint8_t* bytes, size_t size, std::string* error);

// Builds a packet list from arguments, split into words at white space and
// commas: pairs of hex digits ("90", "903C40") are
// bytes of the current packet; "@TIME" starts a packet stamped TIME (host
// time, decimal); "," starts a packet stamped defaultTime. Bytes before any
// "@" or "," form a first packet stamped defaultTime.
bool ParsePackets(const std::vector<std::string>& arguments, MIDITimeStamp defaultTime, std::vector<uint8_t>* list,
                  std::string* error);

// The payload of an 'S' or 'H' request: the destination's name and the
// packet list's bytes. False for a name longer than 65535 bytes.
bool SendRequest(std::string_view destination, const uint8_t* list, size_t size, std::vector<uint8_t>* out);
// And back, in place: the name and the list point into bytes; the list is
// checked (CheckPacketList). False with *error saying why otherwise.
struct SendRequestView {
    std::string_view destination;
    const uint8_t* list = nullptr;
    size_t size = 0;
};
bool ParseSendRequest(const uint8_t* bytes, size_t size, SendRequestView* request, std::string* error);

// The payload of a 'C' reply, and back.
struct Cut {
    uint32_t dropped = 0;  // packets, from the end of the list
    uint32_t packets = 0;  // in the list
    std::string_view why;
};
void AppendCut(std::vector<uint8_t>* frames, const Cut& cut);  // as a whole frame
bool ParseCut(const uint8_t* bytes, size_t size, Cut* cut, std::string* error);
// "dropped N of M packets: WHY", as midiclient says it.
std::string Describe(const Cut& cut);

// The payload of an 'M' request, and back.
std::vector<uint8_t> SourceNames(const std::vector<std::string>& names);
bool ParseSourceNames(const uint8_t* bytes, size_t size, std::vector<std::string>* names, std::string* error);

// "TIME B0 B1 ..." in upper-case hex.
std::string FormatPacket(MIDITimeStamp time, const uint8_t* data, size_t length);

}  // namespace olmar::midi::wire
