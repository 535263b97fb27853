// olmar-sim's command line: starting, stopping, refusing bad options, and
// the attach and detach commands as the status report shows them.
#include "Refusals.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace olmar::test;

namespace {
// lstat looks at the path itself and does not follow a link. Any failure reads as absent, not just
// a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
}  // namespace

TEST(OlmarSimRun, StopsCleanlyOnTermAndIntAndRemovesItsSocket) {
    // Each signal gets a SimProcess of its own, because the one before has already ended by the
    // time the loop comes round.
    for (int sig : {SIGTERM, SIGINT}) {
        SimProcess sim;
        ASSERT_TRUE(sim.ready());
        // Seeing the socket before the signal is what gives its absence afterwards a meaning: it
        // was there and the shutdown took it away.
        ASSERT_TRUE(Exists(sim.socketPath()));
        sim.process().signal(sig);
        // The wait has to come before the socket check, since the process may still be cleaning up
        // until it has ended.
        EXPECT_EQ(sim.process().wait(), 0) << sig;
        EXPECT_FALSE(Exists(sim.socketPath())) << sig;
        // Exit 1 means the command line was understood but could not be served; bad usage would
        // give 2.
        EXPECT_EQ(sim.command({"status"}), 1) << "nothing running";
    }
}

TEST(OlmarSimRun, ASecondInstanceIsRefusedAndAStaleSocketReplaced) {
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    std::string err;
    Subprocess::Options options;
    // Sharing the first instance's runtime directory makes the two compete for one socket. With a
    // directory of its own the second would find nobody serving.
    options.env["OLMAR_RUNTIME_DIR"] = sim.runtimeDir();
    EXPECT_EQ(RunProgram({BinPath("olmar-sim"), "run"}, nullptr, &err, options), 1);
    EXPECT_NE(err.find("already serving"), std::string::npos) << err;
    EXPECT_EQ(sim.command({"status"}), 0) << "the first one still serves";

    // SIGKILL cannot be caught, so no shutdown code runs and the socket stays behind. Waiting here
    // makes sure the old process is gone before the next start, which must then find a stale
    // socket and not a live server.
    sim.process().signal(SIGKILL);
    sim.process().wait();
    ASSERT_TRUE(Exists(sim.socketPath())) << "a killed process leaves its socket";
    sim.start();
    EXPECT_TRUE(sim.ready()) << sim.process().stderrText();
}

TEST(OlmarSimRun, BadOptionsAreRefusedWithAReason) {
    TempDir dir;
    Subprocess::Options options;
    options.env["OLMAR_RUNTIME_DIR"] = dir.path();
    // The cases mix values out of range, values of the wrong shape, an option without its value
    // and an unknown option. Elsewhere in these tests boxes run from 0 to 4 and port counts from 0
    // to 32, so 6 units and 33 ports each lie one past the end.
    const std::vector<std::vector<std::string>> cases = {
        {"--units", "6"}, {"--out-ports", "33"}, {"--unit", "2"},   {"--unit", "1:40"},
        {"--rate", "0"},  {"--rate", "7"},       {"--clock", "3"},  {"--buffer", "32"},
        {"--units"},      {"--frobnicate", "1"}, {"--units", "-1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BinPath("olmar-sim"), "run"};
        argv.insert(argv.end(), c.begin(), c.end());
        std::string err;
        EXPECT_EQ(RunProgram(argv, nullptr, &err, options), 2) << c[0];
        EXPECT_NE(err.find("olmar-sim:"), std::string::npos) << c[0];
    }
    // Help is asked for, so it exits 0 and is read from standard output, whereas the refusals
    // above are read from standard error.
    std::string out;
    EXPECT_EQ(RunProgram({BinPath("olmar-sim"), "--help"}, &out), 0);
    EXPECT_NE(out.find("fault map-size"), std::string::npos);
}

TEST(OlmarSimCommands, AttachAndDetachShowInTheStatus) {
    SimProcess sim({"--units", "2", "--out-ports", "4", "--in-ports", "1", "--rate", "1"});
    ASSERT_TRUE(sim.ready());
    auto st = sim.status();
    // numBoxes counts the attached boxes, while the boxes array is indexed by box number from 0.
    // Names count from 1, so index 1 is "OLMAR Box 2".
    EXPECT_EQ(st["numBoxes"], 2);
    EXPECT_EQ(st["boxes"][1]["name"], "OLMAR Box 2");
    EXPECT_EQ(st["boxes"][1]["outPorts"], 4);
    EXPECT_EQ(st["boxes"][1]["inPorts"], 1);
    EXPECT_EQ(st["boxes"][0]["sampleRateCode"], 1);

    // Detaching box 0 and not box 1 leaves a gap at the bottom, which the attach below must fill.
    // Its entry can still be read in the report, with attached false.
    sim.must({"detach", "--box", "0"});
    st = sim.status();
    EXPECT_EQ(st["boxes"][0]["attached"], false);
    EXPECT_EQ(st["numBoxes"], 2) << "box 1 is still there";
    // No --box is given, so the simulator chooses. The 32 in ports matter further down: they are
    // numbered 0 to 31, so the refused inject to port 32 is the first one past the end.
    sim.must({"attach", "--out", "0", "--in", "32"});
    st = sim.status();
    EXPECT_EQ(st["boxes"][0]["attached"], true) << "the lowest free box";
    EXPECT_EQ(st["boxes"][0]["inPorts"], 32);
    // With boxes 0 and 1 attached, this takes box 1. Box 0 stays, and the refusals below count on
    // that: attaching it again must fail, and injecting into it must get as far as the port check.
    sim.must({"detach"});
    EXPECT_EQ(sim.status()["numBoxes"], 1) << "the highest goes first";

    // Bad usage exits 2, a command the state refuses 1.
    const std::vector<Refusal> refused = {
        {{"attach", "--box", "0"}, 1, "already attached"},
        {{"detach", "--box", "3"}, 1, "no such unit"},
        {{"inject", "3", "0", "90"}, 1, "no such unit"},
        {{"inject", "0", "32", "90"}, 1, "has 32 MIDI in ports"},
        {{"attach", "--out", "33"}, 2, "0 to 32"},
        {{"attach", "--box", "5"}, 2, "0 to 4"},
        {{"fault", "map-size", "0"}, 2, "usage"},
        {{"fault", "fail", "13", "0"}, 2, "non-zero"},
        {{"fault", "box-name", "0", std::string(32, 'O')}, 2, "31 bytes"},
        {{"fault", "warp"}, 2, "unknown fault"},
        {{"fault", "version"}, 2, "usage: fault version VALUE|off"},  // a known fault, values missing
        {{"fault", "clear", "now"}, 2, "usage: fault clear"},
        {{"fault", "ports", "5", "1", "1"}, 2, "box must be 0 to 4"},
        {{"fault", "ring-index", "1", "over", "3"}, 2, "usage: fault ring-index"},
        {{"loopback", "0", "maybe"}, 2, "usage: loopback"},
        {{"inject", "0", "0", "9", "03C", "40"}, 2, "malformed hex \"9\""},
        {{"inject", "0", "0", "90", "zz"}, 2, "malformed hex \"zz\""},
        {{"inject", "0", "0", "90", "--spacing-us=-1"}, 2, "0 to 10000000"},
        {{"attach", "--box=x"}, 2, "takes a number"},
        {{"attach", "--box", "-1"}, 2, "--box must be 0 to 4, not -1"},  // -1 is no box given, inside
        {{"detach", "--box=-1"}, 2, "--box must be 0 to 4, not -1"},
        {{"monitor", "--colour", "1"}, 2, "unknown option --colour"},
        {{"monitor", "--count", "0"}, 2, "--count must be 1 to"},
        {{"monitor", "--port", "-1"}, 2, "--port must be 0 to 31"},
        {{"notify", "--callback", "0x10"}, 2, "usage: notify"},
        {{"notify", "--refcon", "1", "--refcon", "2"}, 2, "usage: notify"},
    };
    // The callback runs one refused command, hands back its exit status and leaves its error text
    // in err, to be held against the status and text listed for it.
    ExpectRefusals(refused, [&](const std::vector<std::string>& args, std::string* err) {
        const int status = sim.command(args, nullptr, err);
        // The running olmar-sim's refusals read like the command line's own.
        ExpectEachLineBegins(*err, "olmar-sim: ");
        return status;
    });
    EXPECT_EQ(sim.status()["numBoxes"], 1) << "nothing attached by the refused ones";

    // Failure codes show as IOReturn values are written.
    sim.must({"fault", "fail", "13"});
    // The fault command named no code, so this is the default one. Selectors are keys in decimal,
    // and codes are strings in hex.
    EXPECT_EQ(sim.status()["faults"]["failingSelectors"]["13"], "0xe00002bc");
    sim.must({"fault", "clear"});

    // Options take "--name=VALUE" as well as "--name VALUE".
    sim.must({"attach", "--box=3", "--out=1", "--in", "0"});
    st = sim.status();
    // Box 0 alone was attached before this, so naming box 3 skips the free boxes 1 and 2: attached
    // boxes need not be contiguous.
    EXPECT_EQ(st["boxes"][3]["attached"], true);
    EXPECT_EQ(st["boxes"][3]["outPorts"], 1);
}

// The command line knows the commands and their argument counts, so bad
// usage is refused on the spot (exit 2) whether or not an olmar-sim runs;
// --help and --version need none either.
TEST(OlmarSimCommands, BadUsageIsRefusedBeforeAskingAndVersionAnswers) {
    // An empty runtime directory stands for a machine where no olmar-sim runs, and the SimProcess
    // below for one where it does.
    TempDir nowhere;
    Subprocess::Options alone;
    alone.env["OLMAR_RUNTIME_DIR"] = nowhere.path();
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"bogus"}, "unknown command \"bogus\""},
        {{"--frobnicate"}, "unknown command"},
        {{}, "a command is needed"},
        {{"status", "now"}, "usage: olmar-sim status"},
        {{"loopback", "0"}, "usage: olmar-sim loopback"},
        {{"inject", "0", "0"}, "usage: olmar-sim inject"},
        {{"fault"}, "usage: olmar-sim fault"},
        {{"status", "--bogus"}, "unknown option --bogus"},
        {{"watch", "--interval", "0.01"}, "--interval must be 0.05 to 3600 seconds, not \"0.01\""},
        {{"watch", "--interval=x"}, "--interval must be"},
        {{"watch", "--count", "0"}, "--count must be"},
        {{"run", "--completion-interval-max", "0"}, "bad value for --completion-interval-max: \"0\""},
        {{"run", "--completion-interval-max=65"}, "bad value for --completion-interval-max: \"65\""},
    };
    // The 13 cases run in both environments, 26 runs in all, and must give the same answer in
    // each. The cast gives both pointers one type, without which the braced list's element type
    // could not be deduced.
    for (const Subprocess::Options* options : {static_cast<const Subprocess::Options*>(&alone), &sim.options()})
        for (const Case& c : cases) {
            std::vector<std::string> argv = {BinPath("olmar-sim")};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::string err;
            // One case has no arguments at all, so args[0] may be read only after the check for
            // empty.
            EXPECT_EQ(RunProgram(argv, nullptr, &err, *options), 2) << (c.args.empty() ? "" : c.args[0]);
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
        }
    std::string out, err;
    // Correct usage in the same empty directory gives 1, which shows that the 2s above came from
    // the usage and not from the missing server.
    EXPECT_EQ(RunProgram({BinPath("olmar-sim"), "status"}, nullptr, &err, alone), 1);
    EXPECT_NE(err.find("no olmar-sim is running"), std::string::npos) << err;
    EXPECT_EQ(RunProgram({BinPath("olmar-sim"), "--version"}, &out, nullptr, alone), 0);
    EXPECT_EQ(out, "olmar-sim " OLMAR_VERSION "\n");
}

// The longest interval between completions under a steady stream is run's
// to set, and status says which one runs.
TEST(OlmarSimCommands, TheLongestCompletionIntervalIsRunsToSet) {
    // The first row gives no option and so shows the default, 6. The others are the two ends of
    // the range, 1 and 64; 0 and 65 are refused in the test above. Only the first row spells out
    // std::pair, and the list's type is deduced from it.
    for (const auto& [args, interval] : {std::pair{std::vector<std::string>{}, 6},
                                         {std::vector<std::string>{"--completion-interval-max", "1"}, 1},
                                         {std::vector<std::string>{"--completion-interval-max=64"}, 64}}) {
        SimProcess sim(args);
        ASSERT_TRUE(sim.ready()) << sim.process().stderrText();
        EXPECT_EQ(sim.status()["completionIntervalMax"], interval);
    }
}

// Names are bytes; the report carries UTF-8 ones as they are and stays JSON
// for ones that are not.
TEST(OlmarSimCommands, StatusCarriesNamesThatAreNotPlainAscii) {
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    sim.must({"fault", "box-name", "0", "B\xc3\xb6x \xc3\xa9"});
    // A quote, a backslash and a control character must each be escaped in JSON, or the report
    // would not parse.
    sim.must({"fault", "box-name", "1", "a\"b\\c\x01"});
    sim.must({"fault", "box-name", "2", "bad \xff"});
    std::string out;
    // The raw text is fetched here because the next check is on its bytes, before any parsing.
    ASSERT_EQ(sim.command({"status"}, &out), 0);
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
    // pass the comparison.
    for (unsigned char c : out) ASSERT_LT(c, 0x80) << "the report is plain ASCII";
    const nlohmann::json st = nlohmann::json::parse(out);
    EXPECT_EQ(st["boxes"][0]["name"], "B\xc3\xb6x \xc3\xa9");
    EXPECT_EQ(st["boxes"][1]["name"], "a\"b\\c\x01");
    // The byte 0xFF can never occur in UTF-8. It comes back as EF BF BD, which is U+FFFD, the
    // replacement character, so this name does not survive the round trip.
    EXPECT_EQ(st["boxes"][2]["name"], "bad \xef\xbf\xbd");
}

// Each fault's off form takes that fault off, back to how it was before,
// and leaves the others on.
TEST(OlmarSimCommands, EachFaultsOffTakesOffThatFaultAlone) {
    struct Case {
        std::vector<std::string> on, off;
        const char* pointer;  // where the status shows it
        nlohmann::json set;
    };
    const Case cases[] = {
        {{"version", "7"}, {"version", "off"}, "/faults/version", 7},
        {{"fail", "13", "0x10"}, {"fail", "13", "off"}, "/faults/failingSelectors/13", "0x10"},
        {{"map-size", "4096"}, {"map-size", "off"}, "/faults/mapSize", 4096},
        {{"num-boxes", "3"}, {"num-boxes", "off"}, "/faults/numBoxes", 3},
        {{"box-name", "0", "Left"}, {"box-name", "0", "off"}, "/boxes/0/name", "Left"},
        {{"ring-index", "1", "write", "3"}, {"ring-index", "1", "off"}, "/boxes/0/ports/1/inRing/faulted", true},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    // A pointer that leads nowhere yields null, so a fault the report leaves out when off compares
    // equal before and after.
    auto shown = [](const nlohmann::json& st, const Case& c) {
        return st.value(nlohmann::json::json_pointer(c.pointer), nlohmann::json());
    };
    // Taken before any fault is set, because off need not mean null: box 0 has to get its earlier
    // name back.
    const nlohmann::json before = sim.status();
    auto fault = [](std::vector<std::string> values) {
        values.insert(values.begin(), "fault");
        return values;
    };
    // All six faults are on before the first is taken off, so an off form that cleared too much
    // would show.
    for (const Case& c : cases) sim.must(fault(c.on));
    for (size_t i = 0; i < std::size(cases); ++i) {
        sim.must(fault(cases[i].off));
        const nlohmann::json st = sim.status();
        EXPECT_EQ(shown(st, cases[i]), shown(before, cases[i])) << cases[i].pointer;
        // Faults not yet taken off must still show their set values. After the first off that is
        // the other five, and after the last there are none left to check.
        for (size_t k = i + 1; k < std::size(cases); ++k)
            EXPECT_EQ(shown(st, cases[k]), cases[k].set) << cases[k].pointer;
    }
}

// watch, away from a terminal: one line a refresh, a summary per attached box.
TEST(OlmarSimWatch, SaysWhatEachBoxMovedOneLineARefresh) {
    SimProcess sim({"--unit", "2:2", "--unit", "1:1"});
    ASSERT_TRUE(sim.ready());
    // Three bytes go to the second in port of box 0 before watch starts. The line therefore shows
    // a total of 3 but a rate of 0/s.
    sim.must({"inject", "0", "1", "90 3C 40"});
    std::string out, err;
    // The count makes watch end by itself after two refreshes, and 0.1 seconds keeps the test
    // short while staying above the 0.05 minimum.
    ASSERT_EQ(sim.command({"watch", "--count", "2", "--interval", "0.1"}, &out, &err), 0) << err;
    size_t lines = 0;
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << out;
    EXPECT_NE(out.find("box 0 (2 ports): in 3 (0/s) out 0 (0/s) lost 0, rings in 3 out 0; box 1 (1 ports): in 0"),
              std::string::npos)
        << out;
}
