// olmar-sim's control commands, as the running one answers them: the
// command table's dispatch (Commands.h) and each command's numbers read
// through the shared ranged parser; the faults have their own file
// (ServerFaults.cpp).
#include "Server.h"

#include "OlmarClock.h"
#include "OlmarParse.h"

#include <climits>
#include <optional>

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

// Bad usage (kIOReturnBadArgument) and a command the state refuses
// (kIOReturnNotPermitted) end the command line with 2 and 1.
std::string BadUsage(IOReturn* result, const std::string& why) {
    *result = kIOReturnBadArgument;
    return why + "\n";
}

std::string Refused(IOReturn* result, const std::string& why) {
    *result = kIOReturnNotPermitted;
    return why + "\n";
}

// The synopsis comes from kCommands, the table the dispatch uses too. The text has no line end,
// because BadUsage adds it, and callers may put a reason and "; " in front. An id that is not in
// the table gives an empty string.
std::string Usage(CommandId id) {
    for (const CommandInfo& c : kCommands)
        if (c.id == id) return std::string("usage: ") + c.synopsis;
    return {};
}

// An option whose value is a number within [low, high], into *target; a
// target keeps its default (which may lie outside the range, as "none
// given") unless its option is given.
struct NumberOption {
    // The name is held without its leading dashes, which the error texts add.
    const char* name;
    // Written as soon as its own option passes, so an earlier target may already have changed when
    // a later option is refused. A caller that gets false must not use any of them.
    int64_t* target;
    int64_t low, high;
};

// The options of a command (the words after its name), each a number. Its
// operands go to *operands, or are refused when it takes none (null).
bool ParseNumberOptions(const std::vector<std::string>& words, std::initializer_list<NumberOption> options,
                        std::vector<std::string>* operands, std::string* why) {
    std::vector<OptionSpec> specs;
    for (const NumberOption& o : options) specs.push_back({o.name, true});
    ParsedOptions parsed;
    if (!ParseOptions(words, specs, &parsed, why)) return false;
    if (!operands && !parsed.operands.empty()) {
        *why = "unexpected \"" + parsed.operands[0] + "\"";
        return false;
    }
    // Entries are taken in the order parsed, so if a name occurs twice the later value stays in
    // the target.
    for (const auto& [name, value] : parsed.options)
        for (const NumberOption& o : options) {
            if (name != o.name) continue;
            const std::optional<int64_t> v = olmar::ParseNumber<int64_t>(value, o.low, o.high);
            // The second parse, without a range, only picks the message. With --spacing-us (0 to
            // 10000000), 20000000 is a number and is told the range, while "fast" is told that a
            // number is needed.
            if (!v) {
                *why = olmar::ParseNumber<int64_t>(value) ? "--" + name + " must be " + std::to_string(o.low) + " to " +
                                                                std::to_string(o.high) + ", not " + value
                                                          : "--" + name + " takes a number, not \"" + value + "\"";
                return false;
            }
            *o.target = *v;
        }
    // Reached only on success, so a refused command leaves the caller's operands as they were.
    if (operands) *operands = std::move(parsed.operands);
    return true;
}

}  // namespace

std::string Server::Command(const std::vector<std::string>& args, IOReturn* result) {
    // A throwaway session, free and not in mSessions. A monitor command therefore gets past the
    // busy check, but the role it takes ends with this call. *result is preset because the
    // commands write it only when they fail.
    Session s;
    *result = kIOReturnSuccess;
    return Control(s, args, result);
}

IOReturn Server::HandleControl(Session& s, Reader& r) {
    const Header h = r.header();
    // A refused command still gets a text, so that olmar-sim can tell it
    // from a server that does not answer.
    auto malformed = [&] {
        mTransport.CountRejected();
        Writer w(h.type, h.seq, kIOReturnBadArgument);
        w.str("the command is malformed\n");
        mTransport.Reply(s, w);
        return kIOReturnSuccess;
    };
    // Each argument takes at least its 4-byte length, so the packet itself
    // bounds how many there are.
    uint32_t argc = 0;
    if (!r.u32(&argc) || argc > kMaxMessage / 4) return malformed();
    std::vector<std::string> args;
    args.reserve(argc);
    for (uint32_t i = 0; i < argc; ++i) {
        args.emplace_back();
        if (!r.str(&args.back(), kMaxMessage)) return malformed();
    }
    if (!r.atEnd()) return malformed();
    IOReturn result = kIOReturnSuccess;
    // Only a report leaves a quiet engine as it is.
    if (args.empty() || args[0] != "status") mEngine.Wake();
    const std::string text = Control(s, args, &result);
    // Long answers (the status report) go in pieces, the last one carrying
    // the result.
    constexpr size_t kPiece = kMaxMessage - 64;
    size_t pos = 0;
    for (; text.size() - pos > kPiece; pos += kPiece) {
        Writer piece(kMsgControlEvent, h.seq);
        piece.str(text.substr(pos, kPiece));
        mTransport.Reply(s, piece);
    }
    Writer w(h.type, h.seq, result);
    w.str(text.substr(pos));
    mTransport.Reply(s, w);
    return kIOReturnSuccess;
}

std::string Server::Control(Session& s, const std::vector<std::string>& args, IOReturn* result) {
    if (args.empty()) return BadUsage(result, "no command");
    const CommandInfo* info = FindCommand(args[0]);
    if (!info || info->local) return BadUsage(result, "unknown command: " + args[0]);
    // The name itself is not counted. The commands below index args without checking its size
    // (Fault reads args[1], Loopback args[1] and args[2]), so the counts in the command table must
    // guarantee those words.
    if (!CountFits(*info, args.size() - 1)) return BadUsage(result, Usage(info->id));
    switch (info->id) {
    case CommandId::kStatus: return Status();
    case CommandId::kAttach: return Attach(args, result);
    case CommandId::kDetach: return Detach(args, result);
    case CommandId::kFault: return Fault(args, result);
    case CommandId::kNotify: return Notify(args, result);
    case CommandId::kInject: return Inject(args, result);
    case CommandId::kLoopback: return Loopback(args, result);
    case CommandId::kMonitor: return Monitor(s, args, result);
    // These have no handler here and end in the same answer as an unknown name. They are listed
    // instead of a default, so a compiler that warns about switches can point out a new id left
    // without a case.
    case CommandId::kRun:
    case CommandId::kWatch: break;
    }
    return BadUsage(result, "unknown command: " + args[0]);
}

std::string Server::Attach(const std::vector<std::string>& args, IOReturn* result) {
    int64_t box = -1, out = 2, in = 2;
    std::string why;
    if (!ParseNumberOptions({args.begin() + 1, args.end()},
                            {{"box", &box, 0, kMaxBoxes - 1}, {"out", &out, 0, kMaxPorts}, {"in", &in, 0, kMaxPorts}},
                            nullptr, &why))
        return BadUsage(result, why + "; " + Usage(CommandId::kAttach));
    const int b = mDevice.Attach(int(box), uint32_t(out), uint32_t(in));
    if (b < 0) return Refused(result, box < 0 ? "all five units are attached" : "that unit is already attached");
    mEngine.Midi().ResetBox(b);
    PublishUnit(b);
    return "attached box " + std::to_string(b) + "\n";
}

std::string Server::Detach(const std::vector<std::string>& args, IOReturn* result) {
    int64_t box = -1;
    std::string why;
    if (!ParseNumberOptions({args.begin() + 1, args.end()}, {{"box", &box, 0, kMaxBoxes - 1}}, nullptr, &why))
        return BadUsage(result, why + "; " + Usage(CommandId::kDetach));
    const int b = mDevice.Detach(int(box));
    if (b < 0) return Refused(result, "no such unit attached");
    mRegistry.Terminate(mDevice.boxes[b].entryId);
    return "detached box " + std::to_string(b) + "\n";
}

std::string Server::Fault(const std::vector<std::string>& args, IOReturn* result) {
    const FaultInfo* fault = FindFault(args[1]);
    if (!fault) return BadUsage(result, "unknown fault: " + args[1] + "; " + Usage(CommandId::kFault));
    const std::vector<std::string> values(args.begin() + 2, args.end());
    if (!CountFits(*fault, values.size())) return BadUsage(result, FaultUsage(*fault));
    if (std::string why = SetFault(*fault, values, &mDevice.faults, &mEngine.Midi()); !why.empty())
        return BadUsage(result, why);
    return "ok\n";
}

std::string Server::Notify(const std::vector<std::string>& args, IOReturn* result) {
    // Posts the data-received completion now; --callback and --refcon post
    // one naming whatever addresses are given, registered or not.
    uint64_t callback = 0, refcon = 0;
    ParsedOptions parsed;
    std::string why;
    bool ok = ParseOptions({args.begin() + 1, args.end()}, {{"callback", true}, {"refcon", true}}, &parsed, &why) &&
              parsed.operands.empty();
    for (auto& [name, value] : parsed.options) {
        const std::optional<uint64_t> address = olmar::ParseNumber<uint64_t>(value);
        ok = ok && address;
        (name == "callback" ? callback : refcon) = address.value_or(0);
    }
    // A forged completion names both addresses, or it is not one.
    ok = ok && (parsed.options.empty() || parsed.options.size() == 2) &&
         (parsed.options.size() < 2 || parsed.options[0].first != parsed.options[1].first);
    if (!ok) return BadUsage(result, "usage: notify [--callback ADDRESS --refcon VALUE]");
    if (parsed.options.empty()) {
        mClients.PostCompletions(kIOReturnSuccess);
        return "ok\n";
    }
    mClients.PostCompletionsNaming(callback, refcon);
    return "ok\n";
}

std::string Server::Inject(const std::vector<std::string>& args, IOReturn* result) {
    int64_t spacing = 0;
    std::vector<std::string> words;
    std::string why;
    if (!ParseNumberOptions({args.begin() + 1, args.end()}, {{"spacing-us", &spacing, 0, 10000000}}, &words, &why))
        return BadUsage(result, why + "; " + Usage(CommandId::kInject));
    if (words.size() < 3) return BadUsage(result, Usage(CommandId::kInject));
    const std::optional<int> box = olmar::ParseNumber<int>(words[0], 0, kMaxBoxes - 1);
    if (!box) return BadUsage(result, "box must be 0 to 4");
    // A port the unit does not have is refused by the state, not as usage.
    const std::optional<int64_t> port = olmar::ParseNumber<int64_t>(words[1]);
    if (!port) return BadUsage(result, Usage(CommandId::kInject));
    std::vector<uint8_t> bytes;
    if (!ParseHexBytes({words.begin() + 2, words.end()}, &bytes, &why)) return BadUsage(result, why);
    const Box& unit = mDevice.boxes[*box];
    if (!unit.attached) return Refused(result, "no such unit attached");
    if (!olmar::ParseNumber<int64_t>(words[1], 0, int64_t(unit.inPorts) - 1))
        return Refused(result,
                       "box " + std::to_string(*box) + " has " + std::to_string(unit.inPorts) + " MIDI in ports");
    if (!mEngine.Midi().Inject(*box, int(*port), bytes, MonotonicNanos(), uint64_t(spacing) * 1000)) {
        *result = kIOReturnNoResources;
        return "the port has room for " + std::to_string(mEngine.Midi().InQueueRoom(*box, int(*port))) +
               " more bytes on their way in; none injected\n";
    }
    return "injected " + std::to_string(bytes.size()) + " bytes\n";
}

std::string Server::Loopback(const std::vector<std::string>& args, IOReturn* result) {
    const std::optional<int> box =
        args[1] == "all" ? std::optional<int>(-1) : olmar::ParseNumber<int>(args[1], 0, kMaxBoxes - 1);
    if (!box || (args[2] != "on" && args[2] != "off")) return BadUsage(result, Usage(CommandId::kLoopback));
    for (int b = 0; b < kMaxBoxes; ++b)
        if (*box < 0 || b == *box) mEngine.Midi().SetLoopback(b, args[2] == "on");
    return "ok\n";
}

std::string Server::Monitor(Session& s, const std::vector<std::string>& args, IOReturn* result) {
    // -1 in box or port means all of them, the same convention as the session's monitor fields.
    int64_t box = -1, port = -1, count = 0;
    std::string why;
    if (!ParseNumberOptions(
            {args.begin() + 1, args.end()},
            {{"box", &box, 0, kMaxBoxes - 1}, {"port", &port, 0, kMaxPorts - 1}, {"count", &count, 1, INT64_MAX}},
            nullptr, &why))
        return BadUsage(result, why + "; " + Usage(CommandId::kMonitor));
    // Checked before any field changes, so a user client or port keeps its role. A socket that
    // already monitors is refused as well.
    if (s.role != Session::kFree) return Refused(result, "this socket is busy");
    s.role = Session::kMonitor;
    s.monitorBox = int(box);
    s.monitorPort = int(port);
    return "olmar-sim: monitoring\n";
}

}  // namespace olmar::sim
