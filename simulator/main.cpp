// olmar-sim: the stand-in for the Kestrane1394 kernel extension, the
// FireWire bus and its units. "run" serves; every other command talks to the
// running one over its socket.
#include "Commands.h"
#include "Control.h"
#include "IOKitWire.h"
#include "OlmarClock.h"
#include "OlmarNotify.h"
#include "OlmarParse.h"
#include "OlmarRuntime.h"
#include "OlmarTool.h"
#include "Server.h"
#include "Watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

using namespace olmar;

namespace {

// Bad usage: the reason, and the synopsis of the command when there is one
// (the whole list is olmar-sim --help's).
int Usage(const std::string& problem, const sim::CommandInfo* info = nullptr) {
    return tool::Fail(tool::kUsage, problem + "\n" +
                                        (info ? std::string("usage: olmar-sim ") + info->synopsis
                                              : std::string("olmar-sim --help lists the commands")));
}

// run's options as they are read: units, outPorts and inPorts give every
// unit the same ports, explicitUnits (--unit) each its own.
struct RunOptions {
    sim::ServerOptions server;
    uint32_t units = 1, outPorts = 2, inPorts = 2;
    std::vector<std::pair<uint32_t, uint32_t>> explicitUnits;
};

// One option of run; false when its value is out of range.
bool TakeRunOption(const std::string& name, const std::string& value, RunOptions* run) {
    constexpr uint32_t ports = Kestrane::kMaxPorts;
    sim::Settings& settings = run->server.settings;
    auto count = [&](uint32_t low, uint32_t high, uint32_t* out) {
        std::optional<uint32_t> v = olmar::ParseNumber<uint32_t>(value, low, high);
        if (v) *out = *v;
        return v.has_value();
    };
    if (name == "loopback") {
        run->server.loopback = true;
    } else if (name == "unlimited-rate") {
        run->server.unlimitedRate = true;
    } else if (name == "completion-interval-max") {
        const std::optional<uint64_t> v =
            olmar::ParseNumber<uint64_t>(value, 1, sim::CompletionModerator::kLongestInterval);
        if (!v) return false;
        run->server.completionIntervalMax = *v;
    } else if (name == "units") {
        return count(0, Kestrane::kMaxBoxes, &run->units);
    } else if (name == "out-ports") {
        return count(0, ports, &run->outPorts);
    } else if (name == "in-ports") {
        return count(0, ports, &run->inPorts);
    } else if (name == "unit") {
        const size_t colon = value.find(':');
        if (colon == std::string::npos) return false;
        const std::optional<uint32_t> o =
            olmar::ParseNumber<uint32_t>(std::string_view(value).substr(0, colon), 0, ports);
        const std::optional<uint32_t> n =
            olmar::ParseNumber<uint32_t>(std::string_view(value).substr(colon + 1), 0, ports);
        if (!o || !n) return false;
        run->explicitUnits.push_back({*o, *n});
    } else if (name == "rate") {
        return count(Kestrane::kSampleRateCodeFirst, Kestrane::kSampleRateCodeLast, &settings.sampleRateCode);
    } else if (name == "clock") {
        return count(0, 0xFFFFFFFF, &settings.clockSourceCode) &&
               (settings.clockSourceCode == Kestrane::kClockSourceInternal ||
                settings.clockSourceCode == Kestrane::kClockSourceRBUS);
    } else if (name == "buffer") {
        return count(0, Kestrane::kBufferSizeCodeCount - 1, &settings.bufferSizeCode);
    }
    return true;
}

// run's arguments into the server's options; the usage's exit status when
// they are bad, 0 when they are good.
int ParseRunOptions(const std::vector<std::string>& args, sim::ServerOptions* options) {
    const sim::CommandInfo* info = sim::FindCommand("run");
    ParsedOptions parsed;
    std::string error;
    if (!ParseOptions(args,
                      {{"units", true},
                       {"out-ports", true},
                       {"in-ports", true},
                       {"unit", true},
                       {"rate", true},
                       {"clock", true},
                       {"buffer", true},
                       {"loopback", false},
                       {"unlimited-rate", false},
                       {"completion-interval-max", true}},
                      &parsed, &error))
        return Usage(error, info);
    if (!parsed.operands.empty()) return Usage("run takes only options, not \"" + parsed.operands[0] + "\"", info);
    RunOptions run;
    for (const auto& [name, value] : parsed.options)
        if (!TakeRunOption(name, value, &run)) return Usage("bad value for --" + name + ": \"" + value + "\"", info);
    if (!run.explicitUnits.empty()) {
        run.server.units = run.explicitUnits;
    } else {
        for (uint32_t u = 0; u < run.units; ++u) run.server.units.push_back({run.outPorts, run.inPorts});
    }
    if (run.server.units.size() > size_t(Kestrane::kMaxBoxes)) return Usage("at most 5 units", info);
    *options = std::move(run.server);
    return tool::kDone;
}

int Run(const std::vector<std::string>& args) {
    sim::ServerOptions options;
    if (const int bad = ParseRunOptions(args, &options); bad != tool::kDone) return bad;

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int signalFd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signalFd < 0) return tool::Fail(tool::kRefused, std::string("signalfd: ") + std::strerror(errno));

    sim::Server server;
    std::string error;
    if (!server.Start(options, &error)) return tool::Fail(tool::kRefused, error);
    printf("olmar-sim: ready\n");
    fflush(stdout);
    if (!olmar::NotifyReady()) tool::Say("could not tell the service manager that it is ready (NOTIFY_SOCKET)");
    int status = server.Run(signalFd);
    close(signalFd);
    return status;
}

// The lines of a monitoring socket until olmar-sim goes, count are shown,
// SIGINT or SIGTERM comes (through signalFd) or standard output's reader
// goes; what was shown is flushed.
int Monitor(int fd, int signalFd, long count) {
    int status = tool::kDone;
    for (long shown = 0; count < 0 || shown < count;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            if (count >= 0) status = tool::kInterrupted;  // its count was cut short
            break;
        }
        std::vector<uint8_t> packet;
        long n = iokit::ReceivePacket(fd, &packet, nullptr, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EMSGSIZE || errno == EAGAIN) continue;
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
        if (!tool::FlushOutput(&status)) {
            close(fd);
            return status;
        }
    }
    if (int written = 0; !tool::FlushOutput(&written)) status = written;
    close(fd);
    return status;
}

int Watch(const std::vector<std::string>& args) {
    const sim::CommandInfo* info = sim::FindCommand("watch");
    double interval = 1;
    long count = -1;
    ParsedOptions parsed;
    std::string error;
    if (!ParseOptions(args, {{"interval", true}, {"count", true}}, &parsed, &error)) return Usage(error, info);
    if (!parsed.operands.empty()) return Usage("unexpected \"" + parsed.operands[0] + "\"", info);
    for (const auto& [name, value] : parsed.options) {
        std::optional<double> seconds;
        std::optional<long> n;
        if (name == "interval" && (seconds = olmar::ParseNumber<double>(value)) && *seconds >= 0.05 && *seconds <= 3600)
            interval = *seconds;
        else if (name == "count" && (n = olmar::ParseNumber<long>(value)) && *n > 0)
            count = *n;
        else
            return Usage(name == "interval" ? "--interval must be 0.05 to 3600 seconds, not \"" + value + "\""
                                            : "--count must be a number, at least 1, not \"" + value + "\"",
                         info);
    }
    const bool terminal = isatty(STDOUT_FILENO);
    std::string previous, status;
    double before = 0;
    for (long shown = 0; count < 0 || shown < count; ++shown) {
        if (shown) usleep(useconds_t(interval * 1e6));
        const double now = MonotonicSeconds();
        if (const int code = sim::AskSim({"status"}, &status)) return tool::Fail(code, status);
        const double seconds = previous.empty() ? 0 : now - before;
        char stamp[16];
        const time_t wall = time(nullptr);
        strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&wall));
        if (terminal)
            printf("\033[H\033[2Jolmar-sim watch, every %g s (Ctrl-C ends)  %s\n\n%s", interval, stamp,
                   sim::WatchTable(status, previous, seconds).c_str());
        else
            printf("%s %s\n", stamp, sim::WatchLine(status, previous, seconds).c_str());
        if (int code = 0; !tool::FlushOutput(&code)) return code;
        previous = status;
        before = now;
    }
    return 0;
}

// A command for the running olmar-sim: its answer on standard output, or on
// standard error when refused; monitor then shows its lines (its notice goes
// to standard error, so that standard output holds only them).
int Command(const sim::CommandInfo& info, const std::vector<std::string>& args) {
    std::vector<std::string> request = {info.name};
    request.insert(request.end(), args.begin(), args.end());
    const bool monitor = info.id == sim::CommandId::kMonitor;
    long count = -1;  // monitor --count; a bad one is for olmar-sim to refuse
    int signalFd = -1;
    if (monitor) {
        ParsedOptions parsed;
        std::string error;
        if (ParseOptions(args, {{"box", true}, {"port", true}, {"count", true}}, &parsed, &error))
            for (const auto& [name, value] : parsed.options)
                if (name == "count") count = olmar::ParseNumber<long>(value).value_or(-1);
        // Signals end the monitor through a descriptor, so that what was
        // shown is flushed first.
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        signalFd = signalfd(-1, &mask, SFD_CLOEXEC);
        // Room for a whole packet of monitor lines, so that each goes out in one write.
        static char buffer[1 << 16];
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
    std::string text;
    int fd = -1;
    const int status = sim::AskSim(request, &text, monitor ? &fd : nullptr);
    if (status != tool::kDone) return tool::Fail(status, text);
    if (monitor) {
        tool::Say(text);
        return Monitor(fd, signalFd, count);
    }
    fputs(text.c_str(), stdout);
    int written = tool::kDone;
    tool::FlushOutput(&written);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    tool::SetProgram("olmar-sim");
    // A reader that goes (a pipe into head) ends the output, not the program.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return Usage("a command is needed");
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        fputs(sim::UsageText().c_str(), stdout);
        return 0;
    }
    if (name == "--version") {
        printf("olmar-sim %s\n", OLMAR_VERSION);
        return 0;
    }
    const sim::CommandInfo* info = sim::FindCommand(name);
    if (!info) return Usage("unknown command \"" + name + "\"");
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (!sim::CountFits(*info, args.size())) {
        if (args.size() < info->minArgs) return Usage(name + " needs more arguments", info);
        const std::string& extra = args[info->maxArgs];
        return Usage(extra.rfind("--", 0) == 0 ? "unknown option " + extra : "unexpected \"" + extra + "\"", info);
    }
    switch (info->id) {
    case sim::CommandId::kRun: return Run(args);
    case sim::CommandId::kWatch: return Watch(args);
    default: return Command(*info, args);
    }
}
