// The commands of olmar-sim: one table for the usage text, the check the
// command line makes before it asks the running olmar-sim, and the running
// one's dispatch; and one of the same kind for the faults of `fault`.
#pragma once

#include "MidiEngine.h"

#include <cstddef>
#include <string>

namespace olmar::sim {

enum class CommandId { kRun, kAttach, kDetach, kStatus, kWatch, kNotify, kFault, kInject, kLoopback, kMonitor };

struct CommandInfo {
    CommandId id;
    const char* name;
    size_t minArgs, maxArgs;  // after the name
    bool local;  // done by the command line itself, not the running olmar-sim
    const char* synopsis;  // the usage line
    const char* help;  // the rest of its entry in the usage text; null for fault, whose faults have a table
};

constexpr size_t kAnyCount = size_t(-1);

inline constexpr CommandInfo kCommands[] = {
    {CommandId::kRun, "run", 0, kAnyCount, true,
     "run [--units N] [--out-ports N] [--in-ports N] [--unit OUT:IN]...\n"
     "      [--rate CODE] [--clock CODE] [--buffer CODE] [--loopback] [--unlimited-rate]\n"
     "      [--completion-interval-max CYCLES]",
     "        Serve the kernel extension's user client and the IOKit registry on\n"
     "        iokit.sock in the runtime folder ($OLMAR_RUNTIME_DIR overrides it).\n"
     "        Attaches N units (default 1) with the given MIDI port counts\n"
     "        (default 2 and 2), or one unit per --unit. Prints \"olmar-sim: ready\"\n"
     "        once it listens. SIGTERM or SIGINT stops it and removes the socket.\n"
     "        --loopback cables every unit's MIDI outs to its ins; --unlimited-rate\n"
     "        drains the output rings without the wire rate of 3125 bytes a second;\n"
     "        --completion-interval-max sets the longest interval, in bus cycles,\n"
     "        between data-received completions under a steady stream (1 to 64,\n"
     "        default 6; see below).\n"},
    {CommandId::kAttach, "attach", 0, 6, false, "attach [--box N] [--out N] [--in N]",
     "        attach a unit (lowest free box)\n"},
    {CommandId::kDetach, "detach", 0, 2, false, "detach [--box N]", "        detach a unit (highest attached)\n"},
    {CommandId::kStatus, "status", 0, 0, false, "status", "        the state as JSON\n"},
    {CommandId::kWatch, "watch", 0, 4, true, "watch [--interval SECONDS] [--count N]",
     "        each port's bytes in and out (and per second), bytes lost and ring\n"
     "        fill, refreshed every SECONDS (default 1) until stopped or N times;\n"
     "        redrawn in place on a terminal, else one line per refresh\n"},
    {CommandId::kNotify, "notify", 0, 4, false, "notify [--callback ADDR --refcon VALUE]",
     "        post the data-received completion now (with addresses given: a\n"
     "        completion naming them, registered or not)\n"},
    {CommandId::kFault, "fault", 1, 4, false, "fault NAME VALUE... | fault clear", nullptr},
    {CommandId::kInject, "inject", 3, kAnyCount, false, "inject BOX PORT HEX... [--spacing-us N]",
     "        bytes arriving at a MIDI in port, N microseconds apart (default 0:\n"
     "        all at once, one batch); HEX is pairs of hex digits, several pairs\n"
     "        to a word allowed (\"90 3C 40\" or 903C40)\n"},
    {CommandId::kLoopback, "loopback", 2, 2, false, "loopback BOX|all on|off",
     "        cable a unit's MIDI outs to its ins\n"},
    {CommandId::kMonitor, "monitor", 0, 6, false, "monitor [--box N] [--port N] [--count N]",
     "        one JSON line per byte leaving a MIDI out port: box, port, byte (and\n"
     "        hex, the same in hex), delay, tick and nanos of its start\n"
     "        (CLOCK_MONOTONIC); --count stops after N bytes, SIGINT or SIGTERM\n"
     "        ends it. \"olmar-sim: monitoring\" goes to standard error first.\n"},
};

inline const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// The faults of `fault NAME VALUE...`, as the commands are: one table for
// the usage text, the count of values and the running olmar-sim's dispatch.
enum class FaultId { kVersion, kFail, kMapSize, kNumBoxes, kPorts, kBoxName, kRingIndex, kClear };

struct FaultInfo {
    FaultId id;
    const char* name;
    size_t minArgs, maxArgs;  // after the name
    const char* synopsis;  // after "fault "
    const char* help;  // what it does, for the usage text
};

inline constexpr FaultInfo kFaults[] = {
    {FaultId::kVersion, "version", 1, 1, "version VALUE|off", "answer selector 0 with VALUE"},
    {FaultId::kFail, "fail", 1, 2, "fail SELECTOR [CODE|off]", "make a selector fail (default 0xe00002bc)"},
    {FaultId::kMapSize, "map-size", 1, 1, "map-size BYTES|off", "map less than the whole MIDI memory"},
    {FaultId::kNumBoxes, "num-boxes", 1, 1, "num-boxes N|off", "report N boxes in both blocks"},
    {FaultId::kPorts, "ports", 2, 3, "ports BOX OUT IN | BOX off", "report these MIDI port counts"},
    {FaultId::kBoxName, "box-name", 2, 2, "box-name BOX NAME|off", "give the box another name"},
    {FaultId::kRingIndex, "ring-index", 2, 3, "ring-index RING write|read VALUE | RING off",
     "store VALUE into an index of ring RING (direction x 160 + box x 32\n"
     "        + port) and leave that ring alone until the fault is off"},
    {FaultId::kClear, "clear", 0, 0, "clear", "all faults off"},
};

inline const FaultInfo* FindFault(const std::string& name) {
    for (const FaultInfo& f : kFaults)
        if (name == f.name) return &f;
    return nullptr;
}

inline std::string FaultUsage(const FaultInfo& fault) { return std::string("usage: fault ") + fault.synopsis; }

// Whether a command or a fault takes that many arguments.
template <typename Info>
bool CountFits(const Info& c, size_t args) {
    return args >= c.minArgs && args <= c.maxArgs;
}

// The faults' entries of the usage text: each synopsis with its help beside
// it, or below it when the synopsis is too long.
inline std::string FaultHelpText() {
    constexpr size_t kHelpColumn = 40;
    std::string text;
    for (const FaultInfo& f : kFaults) {
        std::string line = std::string("  fault ") + f.synopsis;
        if (line.size() < kHelpColumn)
            line.resize(kHelpColumn, ' ');
        else
            line += "\n        ";
        text += line + f.help + "\n";
    }
    return text;
}

// How the MIDI engine runs, for --help.
inline std::string UsageText() {
    std::string text =
        "usage: olmar-sim COMMAND [ARGS]\n"
        "       olmar-sim --help | --version\n"
        "\n";
    for (const CommandInfo& c : kCommands)
        text += std::string("  ") + c.synopsis + "\n" + (c.id == CommandId::kFault ? FaultHelpText() : c.help);
    text += kEngineHelp;  // beside the engine it tells of, so the two change together
    text +=
        "\n"
        "Options take their value as \"--name VALUE\" or \"--name=VALUE\".\n"
        "Commands other than run exit 0 on success, 1 when refused or when no olmar-sim\n"
        "is running, 2 on bad usage, 130 when SIGINT or SIGTERM cut a --count short.\n";
    return text;
}

}  // namespace olmar::sim
