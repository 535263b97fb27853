// midiserver beside a real JACK server (the dummy back end): every online
// endpoint has a JACK MIDI port, a source is enabled while its port is
// connected, MIDI goes through JACK from one loopback port to the other, and
// endpoint names too long for JACK still give every endpoint its ports.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using namespace olmar::test;
using namespace std::chrono_literals;

// Host time: 24 ticks a microsecond of CLOCK_MONOTONIC.
uint64_t HostNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec)) * 3 / 125;
}

class JackPorts : public ::testing::Test {
protected:
    TempDir mRuntime, mData;
    // One name for this build tree's tests, in turn: a jackd that dies of
    // SIGPIPE at its end leaves its name in JACK's registry of servers (eight
    // at most), freed only for a server of the same name.
    std::string mJackName = "olmar-" + std::to_string(std::hash<std::string>()(OLMAR_BINARY_DIR) % 100000) + "-ports";
    std::unique_ptr<Subprocess> mJack, mServer;
    std::map<std::string, std::string> mServerEnv;  // for the loopback driver
    bool mRealtime = false;  // jackd with real-time scheduling, where the system grants it

    Subprocess::Options Env() const {
        Subprocess::Options options;
        options.env = mServerEnv;
        options.env["OLMAR_RUNTIME_DIR"] = mRuntime.path();
        options.env["JACK_DEFAULT_SERVER"] = mJackName;
        options.env["JACK_NO_AUDIO_RESERVATION"] = "1";
        return options;
    }

    int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
        std::string o, e;
        const int status = RunProgram(argv, &o, &e, Env(), 30s);
        if (out) *out = o + e;
        return status;
    }

    void SetUp() override {
        if (access("/usr/bin/jackd", X_OK) != 0) GTEST_SKIP() << "jackd (package jackd2) is not installed";
        mJack = StartJackd(mJackName, 48000, 256, Env(), mRealtime);
        ASSERT_TRUE(mJack->running()) << mJack->stderrText();
        StartServer();
    }

    void StartServer() {
        mServer =
            std::make_unique<Subprocess>(std::vector<std::string>{BinPath("midiserver"), "--drivers", DRIVERS_GOOD,
                                                                  "--setup", mData.file("setup.plist")},
                                         Env());
        ASSERT_TRUE(WaitUntil(
            [&] { return mServer->stdoutText().find("ready") != std::string::npos || !mServer->running(); }, 60s));
        ASSERT_TRUE(mServer->running()) << mServer->stderrText();
    }

    void TearDown() override {
        if (mServer) {
            EXPECT_EQ(mServer->terminate(30s), 0) << mServer->stderrText();
        }
    }

    std::set<std::string> ListPorts() { return ListJackPorts("midiserver:", Env()); }

    bool PortsBecome(const std::set<std::string>& wanted, std::set<std::string>* seen) {
        return WaitUntil([&] { return (*seen = ListPorts()) == wanted; }, 30s, 100ms);
    }

    bool ServerSaid(const std::string& text) {
        return WaitUntil([&] { return mServer->stderrText().find(text) != std::string::npos; }, 30s);
    }
};

TEST_F(JackPorts, ConnectedPortsCarryMIDIThroughJACK) {
    EXPECT_TRUE(ServerSaid("midiserver: JACK MIDI ports as client \"midiserver\": 2 sources out, 2 destinations in\n"))
        << mServer->stderrText();
    std::string ports;
    ASSERT_EQ(Run({"/usr/bin/jack_lsp"}, &ports), 0);
    for (const char* port : {"midiserver:Loopback Port 1 out", "midiserver:Loopback Port 2 out",
                             "midiserver:Loopback Port 1 in", "midiserver:Loopback Port 2 in"})
        EXPECT_NE(ports.find(port), std::string::npos) << ports;
    EXPECT_EQ(mServer->stderrText().find("EnableSource"), std::string::npos);  // nothing connected yet
    EXPECT_TRUE(
        ServerSaid("midiserver: the thread that hands events from JACK to the drivers runs at ordinary "
                   "priority: the JACK server does not run in real time; they may leave late when the "
                   "machine is busy\n"));

    auto receiver = std::make_unique<Subprocess>(
        std::vector<std::string>{BinPath("midiclient"), "receive", "Loopback Port 2", "--count", "1"}, Env());
    ASSERT_TRUE(WaitUntil([&] { return receiver->stderrText().find("receiving from") != std::string::npos; }, 30s));
    ASSERT_EQ(Run({"/usr/bin/jack_connect", "midiserver:Loopback Port 1 out", "midiserver:Loopback Port 2 in"}), 0);
    ASSERT_TRUE(ServerSaid("Loopback: EnableSource port 1 on"));

    // Port 1's destination echoes to its source, JACK carries that to port
    // 2's destination, which echoes to the receiver: stamped with the host
    // time of its JACK frame, a period or so after it was sent.
    std::string out;
    const uint64_t before = HostNow();
    ASSERT_EQ(Run({BinPath("midiclient"), "send", "Loopback Port 1", "@55 90 3C 40"}, &out), 0) << out;
    ASSERT_EQ(receiver->wait(30s), 0) << receiver->stderrText();
    const uint64_t after = HostNow();
    unsigned long long stamp = 0;
    char bytes[32] = {};
    ASSERT_EQ(std::sscanf(receiver->stdoutText().c_str(), "%llu %31[^\n]", &stamp, bytes), 2) << receiver->stdoutText();
    EXPECT_STREQ(bytes, "90 3C 40");
    // The time of its frame, not the 55 it was sent with. The test's jackd
    // is not real-time: on a busy machine it runs behind and catches up, its
    // cycles' frames some ms in the past, so the bound below is a rough one.
    EXPECT_GE(stamp + 24000000, before);
    EXPECT_LE(stamp, after + 24 * 20000);  // a frame of the cycle under way: up to a period (5.3 ms) ahead

    ASSERT_EQ(Run({"/usr/bin/jack_disconnect", "midiserver:Loopback Port 1 out", "midiserver:Loopback Port 2 in"}), 0);
    EXPECT_TRUE(ServerSaid("Loopback: EnableSource port 1 off"));
}

// The ports follow the setup while midiserver runs: an endpoint that goes
// offline loses its port, and gets it back under the same name.
TEST_F(JackPorts, PortsFollowEndpointsGoingOfflineAndComingBack) {
    const std::set<std::string> all = {"midiserver:Loopback Port 1 out", "midiserver:Loopback Port 2 out",
                                       "midiserver:Loopback Port 1 in", "midiserver:Loopback Port 2 in"};
    std::set<std::string> seen;
    EXPECT_TRUE(PortsBecome(all, &seen)) << mServer->stderrText();
    std::string out;
    ASSERT_EQ(Run({BinPath("midiclient"), "send", "Loopback Port 1", "F0 7D 01 F7"}, &out), 0) << out;
    EXPECT_TRUE(PortsBecome({"midiserver:Loopback Port 1 out", "midiserver:Loopback Port 1 in"}, &seen))
        << mServer->stderrText();
    EXPECT_TRUE(ServerSaid("midiserver: JACK MIDI ports as client \"midiserver\": 1 sources out, 1 destinations in\n"));
    ASSERT_EQ(Run({BinPath("midiclient"), "send", "Loopback Port 1", "F0 7D 00 F7"}, &out), 0) << out;
    EXPECT_TRUE(PortsBecome(all, &seen)) << mServer->stderrText();
}

}  // namespace

namespace {

class JackPortsLongNames : public JackPorts {
protected:
    JackPortsLongNames() { mServerEnv["OLMAR_LOOPBACK_PORT_NAME"] = std::string(300, 'x'); }
};

// Both loopback entities named with 300 characters: every endpoint still
// gets its port, within JACK's limit, ending " in" or " out" after its own
// unique ID, and the same names come back when midiserver starts again.
TEST_F(JackPortsLongNames, EveryEndpointGetsAPortNamedByItsUniqueID) {
    ASSERT_TRUE(ServerSaid("midiserver: JACK MIDI ports as client \"midiserver\": 2 sources out, 2 destinations in\n"))
        << mServer->stderrText();
    std::string tree;
    ASSERT_EQ(Run({BinPath("midiclient"), "list"}, &tree), 0) << tree;
    std::set<std::string> wanted;
    const std::regex endpoint("(Source|Destination) [0-9]+ \"x{300}\" uniqueID (-?[0-9]+)");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), endpoint); it != std::sregex_iterator(); ++it)
        wanted.insert((*it)[2].str() + ((*it)[1] == "Source" ? " out" : " in"));
    ASSERT_EQ(wanted.size(), 4u) << tree;

    std::set<std::string> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = ListPorts()).size() == 4; }, 30s, 100ms)) << mServer->stderrText();
    const std::regex shortened("midiserver:x+\u2026 \\[(-?[0-9]+\\] (in|out))");
    std::set<std::string> found;
    for (const std::string& port : seen) {
        std::smatch match;
        EXPECT_LE(port.size(), 255u) << port;
        ASSERT_TRUE(std::regex_match(port, match, shortened)) << port;
        std::string idAndEnd = match[1].str();
        idAndEnd.erase(idAndEnd.find(']'), 1);
        found.insert(idAndEnd);
    }
    EXPECT_EQ(found, wanted);

    // Ports JACK knows by those names: they connect.
    const std::string out = *std::find_if(seen.begin(), seen.end(), [](const std::string& p) {
        return p.size() > 4 && p.compare(p.size() - 4, 4, " out") == 0;
    });
    const std::string in = *std::find_if(seen.begin(), seen.end(), [](const std::string& p) {
        return p.size() > 3 && p.compare(p.size() - 3, 3, " in") == 0;
    });
    ASSERT_EQ(Run({"/usr/bin/jack_connect", out, in}), 0);

    ASSERT_EQ(mServer->terminate(30s), 0) << mServer->stderrText();
    StartServer();
    std::set<std::string> again;
    EXPECT_TRUE(PortsBecome(seen, &again)) << mServer->stderrText();
}

}  // namespace

namespace {

// The real-time priorities (SCHED_FIFO or SCHED_RR) of a process's threads.
std::vector<int> RealtimePriorities(pid_t pid) {
    std::vector<int> priorities;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return priorities;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(stat.substr(end + 2));
        std::vector<long> values;
        for (std::string field; fields >> field;) values.push_back(std::strtol(field.c_str(), nullptr, 10));
        // After the name: state is field 3, rt_priority 40, policy 41.
        if (values.size() > 38 && (values[38] == SCHED_FIFO || values[38] == SCHED_RR))
            priorities.push_back(int(values[37]));
    }
    closedir(dir);
    return priorities;
}

class JackPortsRealtime : public JackPorts {
protected:
    JackPortsRealtime() { mRealtime = true; }
};

// With a JACK server in real time, the bridge's thread runs in real time
// too, below JACK's own threads; where the system refuses, midiserver says
// why.
TEST_F(JackPortsRealtime, TheBridgeThreadRunsBelowJACKOrSaysWhy) {
    ASSERT_TRUE(ServerSaid("midiserver: JACK MIDI ports as client")) << mServer->stderrText();
    const std::vector<int> jack = RealtimePriorities(mJack->pid());
    std::vector<int> ours;
    WaitUntil(
        [&] {
            ours = RealtimePriorities(mServer->pid());
            return !ours.empty() || mServer->stderrText().find("ordinary priority") != std::string::npos;
        },
        30s);
    const std::string said = mServer->stderrText();
    if (said.find("runs at ordinary priority") != std::string::npos) {
        EXPECT_TRUE(
            said.find("priority: real-time scheduling was refused: ") != std::string::npos ||
            (jack.empty() && said.find("priority: the JACK server does not run in real time") != std::string::npos))
            << said;
        EXPECT_TRUE(ours.empty());
        return;
    }
    ASSERT_FALSE(jack.empty());
    ASSERT_EQ(ours.size(), 1u) << said;
    EXPECT_GT(ours[0], 0);
    EXPECT_LT(ours[0], *std::max_element(jack.begin(), jack.end()));
}

}  // namespace
