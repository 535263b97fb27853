// midiclient: lists the MIDI setup, sends to a destination and receives
// from a source, through midiserver.
#include "Client.h"
#include "Decode.h"
#include <MIDIStatus.h>
#include "MIDIWire.h"
#include "SharedStream.h"
#include "OlmarClock.h"
#include "OlmarParse.h"
#include "OlmarRuntime.h"
#include "OlmarTool.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <ctime>
#include <unistd.h>
#include <vector>

using namespace olmar::midi;
using namespace olmar::midi::client;
namespace tool = olmar::tool;

namespace olmar::midi::client {

int Fail(tool::Exit status, const std::string& message) { return tool::Fail(status, message); }

int Connect(std::string* error) {
    const std::string path = olmar::RuntimePath(wire::SocketName());
    if (path.empty()) {
        *error = "no usable runtime folder (it must be ours and closed to others)";
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        *error = "the socket path " + path + " is too long";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot reach midiserver at " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    if (!olmar::PeerIsTrusted(fd)) {
        *error = "the server at " + path + " runs as another user";
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the reply to a request comes; signalled meanwhile (gQuit), it has
// a second more, so that a server that stopped answering keeps no one waiting.
bool ReplyComes(int fd) {
    if (WaitUnlessQuit(UINT64_MAX, fd)) return true;
    pollfd reply{fd, POLLIN, 0};
    return poll(&reply, 1, 1000) == 1;
}

// One request, one reply of at most maxReply bytes; the reply's text in *text.
int Request(int fd, char type, const std::vector<uint8_t>& payload, std::string* text, size_t maxReply) {
    // A server that turned the connection away (too many) said why before
    // it closed it: its reply is read even when the request could not go.
    const bool sent = wire::WriteFrame(fd, type, payload.data(), payload.size());
    // Signals were left to this request's caller (send --wait).
    if (gWaiting && !ReplyComes(fd))
        return Fail(tool::kInterrupted, "interrupted before midiserver answered: the list may have been queued");
    char reply = 0;
    std::vector<uint8_t> body;
    std::string error;
    if (!wire::ReadFrame(fd, &reply, &body, &error, maxReply))
        return Fail(tool::kRefused, "midiserver went away" + (error.empty() ? "" : ": " + error));
    text->assign(body.begin(), body.end());
    if (!sent && reply != wire::kRefused) return Fail(tool::kRefused, "midiserver went away");
    if (reply == wire::kCut) {
        wire::Cut cut;
        if (!wire::ParseCut(body.data(), body.size(), &cut, &error))
            return Fail(tool::kRefused, "midiserver answered " + error);
        return Fail(tool::kRefused, wire::Describe(cut));
    }
    if (reply == wire::kRefused) return Fail(tool::kRefused, *text);
    if (reply != wire::kDone) return Fail(tool::kRefused, "midiserver answered with an unknown reply");
    return tool::kDone;
}

int Exchange(int fd, char type, const void* payload, size_t size, char* reply, std::vector<uint8_t>* body) {
    std::string error;
    if (!wire::WriteFrame(fd, type, payload, size) || !wire::ReadFrame(fd, reply, body, &error))
        return Fail(tool::kRefused, "midiserver went away");
    return tool::kDone;
}

// The options and operands of a command; false (after saying why) when
// they do not parse.
bool Options(const std::vector<std::string>& args, const std::vector<olmar::OptionSpec>& specs,
             olmar::ParsedOptions* parsed, const std::string& command) {
    std::string error;
    if (olmar::ParseOptions(args, specs, parsed, &error)) return true;
    Fail(tool::kUsage, command + ": " + error);
    return false;
}

}  // namespace olmar::midi::client

namespace {

int List(const std::vector<std::string>& args) {
    olmar::ParsedOptions parsed;
    if (!Options(args, {{"json", false}}, &parsed, "list")) return tool::kUsage;
    if (!parsed.operands.empty()) return Fail(tool::kUsage, "list takes only --json");
    const bool json = !parsed.options.empty();
    std::string error;
    const int fd = Connect(&error);
    if (fd < 0) return Fail(tool::kRefused, error);
    std::string text;
    const std::string form = json ? "json" : "tree";
    const int status =
        Request(fd, wire::kList, std::vector<uint8_t>(form.begin(), form.end()), &text, wire::kMaxListReply);
    close(fd);
    if (status != 0) return status;
    std::fputs(text.c_str(), stdout);
    int written = 0;
    tool::FlushOutput(&written);
    return written;
}

// `send --wait` after its list was queued (`queued`, the server's words):
// the flush's reply, or, cut short by SIGINT or SIGTERM, what had been queued.
int WaitUntilHanded(int fd, const std::string& destination, const std::string& queued) {
    if (!wire::WriteFrame(fd, wire::kFlush, destination)) return Fail(tool::kRefused, "midiserver went away");
    if (!WaitUnlessQuit(UINT64_MAX, fd))
        return Fail(tool::kInterrupted,
                    "interrupted while waiting: " + queued + ", queued but not known to have left for the unit");
    gWaiting = 0;
    char type = 0;
    std::vector<uint8_t> body;
    std::string error;
    if (!wire::ReadFrame(fd, &type, &body, &error)) return Fail(tool::kRefused, "midiserver went away");
    if (type != wire::kDone) return Fail(tool::kRefused, std::string(body.begin(), body.end()));
    return tool::kDone;
}

int Restart(const std::vector<std::string>& args) {
    if (!args.empty()) return Fail(tool::kUsage, "restart takes nothing more");
    std::string error;
    const int fd = Connect(&error);
    if (fd < 0) return Fail(tool::kRefused, error);
    std::string text;
    const int status = Request(fd, wire::kRestart, {}, &text);
    close(fd);
    if (status == 0) tool::Say(text);
    return status;
}

int Send(const std::vector<std::string>& args) {
    MIDITimeStamp time = 0;
    bool hold = false, panic = false, wait = false;
    olmar::ParsedOptions parsed;
    if (!Options(args, {{"time", true}, {"hold", false}, {"panic", false}, {"wait", false}, kPortOption}, &parsed,
                 "send"))
        return tool::kUsage;
    for (const auto& [name, value] : parsed.options) {
        if (name == "time") {
            const std::optional<MIDITimeStamp> t = olmar::ParseNumber<MIDITimeStamp>(value);
            if (!t) return Fail(tool::kUsage, "--time needs a host time");
            time = *t;
        }
        hold = hold || name == "hold";
        panic = panic || name == "panic";
        wait = wait || name == "wait";
    }
    std::string destination;
    std::vector<std::string> words = parsed.operands;
    const std::vector<std::string> ports = Ports(parsed);
    if (ports.size() > 1) return Fail(tool::kUsage, "send takes one destination");
    if (!ports.empty()) {
        destination = ports[0];
    } else if (!words.empty()) {
        destination = words.front();
        words.erase(words.begin());
    }
    if (destination.empty()) return Fail(tool::kUsage, "send needs a destination and bytes");
    std::string error;
    if (panic) {
        if (!words.empty() || hold || wait) return Fail(tool::kUsage, "send --panic DEST takes nothing else");
        const int fd = Connect(&error);
        if (fd < 0) return Fail(tool::kRefused, error);
        std::string text;
        const int status =
            Request(fd, wire::kPanic, std::vector<uint8_t>(destination.begin(), destination.end()), &text);
        close(fd);
        // The reply says what the panic did: how many packets that waited it discarded.
        if (status == 0) std::printf("%s\n", text.c_str());
        return status;
    }
    std::vector<uint8_t> list;
    if (!wire::ParsePackets(words, time, &list, &error)) return Fail(tool::kUsage, error);
    std::vector<uint8_t> payload;
    if (!wire::SendRequest(destination, list.data(), list.size(), &payload))
        return Fail(tool::kUsage, "the destination's name is too long");
    const int fd = Connect(&error);
    if (fd < 0) return Fail(tool::kRefused, error);
    std::string text;
    // With --wait a signal from here on is answered with what was queued.
    gWaiting = wait;
    int status = Request(fd, hold ? wire::kSendHeld : wire::kSend, payload, &text);
    // Queued; with --wait, until the queue has handed it to the driver.
    if (status == 0 && wait) status = WaitUntilHanded(fd, destination, text);
    close(fd);
    return status;
}

// ---- send-sysex ----

// Why the bytes are not a file of system exclusive messages, or empty.
std::string SysExFault(const std::vector<uint8_t>& bytes, size_t* messages) {
    *messages = 0;
    if (bytes.empty()) return "the file is empty";
    bool open = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = bytes[i];
        char where[64];
        std::snprintf(where, sizeof where, "byte %zu (%02X)", i, unsigned(b));
        if (IsSysEx(b)) {
            if (open) return std::string(where) + " opens a message before the one before it ended with F7";
            open = true;
            ++*messages;
        } else if (IsEndOfSysEx(b)) {
            if (!open) return std::string(where) + " ends a message that was never opened with F0";
            open = false;
        } else if (IsStatus(b) || !open) {
            return std::string(where) + " is not a data byte of a system exclusive message";
        }
    }
    if (open) return "the last message has no F7 at its end";
    return {};
}

double Seconds() { return olmar::MonotonicSeconds(); }

void ShowProgress(size_t done, size_t total) {
    constexpr int kWidth = 40;
    const int filled = total ? int(double(done) / double(total) * kWidth) : kWidth;
    std::fprintf(stderr, "\rmidiclient: [%-*s] %3d%% %zu of %zu bytes", kWidth,
                 std::string(size_t(filled), '#').c_str(), total ? int(done * 100 / total) : 100, done, total);
    std::fflush(stderr);
}

// The file's bytes; 0, or the exit status once it has said why not.
int ReadSysExFile(const std::string& path, std::vector<uint8_t>* bytes, size_t* messages) {
    if (const int status = ReadInput(path, wire::kMaxSysExFile, bytes)) return status;
    if (const std::string fault = SysExFault(*bytes, messages); !fault.empty())
        return Fail(tool::kUsage, InputName(path) + ": " + fault);
    return tool::kDone;
}

// The destination's sysex speed (0 when not set) and how midiclient names
// it; 0, or the exit status.
int AskDestination(int fd, const std::string& destination, unsigned long long* speed, std::string* description) {
    std::string info;
    if (const int status =
            Request(fd, wire::kDestinationInfo, std::vector<uint8_t>(destination.begin(), destination.end()), &info))
        return status;
    // "uniqueID N sysExSpeed N NAME"
    *speed = 3125;
    *description = info;
    if (const size_t at = info.find(" sysExSpeed "); at != std::string::npos) {
        const size_t name = info.find(' ', at + 12);
        *speed =
            olmar::ParseNumber<unsigned long long>(
                std::string_view(info).substr(at + 12, name == std::string::npos ? std::string::npos : name - at - 12))
                .value_or(0);
        if (name != std::string::npos) *description = info.substr(name + 1);
    }
    return tool::kDone;
}

// Sends pieces of a file, each a one-packet list stamped "now", to one
// destination. Each piece is followed by a flush, whose reply comes once
// the piece has left midiserver's queue for the unit's output ring (1023
// bytes, a third of a second at the wire rate): the progress shown is the
// wire's. Should the queue be full all the same (other senders), the piece
// is sent again a little later.
class PieceSender {
public:
    PieceSender(int fd, const std::string& destination, const std::string& description)
        : mFd(fd), mDestination(destination), mDescription(description), mProgress(Seconds()) {}

    // Sends one piece and waits until it is on its way; 0, or the exit
    // status. A refusal (a panic or a cut ended the dump) is left to the
    // caller to tell, with the server's reason in refusal().
    int Send(const uint8_t* piece, size_t size) {
        mList.assign(4 + wire::kPacketHeader, 0);
        const uint32_t one = 1;
        const uint16_t length = uint16_t(size);
        std::memcpy(mList.data(), &one, sizeof one);
        std::memcpy(mList.data() + 4 + offsetof(MIDIPacket, length), &length, sizeof length);  // time stamp 0: now
        mList.insert(mList.end(), piece, piece + size);
        wire::SendRequest(mDestination, mList.data(), mList.size(), &mRequest);
        for (;;) {
            char reply = 0;
            std::vector<uint8_t> body;
            if (const int status = Exchange(mFd, wire::kSend, mRequest.data(), mRequest.size(), &reply, &body))
                return status;
            if (reply == wire::kCut) {
                // A destination that takes nothing for 10 s is given up.
                if (Seconds() - mProgress > 10)
                    return Fail(tool::kRefused, "the output of " + mDescription + " stays full; gave up");
                usleep(20000);
                continue;
            }
            if (reply != wire::kDone) return Refused(body);
            if (const int status = Exchange(mFd, wire::kFlush, mDestination.data(), mDestination.size(), &reply, &body))
                return status;
            if (reply != wire::kDone) return Refused(body);
            mProgress = Seconds();
            return tool::kDone;
        }
    }

    const std::string& refusal() const { return mRefusal; }

private:
    int Refused(const std::vector<uint8_t>& why) {
        mRefusal.assign(why.begin(), why.end());
        return tool::kRefused;
    }

    const int mFd;
    const std::string& mDestination;
    const std::string& mDescription;
    double mProgress;  // when a piece last went in
    std::vector<uint8_t> mRequest, mList;
    std::string mRefusal;
};

// What of a file has gone: bytes, messages that went whole, and whether
// one is under way.
struct SysExProgress {
    size_t sent = 0, complete = 0;
    bool open = false;
    void Went(const uint8_t* piece, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (IsSysEx(piece[i])) open = true;
            if (IsEndOfSysEx(piece[i])) {
                open = false;
                ++complete;
            }
        }
        sent += size;
    }
};

void SaySysExSent(const SysExProgress& progress, size_t bytes, size_t messages, const std::string& description,
                  double seconds) {
    if (progress.sent < bytes)
        std::fprintf(stderr,
                     "midiclient: interrupted: sent %zu of %zu bytes (%zu of %zu system exclusive message%s whole%s) "
                     "to %s in %.1f s\n",
                     progress.sent, bytes, progress.complete, messages, messages == 1 ? "" : "s",
                     progress.open ? "; the one under way ended with F7" : "", description.c_str(), seconds);
    else
        std::fprintf(stderr, "midiclient: sent %zu bytes (%zu system exclusive message%s) to %s in %.1f s\n", bytes,
                     messages, messages == 1 ? "" : "s", description.c_str(), seconds);
}

// The server refused the rest of the dump (a panic or a cut ended the
// message under way): nothing more of it goes.
int SaySysExRefused(const SysExProgress& progress, size_t bytes, const std::string& why) {
    return Fail(tool::kRefused,
                "stopped after " + std::to_string(progress.sent) + " of " + std::to_string(bytes) + " bytes: " + why);
}

int SendSysEx(const std::vector<std::string>& args) {
    olmar::ParsedOptions parsed;
    if (!Options(args, {{"speed", true}, kPortOption}, &parsed, "send-sysex")) return tool::kUsage;
    std::vector<std::string> operands = Ports(parsed);
    operands.insert(operands.end(), parsed.operands.begin(), parsed.operands.end());
    if (operands.size() != 2) return Fail(tool::kUsage, "send-sysex needs a destination and a file");
    unsigned long long speed = 0;  // 0: the destination's
    for (const auto& option : parsed.options) {
        if (option.first == kPortOption.name) continue;
        const std::optional<unsigned long long> v = olmar::ParseNumber<unsigned long long>(option.second);
        if (!v || *v == 0) return Fail(tool::kUsage, "send-sysex takes only --speed BYTES_PER_SECOND (at least 1)");
        speed = *v;
    }
    const std::string& destination = operands[0];
    std::vector<uint8_t> bytes;
    size_t messages = 0;
    if (const int status = ReadSysExFile(operands[1], &bytes, &messages)) return status;

    std::string error, description;
    const int fd = Connect(&error);
    if (fd < 0) return Fail(tool::kRefused, error);
    unsigned long long destinationSpeed = 0;
    if (const int status = AskDestination(fd, destination, &destinationSpeed, &description)) return status;
    if (speed == 0) speed = destinationSpeed ? destinationSpeed : 3125;

    // Pieces of at most kPiece bytes, never more than kLead bytes ahead of
    // what the speed has let through.
    constexpr size_t kPiece = 256, kLead = 512;
    const bool terminal = isatty(STDERR_FILENO);
    const double start = Seconds();
    double shown = 0;
    SysExProgress progress;
    PieceSender sender(fd, destination, description);
    gSending = 1;
    while (progress.sent < bytes.size() && !gQuit) {
        const size_t sent = progress.sent, piece = std::min(kPiece, bytes.size() - sent);
        const double due = start + double(sent + piece > kLead ? sent + piece - kLead : 0) / double(speed);
        if (const double wait = due - Seconds(); wait > 0) {
            // Stopped while it waits: nothing of this piece has gone.
            if (!WaitUnlessQuit(olmar::MonotonicNanos() + uint64_t(wait * 1e9))) break;
            if (Seconds() < due) continue;
        }
        if (const int status = sender.Send(bytes.data() + sent, piece))
            return sender.refusal().empty() ? status : SaySysExRefused(progress, bytes.size(), sender.refusal());
        progress.Went(bytes.data() + sent, piece);
        if (terminal && (Seconds() - shown > 0.1 || progress.sent == bytes.size())) {
            ShowProgress(progress.sent, bytes.size());
            shown = Seconds();
        }
    }
    // Interrupted: the message under way is ended, so that the synthesizer
    // is not left inside it.
    const bool interrupted = progress.sent < bytes.size();
    if (interrupted && progress.open) {
        const uint8_t end = kEndOfSysEx;
        if (const int status = sender.Send(&end, 1))
            return sender.refusal().empty() ? status : SaySysExRefused(progress, bytes.size(), sender.refusal());
    }
    close(fd);
    if (terminal) std::fputc('\n', stderr);
    SaySysExSent(progress, bytes.size(), messages, description, Seconds() - start);
    return interrupted ? tool::kInterrupted : tool::kDone;
}

// What receive was asked for.
struct ReceiveAsked {
    unsigned long long count = 0;  // 0: until stopped
    bool decode = false;
    std::vector<std::string> sources;  // none: every online source (--all)
};

// 0, or the exit status after saying why the arguments do not do.
int ReadReceiveOptions(const std::vector<std::string>& args, ReceiveAsked* asked) {
    bool all = false;
    olmar::ParsedOptions parsed;
    if (!Options(args, {{"count", true}, {"all", false}, {"decode", false}, kPortOption}, &parsed, "receive"))
        return tool::kUsage;
    for (const auto& [name, value] : parsed.options) {
        if (name == "count") {
            const std::optional<unsigned long long> n = olmar::ParseNumber<unsigned long long>(value);
            if (!n || *n == 0) return Fail(tool::kUsage, "--count needs a number N, at least 1");
            asked->count = *n;
        }
        all = all || name == "all";
        asked->decode = asked->decode || name == "decode";
    }
    asked->sources = Ports(parsed);
    asked->sources.insert(asked->sources.end(), parsed.operands.begin(), parsed.operands.end());
    if (all && !asked->sources.empty()) return Fail(tool::kUsage, "receive takes either sources or --all, not both");
    if (!all && asked->sources.empty()) return Fail(tool::kUsage, "receive needs a source, or --all");
    return tool::kDone;
}

// Asks for the sources' packets through memory shared with midiserver,
// which wakes this thread by its doorbell only when it sleeps; says on
// standard error what it serves. 0, or the exit status.
int OpenStream(int fd, const std::vector<std::string>& sources, wire::Doorbell* doorbell, wire::SharedStream* stream) {
    std::string text, error;
    const bool one = sources.size() == 1;
    if (!doorbell->Open(&error)) return Fail(tool::kRefused, "cannot receive: " + error);
    const std::vector<uint8_t> request =
        one ? std::vector<uint8_t>(sources[0].begin(), sources[0].end()) : wire::SourceNames(sources);
    if (!stream->Open(fd, *doorbell, one ? wire::kReceive : wire::kReceiveMany, request, &text, &error))
        return Fail(tool::kRefused, error);
    // On standard error, so that standard output holds only packets.
    std::fprintf(stderr, "midiclient: %s\n", text.c_str());
    std::fflush(stderr);
    return tool::kDone;
}

// Prints the packets of a receiving stream, one line each, or decoded one
// line a message, until the count is reached.
class PacketPrinter {
public:
    explicit PacketPrinter(const ReceiveAsked& asked) : mCount(asked.count), mDecode(asked.decode) {
        // Lines from several sources start with the source's name; what the
        // stream now serves is in the setup, so it names every one of them.
        if (asked.sources.size() != 1)
            for (const auto& [id, name] : SourceNames()) mNames[id] = Quoted(name) + " ";
    }

    bool Done() const { return mCount != 0 && mReceived == mCount; }
    bool Counted() const { return mCount != 0; }

    // One frame of the stream: a packet ('P'), or one tagged with its
    // source's unique ID ('T'); others, and packets cut short, are passed over.
    void Print(char type, const uint8_t* payload, size_t size) {
        std::string tag;
        int32_t uniqueID = 0;
        if (type == wire::kTaggedPacket && size >= 4) {
            std::memcpy(&uniqueID, payload, sizeof uniqueID);
            const auto name = mNames.find(uniqueID);
            tag = name != mNames.end() ? name->second : "(uniqueID " + std::to_string(uniqueID) + ") ";
            payload += 4;
            size -= 4;
        } else if (type != wire::kPacket) {
            return;
        }
        if (size < wire::kPacketHeader) return;
        MIDITimeStamp stamp;
        uint16_t length;
        std::memcpy(&stamp, payload, sizeof stamp);
        std::memcpy(&length, payload + offsetof(MIDIPacket, length), sizeof length);
        if (size - wire::kPacketHeader < length) return;
        const uint8_t* data = payload + wire::kPacketHeader;
        if (!mDecode) {
            std::printf("%s%s\n", tag.c_str(), wire::FormatPacket(stamp, data, length).c_str());
            ++mReceived;
            return;
        }
        // Decoded, --count counts messages: a sysex in many packets is one.
        for (const std::string& line : mDecoders[uniqueID].Decode(data, length)) {
            if (Done()) break;
            std::printf("%s%llu %s\n", tag.c_str(), static_cast<unsigned long long>(stamp), line.c_str());
            ++mReceived;
        }
    }

private:
    const unsigned long long mCount;
    const bool mDecode;
    unsigned long long mReceived = 0;
    std::map<int32_t, std::string> mNames;
    std::map<int32_t, MessageDecoder> mDecoders;  // one per source: sysex comes in pieces
};

// How long a receiver sleeps before it looks whether midiserver is still
// there (one that ends a stream rings at once; one that crashed cannot).
constexpr int kGoneCheckMs = 250;

// Nothing waits in the stream: what was printed goes out, then a sleep
// until more comes. False when the receiving ends, with its exit status in
// *status.
bool AwaitPackets(wire::SharedStream& stream, wire::Doorbell& doorbell, bool counted, int* status) {
    // A reader that went (a pipe into head) ends the receiving.
    if (!tool::FlushOutput(status)) return false;
    std::string why;
    if (!stream.Release() || stream.ended(&why)) {
        *status = Fail(tool::kRefused, "midiserver went away" + (why.empty() ? "" : ": " + why));
        return false;
    }
    // Stopped: done, unless a count was cut short.
    if (gQuit) {
        *status = counted ? tool::kInterrupted : tool::kDone;
        return false;
    }
    doorbell.Wait(kGoneCheckMs, [&] { return gQuit || stream.Ready(); });
    if (!gQuit && !stream.Ready() && stream.Gone()) {
        *status = Fail(tool::kRefused, "midiserver went away");
        return false;
    }
    return true;
}

int Receive(const std::vector<std::string>& args) {
    ReceiveAsked asked;
    if (const int status = ReadReceiveOptions(args, &asked)) return status;
    std::string error;
    const int fd = Connect(&error);
    if (fd < 0) return Fail(tool::kRefused, error);
    wire::Doorbell doorbell;
    wire::SharedStream stream;
    if (const int status = OpenStream(fd, asked.sources, &doorbell, &stream)) return status;
    PacketPrinter printer(asked);
    gReceiving = 1;
    int written = tool::kDone;
    while (!printer.Done()) {
        char type = 0;
        const uint8_t* payload = nullptr;
        size_t size = 0;
        if (stream.Next(&type, &payload, &size))
            printer.Print(type, payload, size);
        else if (!AwaitPackets(stream, doorbell, printer.Counted(), &written))
            return written;
    }
    tool::FlushOutput(&written);
    close(fd);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    tool::SetProgram("midiclient");
    // The socket's writes fail rather than kill; so do standard output's,
    // which end the output (FlushOutput).
    std::signal(SIGPIPE, SIG_IGN);
    HandleQuitSignals();
    if (argc < 2) return Fail(tool::kUsage, "a command is needed\nmidiclient --help lists the commands");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (WantsHelp(args) && PrintHelp(command)) return tool::kDone;
    if (command == "list") return List(args);
    if (command == "send") return Send(args);
    if (command == "send-sysex") return SendSysEx(args);
    if (command == "restart") return Restart(args);
    if (command == "--help" || command == "-h" || command == "help") {
        if (!args.empty() && !PrintHelp(args[0]))
            return Fail(tool::kUsage, "no command \"" + args[0] + "\" to help with");
        if (args.empty()) PrintHelp("");
        return tool::kDone;
    }
    if (command == "receive") return Receive(args);
    if (command == "play") return Play(args);
    if (command == "--version" || command == "-V") {
        std::printf("midiclient %s\n", OLMAR_VERSION);
        return tool::kDone;
    }
    return Fail(tool::kUsage, "unknown command \"" + command + "\"\nmidiclient --help lists the commands");
}
