// The bash completion of midiclient and olmar-sim, run by bash with the
// bash-completion library: commands, options, and the endpoint names that
// a running midiserver lists, quoted for the shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "Rig.h"
#include "TestSupport.h"

using namespace olmar::test;

namespace {

// Runs the completion scripts as bash would at a Tab press, without a terminal: Complete fills in
// the variables bash sets for a completion function, calls the function and returns its sorted
// offers. The first test needs only the scripts' commands and options, while the second starts a
// simulator and a server so that endpoint names can be offered. Both skip when the library at this
// path can't be read.
const char kLibrary[] = "/usr/share/bash-completion/bash_completion";

// The completions bash offers for LINE (the cursor at its end), one a line.
std::string Complete(const std::string& program, const std::string& line, Subprocess::Options options = {}) {
    // A trailing space adds an empty word, since the cursor then stands on a new one: "olmar-sim
    // run --units " gives four words and COMP_CWORD 3. The function's name is cut from what
    // `complete -p` prints after -F, so the script must have registered one. With no offers printf
    // still prints one newline, which is why "nothing" is expected as "\n".
    const std::string script = std::string("source ") + kLibrary +
                               "\nsource '" OLMAR_SOURCE_DIR "/packaging/bash-completion/" + program + "'\n" +
                               "COMP_LINE=$LINE; COMP_POINT=${#LINE}; read -ra COMP_WORDS <<< \"$LINE\"\n"
                               "[[ $LINE == *' ' ]] && COMP_WORDS+=('')\n"
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                               "$(complete -p " +
                               program +
                               " | sed 's/.*-F \\([^ ]*\\) .*/\\1/')\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    // Passed through the environment, so quotes or backslashes in the line need no escaping inside
    // the script.
    options.env["LINE"] = program + " " + line;
    options.env["PATH"] = std::string(OLMAR_BINARY_DIR) + "/bin:/usr/bin:/bin";
    std::string out, err;
    EXPECT_EQ(RunProgram({"/bin/bash", "-c", script}, &out, &err, options), 0) << err;
    return out;
}

struct Case {
    const char* program;
    std::string line;
    std::string offered;  // one a line, sorted
};

TEST(Completion, CommandsAndOptions) {
    if (access(kLibrary, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
    const Case cases[] = {
        {"olmar-sim", "ru", "run\n"},
        {"olmar-sim", "run --un", "--unit\n--units\n--unlimited-rate\n"},
        {"olmar-sim", "run --units ", "\n"},  // a number: nothing to offer
        {"olmar-sim", "monitor --", "--box\n--count\n--port\n"},
        {"olmar-sim", "fault r", "ring-index\n"},
        {"olmar-sim", "loopback all ", "off\non\n"},
        {"olmar-sim", "--v", "--version\n"},
        {"midiclient", "", "--help\n--version\n-V\nlist\nplay\nreceive\nrestart\nsend\nsend-sysex\n"},
        {"midiclient", "receive --", "--all\n--count\n--decode\n--help\n--port\n"},
        {"midiclient", "send --pa", "--panic\n"},
        {"midiclient", "list --", "--help\n--json\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.line);
        EXPECT_EQ(Complete(c.program, c.line), c.offered);
    }
}

TEST(Completion, EndpointNamesComeFromMidiserverQuoted) {
    if (access(kLibrary, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
    Rig rig;
    // Two out ports and one in: the second source is offline.
    ASSERT_TRUE(rig.StartSim({"--unit", "2:1"}));
    ASSERT_TRUE(rig.StartServer());
    // The names come from the running server, so completing before the device is listed would
    // offer none.
    ASSERT_TRUE(WaitUntil([&] { return !rig.Devices("Kestrane1394 MIDI 01").empty(); }, std::chrono::seconds(30)));
    TempDir files;
    WriteFile(files.file("song.mid"), "");
    // The prefix lacks only the last letter, so the one file in the new folder that matches is
    // song.mid.
    const std::string file = files.file("song.mid"), prefix = files.file("song.mi");
    const std::string both =
        "Kestrane1394\\ MIDI\\ Device\\ 01\\ Port\\ 1\nKestrane1394\\ MIDI\\ Device\\ 01\\ Port\\ 2\n";
    const Case cases[] = {
        {"midiclient", "send ", both},
        {"midiclient", "receive Kes", "Kestrane1394\\ MIDI\\ Device\\ 01\\ Port\\ 1\n"},
        {"midiclient", "receive -p ", "Kestrane1394\\ MIDI\\ Device\\ 01\\ Port\\ 1\n"},
        {"midiclient", "play song.mid ", both},
        {"midiclient", "send-sysex Nothing", "\n"},
        {"midiclient", "play " + prefix, file + "\n"},  // the file first
        {"midiclient", "play -p 1:1 " + prefix, file + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Bash gets the rig's own options, and Complete sets LINE and PATH on its copy of them.
        EXPECT_EQ(Complete(c.program, c.line, rig.options()), c.offered);
    }
}

}  // namespace
