// midiserver beside a real JACK server (the dummy back end): every online
// endpoint has a JACK MIDI port, a source is enabled while its port is
// connected, and MIDI goes through JACK from one loopback port to the other.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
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

    Subprocess::Options Env() const {
        Subprocess::Options options;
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
        mJack = StartJackd(mJackName, 48000, 256, Env());
        ASSERT_TRUE(mJack->running()) << mJack->stderrText();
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
