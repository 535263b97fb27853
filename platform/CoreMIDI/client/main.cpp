// midiclient: lists the MIDI setup, sends to a destination and receives
// from a source, through midiserver.
#include "MIDIWire.h"
#include "OlmarRuntime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace olmar::midi;

namespace {

const char kUsage[] =
    "usage: midiclient list [--json]\n"
    "       midiclient send DEST [--time HOSTTIME] BYTES...\n"
    "       midiclient receive SOURCE... [--count N]\n"
    "       midiclient receive --all [--count N]\n"
    "DEST and SOURCE: a unique ID, or an endpoint's or entity's name.\n"
    "BYTES: hex pairs (\"90 3C 40\" or 903C40) of one packet; \"@T\" starts a packet stamped with\n"
    "host time T, \",\" one stamped with --time (default 0, now). All packets go as one list.\n"
    "receive prints \"HOSTTIME BYTES\" for each packet, until stopped or N packets have come; from\n"
    "several sources, or from every online source (--all), \"UNIQUEID HOSTTIME BYTES\".\n";

// Exit codes: 0 done, 1 midiserver refused or cannot be reached, 2 bad use.
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "midiclient: %s\n", message.c_str());
    return code;
}

// Returns a connected socket that the caller must close, or -1 with the reason in *error. Nothing
// is printed here; the commands pass the reason to Fail.
int Connect(std::string* error) {
    const std::string path = olmar::RuntimePath(wire::SocketName());
    if (path.empty()) {
        *error = "no usable runtime folder (it must be ours and closed to others)";
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since the copy below includes the terminating null: with a
    // 108-byte sun_path, 107 characters are the most that fit.
    if (path.size() >= sizeof address.sun_path) {
        *error = "the socket path " + path + " is too long";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot reach midiserver at " + path + ": " + std::strerror(errno);
        // Comes after the message is built, because close may change the errno it reports.
        if (fd >= 0) close(fd);
        return -1;
    }
    // Checked before the first frame is written, so a server run by another user gets no request.
    if (!olmar::PeerIsTrusted(fd)) {
        *error = "the server at " + path + " runs as another user";
        close(fd);
        return -1;
    }
    return fd;
}

// One request, one reply of at most maxReply bytes; the reply's text in *text.
int Request(int fd, char type, const std::vector<uint8_t>& payload, std::string* text,
            size_t maxReply = wire::kMaxFrame) {
    // The result is an exit code: 0, or 1 with the failure already printed. The socket stays open
    // either way and remains the caller's.
    if (!wire::WriteFrame(fd, type, payload.data(), payload.size())) return Fail(1, "midiserver went away");
    char reply = 0;
    std::vector<uint8_t> body;
    std::string error;
    if (!wire::ReadFrame(fd, &reply, &body, &error, maxReply))
        return Fail(1, "midiserver went away" + (error.empty() ? "" : ": " + error));
    // Filled before the reply type is looked at, because a refusal carries its reason in the same
    // body.
    text->assign(body.begin(), body.end());
    if (reply == wire::kRefused) return Fail(1, *text);
    if (reply != wire::kDone) return Fail(1, "midiserver answered with an unknown reply");
    return 0;
}

// Accepts a decimal number that fills the whole text: "12x" stops at the x and fails. A first
// character of '-' is refused because strtoull would wrap "-1" to the largest value. errno is
// cleared first, as strtoull sets it on overflow but does not reset it on success. *out is written
// even on failure.
bool ParseCount(const char* text, unsigned long long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(text, &end, 10);
    return *text && *text != '-' && *end == '\0' && errno == 0;
}

int List(const std::vector<std::string>& args) {
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json") json = true;
        else return Fail(2, "list takes only --json");
    }
    std::string error;
    const int fd = Connect(&error);
    if (fd < 0) return Fail(1, error);
    std::string text;
    const std::string form = json ? "json" : "tree";
    // The limit is the one HandleList in the server measures its text against, so a listing that
    // the server sends is also accepted here.
    const int status = Request(fd, wire::kList, std::vector<uint8_t>(form.begin(), form.end()), &text, wire::kMaxListReply);
    close(fd);
    if (status == 0) std::fputs(text.c_str(), stdout);
    return status;
}

// The arguments are parsed and the payload is built before connecting, so bad use ends with code 2
// whether or not a server is running.
int Send(const std::vector<std::string>& args) {
    if (args.empty()) return Fail(2, "send needs a destination and bytes");
    const std::string destination = args[0];
    unsigned long long time = 0;
    std::vector<std::string> words;
    for (size_t i = 1; i < args.size(); ++i) {
        // May stand anywhere after the destination. The packets are parsed after this loop, so the
        // time also applies to bytes written before it, and the last --time wins.
        if (args[i] == "--time") {
            if (i + 1 >= args.size() || !ParseCount(args[i + 1].c_str(), &time))
                return Fail(2, "--time needs a host time in decimal");
            ++i;
        } else {
            words.push_back(args[i]);
        }
    }
    std::vector<uint8_t> list;
    std::string error;
    if (!wire::ParsePackets(words, time, &list, &error)) return Fail(2, error);
    if (destination.size() > 0xFFFF) return Fail(2, "the destination's name is too long");

    std::vector<uint8_t> payload;
    // Two length bytes, low byte first, then the name, then the packet list. A name of 300 bytes
    // (0x012C) starts with 2C 01, which HandleSend joins again; the check against 0xFFFF keeps the
    // length within these two bytes.
    payload.push_back(static_cast<uint8_t>(destination.size()));
    payload.push_back(static_cast<uint8_t>(destination.size() >> 8));
    payload.insert(payload.end(), destination.begin(), destination.end());
    payload.insert(payload.end(), list.begin(), list.end());
    const int fd = Connect(&error);
    if (fd < 0) return Fail(1, error);
    std::string text;
    const int status = Request(fd, wire::kSend, payload, &text);
    close(fd);
    return status;
}

// Set by SIGINT or SIGTERM while receiving: what was printed is flushed and
// the receiver ends as if its count was reached.
volatile std::sig_atomic_t gReceiving = 0;
volatile int gQuit = 0;

int Receive(const std::vector<std::string>& args) {
    unsigned long long count = 0;  // 0: until stopped
    bool all = false;
    std::vector<std::string> sources;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--count") {
            // An explicit 0 is refused because the receive loop takes 0 to mean no limit.
            if (i + 1 >= args.size() || !ParseCount(args[i + 1].c_str(), &count) || count == 0)
                return Fail(2, "--count needs a number N, at least 1");
            ++i;
        } else if (args[i] == "--all") {
            all = true;
        } else if (args[i].rfind("--", 0) == 0) {
            return Fail(2, "receive takes sources, --all and --count N only, not \"" + args[i] + "\"");
        } else {
            sources.push_back(args[i]);
        }
    }
    if (all && !sources.empty()) return Fail(2, "receive takes either sources or --all, not both");
    if (!all && sources.empty()) return Fail(2, "receive needs a source, or --all");
    std::string error;
    const int fd = Connect(&error);
    if (fd < 0) return Fail(1, error);
    std::string text;
    // One source is asked for with kReceive and its packets come untagged. Several sources, or the
    // empty list that stands for --all, go as kReceiveMany, for which the server tags packets
    // unless exactly one name is given.
    const bool one = sources.size() == 1;
    const int status = one ? Request(fd, wire::kReceive, std::vector<uint8_t>(sources[0].begin(), sources[0].end()), &text)
                           : Request(fd, wire::kReceiveMany, wire::SourceNames(sources), &text);
    if (status) return status;
    // On standard error, so that standard output holds only packets.
    std::fprintf(stderr, "midiclient: %s\n", text.c_str());
    std::fflush(stderr);

    wire::FrameReader reader(fd);
    // Set once the server has accepted the request. Until then a signal ends the process at once;
    // from here on it raises gQuit, so that the loop can flush what it printed.
    gReceiving = 1;
    // Counts printed packets, so frames skipped below do not use up --count.
    for (unsigned long long received = 0; count == 0 || received < count;) {
        char type = 0;
        const uint8_t* payload = nullptr;
        size_t size = 0;
        // About to wait for the server: what was printed goes out first.
        if (!reader.HasFrame()) std::fflush(stdout);
        // Fails both when asked to quit and when the connection ends; gQuit tells the two apart,
        // and the exit code is 0 or 1 accordingly.
        if (!reader.Next(&type, &payload, &size, &error, &gQuit)) {
            std::fflush(stdout);
            if (gQuit) return 0;
            return Fail(1, "midiserver went away");
        }
        std::string tag;
        // A tagged frame is a 4-byte unique ID followed by the layout of a plain one. With the ID
        // taken off, both kinds share the code below. A tagged frame too short for its ID falls
        // through to the next test and is skipped.
        if (type == wire::kTaggedPacket && size >= 4) {
            int32_t uniqueID;
            std::memcpy(&uniqueID, payload, sizeof uniqueID);
            tag = std::to_string(uniqueID) + " ";
            payload += 4;
            size -= 4;
        } else if (type != wire::kPacket) {
            continue;
        }
        // 8 bytes of time stamp and 2 of length come before the data. This test must precede the
        // subtraction below, which would wrap for a smaller size.
        if (size < 10) continue;
        MIDITimeStamp stamp;
        uint16_t length;
        // Copied out rather than read through a cast, since the payload need not be aligned for
        // these types.
        std::memcpy(&stamp, payload, sizeof stamp);
        std::memcpy(&length, payload + 8, sizeof length);
        // With 13 bytes left, a length of 3 passes and 4 is skipped. Bytes beyond the stated
        // length are ignored.
        if (size - 10 < length) continue;
        std::printf("%s%s\n", tag.c_str(), wire::FormatPacket(stamp, payload + 10, length).c_str());
        ++received;
    }
    std::fflush(stdout);
    close(fd);
    return 0;
}

void Quit(int) {
    // _exit may be called from a signal handler; exit may not, as it runs handlers and flushes
    // stdio.
    if (!gReceiving) _exit(0);
    gQuit = 1;
}

}  // namespace

int main(int argc, char** argv) {
    // With the signal ignored, writing to a server that has closed fails with an error that
    // Request can report, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Without SA_RESTART, so that a receiver waiting in recv hears it.
    struct sigaction quit {};
    quit.sa_handler = Quit;
    sigaction(SIGTERM, &quit, nullptr);
    sigaction(SIGINT, &quit, nullptr);
    // Must come before args is built: without a command, argv + 2 would lie beyond argv + argc.
    if (argc < 2) return Fail(2, std::string("a command is needed\n") + kUsage);
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "list") return List(args);
    if (command == "send") return Send(args);
    if (command == "receive") return Receive(args);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return Fail(2, "unknown command \"" + command + "\"\n" + kUsage);
}
