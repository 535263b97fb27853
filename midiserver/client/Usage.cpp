// midiclient's help: each command's synopsis and what it does, printed
// whole for --help or a command's own for COMMAND --help.
#include "Client.h"

#include <cstdio>
#include <cstring>

namespace olmar::midi::client {

namespace {

// One row of the help table. Synopsis holds one or more lines, each closed by a newline, since the
// printing loop counts a line only once it finds its end; a last line without one would not be
// shown. Text is written as it stands, so it carries its own line breaks and a percent sign in it
// needs no escape.
struct Command {
    const char* name;
    const char* synopsis;  // lines after "midiclient "
    const char* text;
    bool ports;  // whether it names endpoints
};

// The rows print in this order in the whole help. They do not dispatch: main compares the command
// words itself, so a new command needs a row here and a branch there. Figures in the texts are
// written out by hand and must follow the code, as play's tenth of a second follows kLeadNanos
// (100000000 ns) and send-sysex's 3125 its fallback speed.
const Command kCommands[] = {
    {"list", "list [--json]\n",
     "list prints the setup as a tree, each device, port (DEVICE:PORT) and endpoint numbered as\n"
     "DEST and SOURCE may give them; --json as one JSON document.\n",
     false},
    {"send",
     "send DEST [--time HOSTTIME] [--hold] [--wait] BYTES...\n"
     "send --panic DEST\n",
     "BYTES: hex pairs (\"90 3C 40\" or 903C40) of one packet; \"@T\" starts a packet stamped with\n"
     "host time T, \",\" one stamped with --time (default 0, now). All packets go as one list, paced at\n"
     "the destination's speed: send exits once midiserver has queued it, with --wait once it has gone\n"
     "to the unit's output.\n"
     "Host time counts a 24 MHz clock (24000000 a second) of CLOCK_MONOTONIC, as receive prints it.\n"
     "Notes it turns on are turned off when it ends, unless --hold; --panic turns off every note\n"
     "that any sender left on at DEST, and sends all notes off on every channel.\n",
     true},
    {"send-sysex", "send-sysex DEST FILE [--speed BYTES_PER_SECOND]\n",
     "send-sysex sends a file of system exclusive messages (raw bytes, as in .syx files; - reads\n"
     "standard input) paced at the destination's sysex speed (3125 bytes a second unless set), its\n"
     "progress measured at the output; interrupted, it ends the message under way with F7 and exits 130.\n",
     true},
    {"receive",
     "receive SOURCE... [--count N] [--decode]\n"
     "receive --all [--count N] [--decode]\n",
     "receive prints \"HOSTTIME BYTES\" for each packet, until stopped or N packets have come; from\n"
     "several sources, or from every online source (--all), each line starts with its source's name,\n"
     "quoted as list quotes it (\"NAME\" HOSTTIME BYTES); with --decode each message by name instead\n"
     "of its bytes (\"Note on  0, note 60, velocity 64\"), and N counts messages.\n",
     true},
    {"play",
     "play FILE DEST\n"
     "play -p DEST FILE...\n",
     "play plays Standard MIDI Files (types 0 and 1; - reads standard input) at their tempo, one after\n"
     "another: packets stamped with their times go a tenth of a second ahead of them (the first, and\n"
     "one after a pause, at its time). Interrupted, it ends a system exclusive message under way with\n"
     "F7, its notes are turned off, and it exits 130.\n",
     true},
    {"restart", "restart\n",
     "restart stops every driver and starts it again, as when a unit or its service comes or goes.\n", false},
};

const char kNames[] =
    "DEST and SOURCE: a unique ID (decimal, or 0x hex), the number list shows for it, an endpoint's or\n"
    "entity's name, DEVICE:PORT (the device's number or name, the port's number in it, as list shows\n"
    "them: 1:2), the name in any case, or a case-insensitive unique prefix of it; one that fits several\n"
    "is refused with them listed. -p/--port PORT gives it as an option (receive: once a source).\n";

// The statuses are spelled out here, not taken from tool::Exit, so the two have to be kept in
// step.
const char kCommon[] =
    "Options take their value as \"--name VALUE\" or \"--name=VALUE\". Exit status: 0 done, 1 refused or\n"
    "midiserver not reached, 2 bad usage, 130 when SIGINT or SIGTERM cut a --count, send --wait,\n"
    "send-sysex or play short.\n";

void Synopsis(const Command& command, bool first) {
    const char* line = command.synopsis;
    // Both labels are six characters wide, which keeps the lines of a synopsis aligned: send gives
    // "usage: midiclient send DEST ..." and then seven blanks before "midiclient send --panic
    // DEST". The precision stops the output short of the newline, so nothing is copied.
    for (const char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1, first = false)
        std::printf("%s midiclient %.*s\n", first ? "usage:" : "      ", int(end - line), line);
}

}  // namespace

bool PrintHelp(const std::string& name) {
    for (const Command& command : kCommands) {
        // The whole name has to match, so "send" cannot pick up send-sysex.
        if (name != command.name) continue;
        Synopsis(command, true);
        std::fputs(command.text, stdout);
        if (command.ports) std::fputs(kNames, stdout);
        std::fputs(kCommon, stdout);
        return true;
    }
    // An unknown name returns before anything is printed, which leaves main free to report it as a
    // usage error.
    if (!name.empty()) return false;
    // Only the first row's first line gets "usage:"; the later rows continue the same column.
    bool first = true;
    for (const Command& command : kCommands) {
        Synopsis(command, first);
        first = false;
    }
    std::puts("       midiclient COMMAND --help | --help | --version | -V");
    std::fputs(kNames, stdout);
    for (const Command& command : kCommands) std::fputs(command.text, stdout);
    std::fputs(kCommon, stdout);
    return true;
}

// Looks at the raw arguments before the command parses them, so help comes even when the rest
// would be refused. After "--" the words are operands, and a file called --help can be named
// there.
bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

}  // namespace olmar::midi::client
