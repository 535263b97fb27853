// olmar-sim's command line: starting, stopping, refusing bad options, and
// the attach and detach commands as the status report shows them.
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace olmar::test;

namespace {
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
}  // namespace

TEST(OlmarSimRun, StopsCleanlyOnTermAndIntAndRemovesItsSocket) {
    for (int sig : {SIGTERM, SIGINT}) {
        SimProcess sim;
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(Exists(sim.socketPath()));
        sim.process().signal(sig);
        EXPECT_EQ(sim.process().wait(), 0) << sig;
        EXPECT_FALSE(Exists(sim.socketPath())) << sig;
        EXPECT_EQ(sim.command({"status"}), 2) << "nothing running";
    }
}

TEST(OlmarSimRun, ASecondInstanceIsRefusedAndAStaleSocketReplaced) {
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    std::string err;
    Subprocess::Options options;
    options.env["OLMAR_RUNTIME_DIR"] = sim.runtimeDir();
    EXPECT_EQ(RunProgram({BinPath("olmar-sim"), "run"}, nullptr, &err, options), 1);
    EXPECT_NE(err.find("already serving"), std::string::npos) << err;
    EXPECT_EQ(sim.command({"status"}), 0) << "the first one still serves";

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
    const std::vector<std::vector<std::string>> cases = {
        {"--units", "6"},  {"--out-ports", "33"}, {"--unit", "2"},   {"--unit", "1:40"},
        {"--rate", "0"},   {"--rate", "7"},       {"--clock", "3"},  {"--buffer", "32"},
        {"--units"},       {"--frobnicate", "1"}, {"--units", "-1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BinPath("olmar-sim"), "run"};
        argv.insert(argv.end(), c.begin(), c.end());
        std::string err;
        EXPECT_EQ(RunProgram(argv, nullptr, &err, options), 1) << c[0];
        EXPECT_NE(err.find("olmar-sim:"), std::string::npos) << c[0];
    }
    std::string out;
    EXPECT_EQ(RunProgram({BinPath("olmar-sim"), "--help"}, &out), 0);
    EXPECT_NE(out.find("fault map-size"), std::string::npos);
}

TEST(OlmarSimCommands, AttachAndDetachShowInTheStatus) {
    SimProcess sim({"--units", "2", "--out-ports", "4", "--in-ports", "1", "--rate", "1"});
    ASSERT_TRUE(sim.ready());
    auto st = sim.status();
    EXPECT_EQ(st["numBoxes"], 2);
    EXPECT_EQ(st["boxes"][1]["name"], "OLMAR Box 2");
    EXPECT_EQ(st["boxes"][1]["outPorts"], 4);
    EXPECT_EQ(st["boxes"][1]["inPorts"], 1);
    EXPECT_EQ(st["boxes"][0]["sampleRateCode"], 1);

    sim.must({"detach", "--box", "0"});
    st = sim.status();
    EXPECT_EQ(st["boxes"][0]["attached"], false);
    EXPECT_EQ(st["numBoxes"], 2) << "box 1 is still there";
    sim.must({"attach", "--out", "0", "--in", "32"});
    st = sim.status();
    EXPECT_EQ(st["boxes"][0]["attached"], true) << "the lowest free box";
    EXPECT_EQ(st["boxes"][0]["inPorts"], 32);
    sim.must({"detach"});
    EXPECT_EQ(sim.status()["numBoxes"], 1) << "the highest goes first";

    struct Refused {
        std::vector<std::string> args;
        const char* reason;
    };
    const Refused refused[] = {
        {{"attach", "--box", "0"}, "already attached"},
        {{"attach", "--out", "33"}, "0 to 32"},
        {{"attach", "--box", "5"}, "0 to 4"},
        {{"detach", "--box", "3"}, "no such unit"},
        {{"fault", "map-size", "0"}, "usage"},
        {{"fault", "fail", "13", "0"}, "non-zero"},
        {{"fault", "box-name", "0", std::string(32, 'O')}, "31 bytes"},
        {{"fault", "warp"}, "unknown fault"},
        {{"dance"}, "unknown command"},
    };
    for (const Refused& r : refused) {
        std::string err;
        EXPECT_EQ(sim.command(r.args, nullptr, &err), 1) << r.args[0];
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
    }
}

// watch, away from a terminal: one line a refresh, a summary per attached box.
TEST(OlmarSimWatch, SaysWhatEachBoxMovedOneLineARefresh) {
    SimProcess sim({"--unit", "2:2", "--unit", "1:1"});
    ASSERT_TRUE(sim.ready());
    sim.must({"inject", "0", "1", "90 3C 40"});
    std::string out, err;
    ASSERT_EQ(sim.command({"watch", "--count", "2", "--interval", "0.1"}, &out, &err), 0) << err;
    size_t lines = 0;
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << out;
    EXPECT_NE(out.find("box 0 (2 ports): in 3 (0/s) out 0 (0/s) lost 0, rings in 3 out 0; box 1 (1 ports): in 0"),
              std::string::npos)
        << out;
    EXPECT_EQ(sim.command({"watch", "--interval", "0"}, &out, &err), 2);
    EXPECT_NE(err.find("usage: watch"), std::string::npos) << err;
}
