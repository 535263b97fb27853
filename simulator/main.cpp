// olmar-sim: the stand-in for the Kestrane1394 kernel extension, the
// FireWire bus and its units. "run" serves; every other command talks to the
// running one over its socket.
#include "IOKitWire.h"
#include "OlmarRuntime.h"
#include "Server.h"
#include "Watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

using namespace olmar;

namespace {

const char kUsage[] =
    "usage: olmar-sim COMMAND [ARGS]\n"
    "\n"
    "  run [--units N] [--out-ports N] [--in-ports N] [--unit OUT:IN]...\n"
    "      [--rate CODE] [--clock CODE] [--buffer CODE] [--loopback] [--unlimited-rate]\n"
    "        Serve the kernel extension's user client and the IOKit registry on\n"
    "        iokit.sock in the runtime folder ($OLMAR_RUNTIME_DIR overrides it).\n"
    "        Attaches N units (default 1) with the given MIDI port counts\n"
    "        (default 2 and 2), or one unit per --unit. Prints \"olmar-sim: ready\"\n"
    "        once it listens. SIGTERM or SIGINT stops it and removes the socket.\n"
    "        --loopback cables every unit's MIDI outs to its ins; --unlimited-rate\n"
    "        drains the output rings without the wire rate of 3125 bytes a second.\n"
    "  attach [--box N] [--out N] [--in N]   attach a unit (lowest free box)\n"
    "  detach [--box N]                      detach a unit (highest attached)\n"
    "  status                                the state as JSON\n"
    "  watch [--interval SECONDS] [--count N]\n"
    "        each port's bytes in and out (and per second), bytes lost and ring\n"
    "        fill, refreshed every SECONDS (default 1) until stopped or N times;\n"
    "        redrawn in place on a terminal, else one line per refresh\n"
    "  notify [--callback ADDR --refcon VALUE]\n"
    "        post the data-received completion now (with addresses given: a\n"
    "        completion naming them, registered or not)\n"
    "  fault version VALUE|off               answer selector 0 with VALUE\n"
    "  fault fail SELECTOR [CODE|off]        make a selector fail (default 0xe00002bc)\n"
    "  fault map-size BYTES|off              map less than the whole MIDI memory\n"
    "  fault num-boxes N|off                 report N boxes in both blocks\n"
    "  fault ports BOX OUT IN | BOX off      report these MIDI port counts\n"
    "  fault box-name BOX NAME|off           give the box another name\n"
    "  fault ring-index RING write|read VALUE | RING off\n"
    "        store VALUE into an index of ring RING (direction x 160 + box x 32\n"
    "        + port) and leave that ring alone until the fault is off\n"
    "  fault clear                           all faults off\n"
    "  inject BOX PORT HEX... [--spacing-us N]\n"
    "        bytes arriving at a MIDI in port, N microseconds apart (default 0:\n"
    "        all at once, one batch)\n"
    "  loopback BOX|all on|off               cable a unit's MIDI outs to its ins\n"
    "  monitor [--box N] [--port N] [--count N]\n"
    "        one JSON line per byte leaving a MIDI out port: box, port, byte,\n"
    "        delay, tick and nanos of its start (CLOCK_MONOTONIC); --count stops\n"
    "        after N bytes. The first line is \"olmar-sim: monitoring\".\n"
    "\n"
    "Commands other than run exit 0 on success, 1 when refused, 2 when no\n"
    "olmar-sim is running.\n";

bool ParseCount(const char* text, uint32_t max, uint32_t* out) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end || text[0] == '-' || v > max) return false;
    *out = uint32_t(v);
    return true;
}

int Run(int argc, char** argv) {
    sim::ServerOptions options;
    uint32_t units = 1, outPorts = 2, inPorts = 2;
    std::vector<std::pair<uint32_t, uint32_t>> explicitUnits;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--loopback" || a == "--unlimited-rate") {
            (a == "--loopback" ? options.loopback : options.unlimitedRate) = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (a == "--units") {
            ok = ok && ParseCount(v, Kestrane::kMaxBoxes, &units);
        } else if (a == "--out-ports") {
            ok = ok && ParseCount(v, Kestrane::kMaxPorts, &outPorts);
        } else if (a == "--in-ports") {
            ok = ok && ParseCount(v, Kestrane::kMaxPorts, &inPorts);
        } else if (a == "--unit") {
            uint32_t o = 0, n = 0;
            const char* colon = ok ? strchr(v, ':') : nullptr;
            ok = colon && ParseCount(std::string(v, colon).c_str(), Kestrane::kMaxPorts, &o) &&
                 ParseCount(colon + 1, Kestrane::kMaxPorts, &n);
            if (ok) explicitUnits.push_back({o, n});
        } else if (a == "--rate") {
            ok = ok && ParseCount(v, Kestrane::kSampleRateCodeLast, &options.settings.sampleRateCode) &&
                 options.settings.sampleRateCode >= Kestrane::kSampleRateCodeFirst;
        } else if (a == "--clock") {
            ok = ok && ParseCount(v, 0xFFFFFFFF, &options.settings.clockSourceCode) &&
                 (options.settings.clockSourceCode == Kestrane::kClockSourceInternal ||
                  options.settings.clockSourceCode == Kestrane::kClockSourceRBUS);
        } else if (a == "--buffer") {
            ok = ok && ParseCount(v, Kestrane::kBufferSizeCodeCount - 1, &options.settings.bufferSizeCode);
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "olmar-sim: bad option or value: %s\n%s", a.c_str(), kUsage);
            return 1;
        }
        ++i;
    }
    if (!explicitUnits.empty()) {
        options.units = explicitUnits;
    } else {
        for (uint32_t u = 0; u < units; ++u) options.units.push_back({outPorts, inPorts});
    }
    if (options.units.size() > size_t(Kestrane::kMaxBoxes)) {
        fprintf(stderr, "olmar-sim: at most 5 units\n");
        return 1;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signalFd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signalFd < 0) {
        perror("olmar-sim: signalfd");
        return 1;
    }

    sim::Server server;
    std::string error;
    if (!server.Start(options, &error)) {
        fprintf(stderr, "olmar-sim: %s\n", error.c_str());
        return 1;
    }
    printf("olmar-sim: ready\n");
    fflush(stdout);
    int status = server.Run(signalFd);
    close(signalFd);
    return status;
}

// The lines of a monitoring socket until olmar-sim goes or count are shown.
int Monitor(int fd, long count) {
    for (long shown = 0; count < 0 || shown < count;) {
        std::vector<uint8_t> packet;
        long n = iokit::ReceivePacket(fd, &packet, nullptr, -1);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EMSGSIZE) continue;
            break;
        }
        // A packet holds the lines of one engine pass; count them one by one.
        iokit::Reader r(packet.data(), packet.size());
        std::string text;
        if (!r.str(&text, iokit::kMaxMessage)) continue;
        for (size_t pos = 0; pos < text.size() && (count < 0 || shown < count); ++shown) {
            size_t end = text.find('\n', pos);
            end = end == std::string::npos ? text.size() : end + 1;
            fwrite(text.data() + pos, 1, end - pos, stdout);
            pos = end;
        }
        fflush(stdout);
    }
    close(fd);
    return 0;
}

// One command to the running olmar-sim, its answer in *text; the exit status
// (0 done, 1 refused, 2 none running).
int Ask(const std::vector<std::string>& args, std::string* text) {
    int fd = iokit::ConnectToRegistry();
    if (fd < 0) {
        *text = "olmar-sim: no olmar-sim is running (" + olmar::RuntimePath(iokit::kSocketName) + ")\n";
        return 2;
    }
    iokit::Writer w(iokit::kMsgControl, 1);
    w.u32(uint32_t(args.size()));
    for (const std::string& arg : args) w.str(arg);
    if (!w.ok() || !iokit::SendPacket(fd, w.data())) {
        close(fd);
        *text = "olmar-sim: the command is too long\n";
        return 1;
    }
    text->clear();
    for (;;) {
        std::vector<uint8_t> reply;
        long n = iokit::ReceivePacket(fd, &reply, nullptr, iokit::kReplyTimeoutMs);
        iokit::Reader r(reply.data(), n > 0 ? size_t(n) : 0);
        std::string piece;
        if (n <= 0 || !r.str(&piece, iokit::kMaxMessage)) {
            close(fd);
            *text = "olmar-sim: no answer from the running olmar-sim\n";
            return 2;
        }
        *text += piece;
        if (r.header().type == iokit::kMsgControl) {
            close(fd);
            return r.header().result == 0 ? 0 : 1;
        }
    }
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int Watch(int argc, char** argv) {
    double interval = 1;
    long count = -1;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--interval" && i + 1 < argc && (interval = strtod(argv[++i], &end), *end == '\0') && interval >= 0.05)
            continue;
        if (a == "--count" && i + 1 < argc && (count = strtol(argv[++i], &end, 10), *end == '\0') && count > 0) continue;
        fprintf(stderr, "olmar-sim: usage: watch [--interval SECONDS (at least 0.05)] [--count N (at least 1)]\n");
        return 2;
    }
    const bool terminal = isatty(STDOUT_FILENO);
    std::string previous, status;
    double before = 0;
    for (long shown = 0; count < 0 || shown < count; ++shown) {
        if (shown) usleep(useconds_t(interval * 1e6));
        const double now = Now();
        if (const int code = Ask({"status"}, &status)) {
            fputs(status.c_str(), stderr);
            return code;
        }
        const double seconds = previous.empty() ? 0 : now - before;
        char stamp[16];
        const time_t wall = time(nullptr);
        strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&wall));
        if (terminal)
            printf("\033[H\033[2Jolmar-sim watch, every %g s (Ctrl-C ends)  %s\n\n%s", interval, stamp,
                   sim::WatchTable(status, previous, seconds).c_str());
        else
            printf("%s %s\n", stamp, sim::WatchLine(status, previous, seconds).c_str());
        fflush(stdout);
        previous = status;
        before = now;
    }
    return 0;
}

int Command(int argc, char** argv) {
    long count = -1;  // monitor --count
    bool monitor = std::string(argv[1]) == "monitor";
    for (int i = 2; monitor && i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--count") count = strtol(argv[i + 1], nullptr, 0);
    // Room for a whole packet of monitor lines, so that each goes out in one write.
    static char buffer[1 << 16];
    if (monitor) setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    int fd = iokit::ConnectToRegistry();
    if (fd < 0) {
        fprintf(stderr, "olmar-sim: no olmar-sim is running (%s)\n", olmar::RuntimePath(iokit::kSocketName).c_str());
        return 2;
    }
    iokit::Writer w(iokit::kMsgControl, 1);
    w.u32(uint32_t(argc - 1));
    for (int i = 1; i < argc; ++i) w.str(argv[i]);
    if (!w.ok() || !iokit::SendPacket(fd, w.data())) {
        fprintf(stderr, "olmar-sim: the command is too long\n");
        return 1;
    }
    // The answer may come in pieces; the one of type kMsgControl is the last.
    std::string text;
    for (;;) {
        std::vector<uint8_t> reply;
        long n = iokit::ReceivePacket(fd, &reply, nullptr, iokit::kReplyTimeoutMs);
        iokit::Reader r(reply.data(), n > 0 ? size_t(n) : 0);
        std::string piece;
        if (n <= 0 || !r.str(&piece, iokit::kMaxMessage)) {
            close(fd);
            fprintf(stderr, "olmar-sim: no answer from the running olmar-sim\n");
            return 2;
        }
        text += piece;
        if (r.header().type == iokit::kMsgControl) {
            bool ok = r.header().result == 0;
            fputs(text.c_str(), ok ? stdout : stderr);
            fflush(stdout);
            if (ok && monitor) return Monitor(fd, count);
            close(fd);
            return ok ? 0 : 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 1;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "run") return Run(argc, argv);
    if (cmd == "watch") return Watch(argc, argv);
    return Command(argc, argv);
}
