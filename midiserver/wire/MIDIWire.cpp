/*
 * Moves messages over a stream socket as frames, and encodes, decodes and checks the payloads
 * carried in them. A frame is a 4-byte length, lowest byte first, then a type byte and the
 * payload; the length counts the type byte too. Writers build the head with FrameHeader and loop
 * until the socket has taken it all. For reading, ReadFrame takes exactly one frame off the
 * descriptor, while FrameReader receives ahead into a buffer and hands out frames from there. The
 * parsers compare a length with the bytes left before they use it, and ParsePackets builds from
 * words the layout CheckPacketList walks.
 */
#include "MIDIWire.h"

#include "OlmarDescriptors.h"
#include "OlmarParse.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace olmar::midi::wire {

namespace {

// What a blocking read of a frame makes room for at a time, at first.
constexpr size_t kReadPiece = 1 << 16;

// MSG_NOSIGNAL makes a peer that has gone an error here instead of a SIGPIPE. After false, part of
// the data may already be sent, so the stream can no longer be continued at a frame's start.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// 0 at a clean end before any byte, 1 when all came, -1 on a fault or a cut.
int ReadAll(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, data + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // An end after 2 of 4 bytes is a cut (-1), one before the first byte is not (0). ReadFrame
        // needs the difference to tell a closed connection from a broken one.
        if (n == 0) return done == 0 ? 0 : -1;
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 1;
}

// Copied with memcpy because `at` may be an odd offset. The two bytes must already exist in *out:
// nothing grows here.
void Put16(std::vector<uint8_t>* out, size_t at, uint16_t value) {
    std::memcpy(out->data() + at, &value, sizeof value);
}

}  // namespace

const char* SocketName() { return "midiserver.sock"; }

// A payload of 3 bytes gives length 4, so the head is 04 00 00 00 and the type. The caller keeps
// size + 1 within 32 bits, as the cast drops what is above.
void FrameHeader(char type, size_t size, uint8_t out[kFrameHeader]) {
    const uint32_t length = static_cast<uint32_t>(size + 1);
    out[0] = static_cast<uint8_t>(length);
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length >> 16);
    out[3] = static_cast<uint8_t>(length >> 24);
    out[4] = static_cast<uint8_t>(type);
}

// Adds behind what *out already holds, so several frames can be gathered and sent with one
// WriteBytes.
void AppendFrame(std::vector<uint8_t>* out, char type, const void* payload, size_t size) {
    uint8_t head[kFrameHeader];
    FrameHeader(type, size, head);
    out->insert(out->end(), head, head + sizeof head);
    // An empty frame may come with a null payload, which is then not touched.
    if (size)
        out->insert(out->end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
}

bool WriteBytes(int fd, const std::vector<uint8_t>& bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

// Uses up the caller's array: pieces are moved and shortened as bytes go out, so it cannot be sent
// a second time.
bool WritePieces(int fd, iovec* pieces, size_t count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        // One call takes a limited number of pieces; those beyond it go out in later rounds of the
        // loop.
        message.msg_iovlen = count < kMaxPiecesPerWrite ? count : kMaxPiecesPerWrite;
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A call may stop in the middle of a piece. With pieces of 5 and 100 bytes and n = 60, the
        // first is done and leaves n = 55; the second then starts 55 bytes further on with 45 to
        // go. Empty pieces are passed over here too, even at n = 0.
        while (count > 0 && static_cast<size_t>(n) >= pieces->iov_len) {
            n -= static_cast<ssize_t>(pieces->iov_len);
            ++pieces;
            --count;
        }
        // With no piece left, `pieces` points past the array and must not be written through.
        if (count > 0) {
            pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + n;
            pieces->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

bool WriteFrame(int fd, char type, const void* payload, size_t size) {
    return WriteFrame(fd, type, payload, size, kMaxFrame);
}

bool WriteFrame(int fd, char type, const void* payload, size_t size, size_t maxFrame) {
    // Refused before any byte is sent, so the connection stays usable for the next frame. The
    // second test matters when the caller's maxFrame is more than the 32-bit length can say.
    if (size + 1 > maxFrame || size + 1 > UINT32_MAX) return false;
    // Header and payload in one call, without copying them together.
    uint8_t head[kFrameHeader];
    FrameHeader(type, size, head);
    // An iovec has no const form; sendmsg only reads from it.
    iovec pieces[2] = {{head, sizeof head}, {const_cast<void*>(payload), size}};
    return WritePieces(fd, pieces, size ? 2 : 1);
}

bool WriteFrame(int fd, char type, const std::string& text) { return WriteFrame(fd, type, text.data(), text.size()); }

// False with an empty *error means the peer closed between two frames; false with a text means a
// fault. Nothing past the frame is read, so the next call starts at the next head.
bool ReadFrame(int fd, char* type, std::vector<uint8_t>* payload, std::string* error, size_t maxFrame) {
    error->clear();
    uint8_t head[4];
    const int got = ReadAll(fd, head, sizeof head);
    if (got == 0) return false;
    if (got < 0) {
        *error = "the connection broke off";
        return false;
    }
    const uint32_t length =
        uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    // The type byte is always counted, so 0 is malformed; refusing it also keeps length - 1 below
    // from wrapping around.
    if (length == 0 || length > maxFrame) {
        *error = "a message of " + std::to_string(length) + " bytes is outside the 1 to " + std::to_string(maxFrame) +
                 " bytes allowed";
        return false;
    }
    uint8_t kind = 0;
    // An end of the stream here gives 0 from ReadAll, but the head has come already, so anything
    // but 1 counts as a cut.
    bool whole = ReadAll(fd, &kind, 1) == 1;
    // Room is made as the bytes come, not as the header claims: a peer that
    // announces a large frame and sends little costs little.
    payload->clear();
    for (size_t done = 0; whole && done < length - 1;) {
        // After the first 65536 bytes each piece is as large as what has come, so room doubles. A
        // payload of 300000 bytes is read as 65536, 65536, 131072 and the last 37856.
        const size_t piece = std::min<size_t>(length - 1 - done, done < kReadPiece ? kReadPiece : done);
        payload->resize(done + piece);
        whole = ReadAll(fd, payload->data() + done, piece) == 1;
        done += piece;
    }
    // *type is left alone on a cut, but *payload may hold part of the frame and is not to be used.
    if (!whole) {
        *error = "the connection broke off";
        return false;
    }
    *type = static_cast<char>(kind);
    return true;
}

FrameReader::~FrameReader() {
    if (mPassed >= 0) close(mPassed);
}

// *kept must be -1 or a descriptor the caller owns. A newly passed one replaces it and the older
// is closed, so no more than one is held and none leaks.
ssize_t ReceiveKeepingDescriptor(int fd, void* into, size_t size, int* kept) {
    int passed = -1, flags = 0;
    const ssize_t n = ReceiveWithDescriptor(fd, into, size, 0, kMaxDescriptorRoom, &passed, &flags);
    if (passed >= 0) {
        if (*kept >= 0) close(*kept);
        *kept = passed;
    }
    return n;
}

ssize_t FrameReader::Receive(uint8_t* into, size_t size) { return ReceiveKeepingDescriptor(mFd, into, size, &mPassed); }

// Tells whether Next can hand out a frame without receiving. A length out of bounds gives false as
// well; it is Next that reports it.
bool FrameReader::HasFrame() const {
    const size_t have = mEnd - mBegin;
    if (have < 4) return false;
    uint32_t length;
    std::memcpy(&length, mBuffer.data() + mBegin, sizeof length);
    return length > 0 && length <= kMaxFrame && have >= 4 + size_t(length);
}

// *payload points into mBuffer and holds only until the next call, which may move or reallocate
// the bytes. False with an empty *error means a clean end or that *interrupted was set.
bool FrameReader::Next(char* type, const uint8_t** payload, size_t* size, std::string* error,
                       const volatile int* interrupted) {
    error->clear();
    for (;;) {
        const size_t have = mEnd - mBegin;
        if (have >= 4) {
            const uint8_t* head = mBuffer.data() + mBegin;
            const uint32_t length =
                uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
            if (length == 0 || length > kMaxFrame) {
                *error = "a message of " + std::to_string(length) + " bytes is outside the 1 to " +
                         std::to_string(kMaxFrame) + " bytes allowed";
                return false;
            }
            if (have >= 4 + size_t(length)) {
                *type = static_cast<char>(head[4]);
                *payload = head + 5;
                *size = length - 1;
                // Only the start moves on; the bytes stay where they are, so the payload just
                // handed out remains readable.
                mBegin += 4 + size_t(length);
                return true;
            }
        }
        // The unfinished frame goes to the front, so that the space of frames already handed out
        // can be filled again. From here on its head lies at index 0, which the code below relies
        // on.
        if (mBegin > 0) {
            std::memmove(mBuffer.data(), mBuffer.data() + mBegin, have);
            mBegin = 0;
            mEnd = have;
        }
        // A full buffer holds the start of a frame longer than it: it grows
        // with the bytes that came, at most doubling, never to what the
        // header alone claims.
        if (mEnd == mBuffer.size()) {
            // This length passed the check above, given a buffer of at least 4 bytes. The frame is
            // not whole yet, so 4 + length exceeds the buffer and the resize does grow it: for
            // length 5000, 1000 bytes become 2000, 4000, then 5004.
            uint32_t length;
            std::memcpy(&length, mBuffer.data(), sizeof length);
            mBuffer.resize(std::min(4 + size_t(length), 2 * mBuffer.size()));
        }
        const ssize_t n = Receive(mBuffer.data() + mEnd, mBuffer.size() - mEnd);
        // Looked at before EINTR, or a receive broken off by a signal would simply be started
        // again.
        if (interrupted && *interrupted) return false;
        if (n < 0 && errno == EINTR) continue;
        // With nothing buffered the peer closed between frames; with part of a frame held, the
        // same 0 is a cut.
        if (n == 0 && mEnd == 0) return false;
        if (n <= 0) {
            *error = "the connection broke off";
            return false;
        }
        mEnd += static_cast<size_t>(n);
    }
}

// Walks the list as it is laid out: a 4-byte count, then for each packet a header with its 16-bit
// data length at offset 8, and the data, with no padding. The packets must fill `size` exactly.
bool CheckPacketList(const uint8_t* bytes, size_t size, std::string* error) {
    if (size < 4) {
        *error = "the packet list has " + std::to_string(size) + " bytes, fewer than its 4-byte count";
        return false;
    }
    if (size > kMaxPacketList) {
        *error = "the packet list has " + std::to_string(size) + " bytes, more than the " +
                 std::to_string(kMaxPacketList) + " allowed";
        return false;
    }
    uint32_t count;
    std::memcpy(&count, bytes, sizeof count);
    size_t at = 4;
    // The count is only a claim, but each round uses up at least a header, so a huge one ends at
    // the first packet that is not there.
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < kPacketHeader) {
            *error =
                "packet " + std::to_string(i) + " of " + std::to_string(count) + " starts beyond the end of the list";
            return false;
        }
        uint16_t length;
        std::memcpy(&length, bytes + at + 8, sizeof length);
        // The header was found to fit just before, so this subtraction cannot wrap; passing it
        // keeps `at` within size for the next round.
        if (size - at - kPacketHeader < length) {
            *error = "packet " + std::to_string(i) + " claims " + std::to_string(length) +
                     " bytes, more than the list holds";
            return false;
        }
        at += kPacketHeader + length;
    }
    if (at != size) {
        *error = std::to_string(size - at) + " bytes follow the last of the " + std::to_string(count) + " packets";
        return false;
    }
    return true;
}

std::vector<uint8_t> SourceNames(const std::vector<std::string>& names) {
    std::vector<uint8_t> out;
    for (const std::string& name : names) {
        // A name longer than 65535 bytes is cut to that, so the 16-bit length and the bytes that
        // follow agree.
        const size_t length = name.size() < 0xFFFF ? name.size() : 0xFFFF;
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.insert(out.end(), name.begin(), name.begin() + static_cast<long>(length));
    }
    return out;
}

// For destination "ab" the request is 02 00, the two letters, then the list as given. A
// destination too long for its length is refused, not cut. The list is not checked here but in
// ParseSendRequest.
bool SendRequest(std::string_view destination, const uint8_t* list, size_t size, std::vector<uint8_t>* out) {
    out->clear();
    if (destination.size() > 0xFFFF) return false;
    out->push_back(static_cast<uint8_t>(destination.size()));
    out->push_back(static_cast<uint8_t>(destination.size() >> 8));
    out->insert(out->end(), destination.begin(), destination.end());
    out->insert(out->end(), list, list + size);
    return true;
}

// Copies nothing: destination and list point into `bytes`, which must outlive *request. The fields
// are set before the list is checked, so they count only when this returns true.
bool ParseSendRequest(const uint8_t* bytes, size_t size, SendRequestView* request, std::string* error) {
    if (size < 2) {
        *error = "a send request without a destination";
        return false;
    }
    const size_t length = size_t(bytes[0]) | size_t(bytes[1]) << 8;
    if (size - 2 < length) {
        *error = "a send request whose destination runs past its end";
        return false;
    }
    request->destination = std::string_view(reinterpret_cast<const char*>(bytes) + 2, length);
    request->list = bytes + 2 + length;
    request->size = size - 2 - length;
    if (CheckPacketList(request->list, request->size, error)) return true;
    error->insert(0, "bad packet list: ");
    return false;
}

void AppendCut(std::vector<uint8_t>* frames, const Cut& cut) {
    uint8_t head[kFrameHeader];
    // The payload size is announced first, so exactly 8 bytes of counts and the text must follow.
    // Dropping 2 of 5 packets gives 02 00 00 00 05 00 00 00.
    FrameHeader(kCut, 8 + cut.why.size(), head);
    frames->insert(frames->end(), head, head + sizeof head);
    for (const uint32_t value : {cut.dropped, cut.packets})
        for (int shift = 0; shift < 32; shift += 8) frames->push_back(static_cast<uint8_t>(value >> shift));
    frames->insert(frames->end(), cut.why.begin(), cut.why.end());
}

bool ParseCut(const uint8_t* bytes, size_t size, Cut* cut, std::string* error) {
    if (size < 8) {
        *error = "a reply of a cut list without its counts";
        return false;
    }
    auto get32 = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    cut->dropped = get32(0);
    cut->packets = get32(4);
    // What follows the counts is the reason, perhaps empty; it is a view into `bytes` and lives no
    // longer than they do.
    cut->why = std::string_view(reinterpret_cast<const char*>(bytes) + 8, size - 8);
    // A cut drops at least one packet and no more than there were, so 0 of 5 and 6 of 5 are both
    // refused.
    if (cut->dropped == 0 || cut->dropped > cut->packets) {
        *error = "a reply of a cut list that drops " + std::to_string(cut->dropped) + " of " +
                 std::to_string(cut->packets) + " packets";
        return false;
    }
    return true;
}

std::string Describe(const Cut& cut) {
    return "dropped " + std::to_string(cut.dropped) + " of " + std::to_string(cut.packets) +
           " packets: " + std::string(cut.why);
}

// An empty payload is valid and gives no names. Empty and repeated names are kept as they come;
// after false, *names may hold those read before the fault.
bool ParseSourceNames(const uint8_t* bytes, size_t size, std::vector<std::string>* names, std::string* error) {
    names->clear();
    size_t at = 0;
    while (at < size) {
        if (size - at < 2) {
            *error = "a receive request whose last source is cut short";
            return false;
        }
        const size_t length = size_t(bytes[at]) | size_t(bytes[at + 1]) << 8;
        at += 2;
        if (size - at < length) {
            *error = "a receive request whose source runs past its end";
            return false;
        }
        names->emplace_back(reinterpret_cast<const char*>(bytes + at), length);
        at += length;
    }
    return true;
}

// Splits arguments at white space, with every comma a word of its own.
static std::vector<std::string> Words(const std::vector<std::string>& arguments) {
    // "90,3C" becomes 90, a comma and 3C. The end of an argument ends a word too, so "9" and "0"
    // given apart are not joined.
    std::vector<std::string> words;
    for (const std::string& argument : arguments) {
        std::string word;
        for (char c : argument) {
            if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
                if (!word.empty()) words.push_back(word);
                word.clear();
                if (c == ',') words.emplace_back(",");
            } else {
                word += c;
            }
        }
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

// Hex words add to the current packet, @ starts one at the given time and a comma starts one at
// defaultTime. So 90 3C 40 @5 80 3C 00 makes two packets, the second at time 5. After false, *list
// is unfinished.
bool ParsePackets(const std::vector<std::string>& arguments, MIDITimeStamp defaultTime, std::vector<uint8_t>* list,
                  std::string* error) {
    const std::vector<std::string> words = Words(arguments);
    // Room for the count, filled in at the end. It also puts the first packet at offset 4, which
    // leaves 0 free to mean that there is none.
    list->assign(4, 0);
    uint32_t count = 0;
    size_t packetAt = 0;  // where the current packet's header is; 0 while there is none

    auto startPacket = [&](MIDITimeStamp time) {
        // An offset, not a pointer, since the list may be reallocated as it grows. The resize
        // zeroes the new header, so its length starts at 0.
        packetAt = list->size();
        list->resize(packetAt + kPacketHeader);
        std::memcpy(list->data() + packetAt, &time, sizeof time);
        ++count;
    };

    for (const std::string& word : words) {
        if (word == ",") {
            startPacket(defaultTime);
        } else if (!word.empty() && word[0] == '@') {
            const std::optional<uint64_t> time = olmar::ParseNumber<uint64_t>(std::string_view(word).substr(1));
            if (!time) {
                *error = "malformed time stamp \"" + word + "\": give @ and a host time";
                return false;
            }
            startPacket(*time);
        } else {
            // Bytes before any comma or @ need a packet to go into.
            if (packetAt == 0) startPacket(defaultTime);
            if (!olmar::ParseHexWord(word, list, error)) return false;
        }
        // Tested after the word is added but before the length is narrowed to 16 bits below.
        // Packets are numbered from 0, as in CheckPacketList.
        if (packetAt && list->size() - packetAt - kPacketHeader > kMaxPacketData) {
            *error = "packet " + std::to_string(count - 1) + " has more than the " + std::to_string(kMaxPacketData) +
                     " bytes a packet holds";
            return false;
        }
        if (list->size() > kMaxPacketList) {
            *error =
                "the packet list is longer than the " + std::to_string(kMaxPacketList) + " bytes midiserver accepts";
            return false;
        }
        // Brought up to date after every word, so the last packet needs no closing step.
        if (packetAt) Put16(list, packetAt + 8, static_cast<uint16_t>(list->size() - packetAt - kPacketHeader));
    }
    // Reached without a packet only when there were no words at all, as any word that is accepted
    // starts one.
    if (count == 0) {
        *error = "nothing to send: give bytes in hex, such as 90 3C 40";
        return false;
    }
    std::memcpy(list->data(), &count, sizeof count);
    return true;
}

// Time 5 with the bytes 90 and 40 gives "5 90 40". Each pair is appended by its count of three
// characters, so it needs no closing null.
std::string FormatPacket(MIDITimeStamp time, const uint8_t* data, size_t length) {
    std::string line = std::to_string(time);
    for (size_t i = 0; i < length; ++i) {
        char pair[3] = {' '};
        olmar::PutHex(data[i], pair + 1);
        line.append(pair, 3);
    }
    return line;
}

}  // namespace olmar::midi::wire
