// What midiserver and midiclient do with bytes they cannot trust. The first
// byte picks the part:
//   even: the rest is the stream a client writes to midiserver's socket,
//         read frame by frame both through FrameReader and through ReadFrame
//         (they must agree), each 'S' and 'H' frame parsed as a send
//         request, each 'C' frame as a cut list's reply and each 'M'
//         frame's source names parsed;
//   odd:  the rest is midiclient's arguments (split at NUL bytes), parsed
//         into a packet list that the server's check must then accept.
#include "../FuzzCheck.h"
#include "MIDIWire.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace olmar::midi::wire;

namespace {

struct Frame {
    char type;
    std::vector<uint8_t> payload;
};

// The socket pair of one reading, the bytes written and the writing end shut.
struct Stream {
    int fds[2] = {-1, -1};
    Stream(const uint8_t* data, size_t size) {
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fds[1], data + done, size - done);
            FUZZ_CHECK(n > 0);
            done += size_t(n);
        }
        shutdown(fds[1], SHUT_WR);
    }
    ~Stream() {
        close(fds[0]);
        close(fds[1]);
    }
};

// A send request as midiserver takes it from a frame; the list a copy of
// exactly its size, so that a check reading past the end is caught.
void CheckSend(const std::vector<uint8_t>& payload) {
    SendRequestView request;
    std::string error;
    const bool ok = ParseSendRequest(payload.data(), payload.size(), &request, &error);
    FUZZ_CHECK(ok == error.empty());
    if (!ok) return;
    const std::vector<uint8_t> list(request.list, request.list + request.size);
    FUZZ_CHECK(CheckPacketList(list.data(), list.size(), &error));
    std::vector<uint8_t> again;
    FUZZ_CHECK(SendRequest(request.destination, list.data(), list.size(), &again) && again == payload);
    // Walked as the driver thread walks it: every packet lies inside.
    uint32_t count;
    std::memcpy(&count, list.data(), sizeof count);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t length;
        FUZZ_CHECK(list.size() - at >= kPacketHeader);
        std::memcpy(&length, list.data() + at + 8, sizeof length);
        FUZZ_CHECK(list.size() - at - kPacketHeader >= length);
        MIDITimeStamp time;
        std::memcpy(&time, list.data() + at, sizeof time);
        FormatPacket(time, list.data() + at + kPacketHeader, length);
        at += kPacketHeader + length;
    }
    FUZZ_CHECK(at == list.size());
}

// A cut list's reply as midiclient takes it: counts that make sense, and
// written again the same.
void CheckCut(const std::vector<uint8_t>& payload) {
    Cut cut;
    std::string error;
    if (!ParseCut(payload.data(), payload.size(), &cut, &error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(cut.dropped >= 1 && cut.dropped <= cut.packets);
    FUZZ_CHECK(Describe(cut).rfind("dropped ", 0) == 0);
    std::vector<uint8_t> frame;
    AppendCut(&frame, cut);
    FUZZ_CHECK(frame.size() == kFrameHeader + payload.size() && frame[4] == uint8_t(kCut));
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), frame.begin() + kFrameHeader));
}

void CheckReceiveMany(const std::vector<uint8_t>& payload) {
    std::vector<std::string> names;
    std::string error;
    if (!ParseSourceNames(payload.data(), payload.size(), &names, &error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(SourceNames(names) == payload);
}

void Frames(const uint8_t* data, size_t size) {
    std::vector<Frame> byReader, byReadFrame;
    std::string readerError, readFrameError;
    {
        Stream s(data, size);
        FrameReader reader(s.fds[0]);
        char type;
        const uint8_t* payload;
        size_t length;
        while (reader.Next(&type, &payload, &length, &readerError))
            byReader.push_back({type, std::vector<uint8_t>(payload, payload + length)});
    }
    {
        Stream s(data, size);
        Frame f;
        while (ReadFrame(s.fds[0], &f.type, &f.payload, &readFrameError)) byReadFrame.push_back(f);
    }
    FUZZ_CHECK(byReader.size() == byReadFrame.size());
    FUZZ_CHECK(readerError.empty() == readFrameError.empty());
    for (size_t i = 0; i < byReader.size(); ++i) {
        FUZZ_CHECK(byReader[i].type == byReadFrame[i].type);
        FUZZ_CHECK(byReader[i].payload == byReadFrame[i].payload);
        if (byReader[i].type == kSend || byReader[i].type == kSendHeld) CheckSend(byReader[i].payload);
        if (byReader[i].type == kCut) CheckCut(byReader[i].payload);
        if (byReader[i].type == kReceiveMany) CheckReceiveMany(byReader[i].payload);
    }
}

void Arguments(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments(1);
    for (size_t i = 0; i < size && arguments.size() <= 64; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += char(data[i]);
    }
    std::vector<uint8_t> list;
    std::string error;
    if (!ParsePackets(arguments, 12345, &list, &error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    // What midiclient sends, midiserver accepts.
    FUZZ_CHECK(CheckPacketList(list.data(), list.size(), &error));
    uint32_t count;
    std::memcpy(&count, list.data(), sizeof count);
    FUZZ_CHECK(count >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Everything fits in the socket's buffer, so the writes never wait.
    if (size == 0 || size > 60000) return 0;
    if (data[0] % 2 == 0)
        Frames(data + 1, size - 1);
    else
        Arguments(data + 1, size - 1);
    return 0;
}
