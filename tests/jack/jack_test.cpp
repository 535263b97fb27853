// midiserver's JACK MIDI ports with the plug-in, against olmar-sim, on a JACK
// server of the test's own: jackd2's dummy back end, and PipeWire with its
// JACK library where that is installed. The JACK side is olmar-jack-probe.
#include "Rig.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

using namespace olmar::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

enum class Backend { Jackd, PipeWire };

const char* const kPipeWireJack = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack";
constexpr int kRate = 48000;
constexpr int kPeriod = 256;

const std::string kPort1Out = "midiserver:Kestrane1394 MIDI Device 01 Port 1 out";
const std::string kPort1In = "midiserver:Kestrane1394 MIDI Device 01 Port 1 in";

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::vector<uint8_t> Sysex(size_t payload) {
    std::vector<uint8_t> m = {0xF0};
    for (size_t i = 0; i < payload; ++i) m.push_back(uint8_t(i % 0x80));
    m.push_back(0xF7);
    return m;
}

struct Received {
    long long frame, nanos;
    std::string hex;
};

std::vector<Received> ParseReceived(const std::string& text) {
    std::vector<Received> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Received r;
        std::istringstream fields(line);
        if (fields >> r.frame >> r.nanos >> r.hex) events.push_back(r);
    }
    return events;
}

class JackBridgeTest : public ::testing::TestWithParam<Backend> {
protected:
    Rig mRig;
    TempDir mJackRuntime;
    // One name for every test of this build tree, each in turn: jackd may die
    // of SIGPIPE at its end (a write to a client that left) and leave its
    // name in JACK's registry of servers, which holds eight and frees an
    // entry only for a server of the same name.
    std::string mJackName = "olmar-" + std::to_string(std::hash<std::string>()(OLMAR_BINARY_DIR) % 100000) + "-bridge";
    std::unique_ptr<Subprocess> mJack;

    void SetUp() override {
        if (GetParam() == Backend::Jackd) {
            if (access("/usr/bin/jackd", X_OK) != 0) GTEST_SKIP() << "jackd (package jackd2) is not installed";
        } else {
#if defined(__SANITIZE_ADDRESS__)
            // Loaded into sanitized programs, PipeWire's JACK library leaks at
            // exit and has been seen to lose or hold back events; these tests
            // run against it in the normal build.
            GTEST_SKIP() << "PipeWire's JACK is not tested under AddressSanitizer; the normal build tests it";
#endif
            if (access("/usr/bin/pipewire", X_OK) != 0 ||
                access((std::string(kPipeWireJack) + "/libjack.so.0").c_str(), R_OK) != 0)
                GTEST_SKIP() << "PipeWire's JACK library is not installed (packages pipewire, pipewire-jack); "
                                "the same test ran against jackd2 only";
            mRig.AddEnv("XDG_RUNTIME_DIR", mJackRuntime.path());
            mRig.AddEnv("PIPEWIRE_RUNTIME_DIR", mJackRuntime.path());
            mRig.AddEnv("LD_LIBRARY_PATH", kPipeWireJack);
            mRig.AddEnv("PIPEWIRE_QUANTUM", std::to_string(kPeriod) + "/" + std::to_string(kRate));
        }
        mRig.AddEnv("JACK_DEFAULT_SERVER", mJackName);
        mRig.AddEnv("JACK_NO_AUDIO_RESERVATION", "1");
    }

    void TearDown() override { StopJack(); }

    int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
        std::string o, e;
        const int status = RunProgram(argv, &o, &e, mRig.options(), 30s);
        if (out) *out = o + e;
        return status;
    }

    void StartJack() {
        if (GetParam() == Backend::Jackd) {
            mJack = StartJackd(mJackName, kRate, kPeriod, mRig.options());
        } else {
            mJack = std::make_unique<Subprocess>(std::vector<std::string>{"/usr/bin/pipewire"}, mRig.options());
            ASSERT_TRUE(WaitUntil([&] { return Run({"/usr/bin/jack_lsp"}) == 0 || !mJack->running(); }, 60s, 100ms));
        }
        ASSERT_TRUE(mJack->running()) << mJack->stderrText();
    }

    // jackd's own exit status is not ours to judge: it may die of SIGPIPE
    // writing to a client that left.
    void StopJack() {
        if (mJack) {
            EXPECT_NE(mJack->terminate(20s), -1) << mJack->stderrText();
        }
        mJack.reset();
    }

    // midiserver's ports as JACK lists them.
    std::set<std::string> JackPorts() { return ListJackPorts("midiserver:", mRig.options()); }

    // The ports the online endpoints of the setup should have.
    std::set<std::string> OnlinePorts() {
        std::set<std::string> ports;
        const json setup = mRig.Setup();
        if (!setup.is_object()) return ports;
        for (const auto& device : setup["devices"]) {
            if (device["offline"] != false) continue;
            for (const auto& entity : device["entities"]) {
                for (const auto& source : entity["sources"])
                    if (source["offline"] == false)
                        ports.insert("midiserver:" + source["name"].get<std::string>() + " out");
                for (const auto& destination : entity["destinations"])
                    if (destination["offline"] == false)
                        ports.insert("midiserver:" + destination["name"].get<std::string>() + " in");
            }
        }
        return ports;
    }

    // Waits until midiserver's JACK ports are these; false with the last
    // look in *seen.
    bool PortsBecome(const std::set<std::string>& wanted, std::set<std::string>* seen) {
        return WaitUntil([&] { return (*seen = JackPorts()) == wanted; }, 30s, 100ms);
    }

    std::unique_ptr<Subprocess> StartReceiver(const std::string& port, size_t count) {
        auto probe = std::make_unique<Subprocess>(
            std::vector<std::string>{BinPath("olmar-jack-probe"), "receive", port, "--count", std::to_string(count)},
            mRig.options());
        EXPECT_TRUE(WaitForLine(*probe, "olmar-jack-probe: receiving")) << probe->stderrText();
        return probe;
    }

    void StartAll(const std::vector<std::string>& units) {
        ASSERT_TRUE(mRig.StartSim(units));
        ASSERT_NO_FATAL_FAILURE(StartJack());
        ASSERT_TRUE(mRig.StartServer()) << mRig.server().stderrText();
        std::set<std::string> seen;
        ASSERT_TRUE(PortsBecome(OnlinePorts(), &seen)) << mRig.server().stderrText();
    }

    // Sends these events (and options) with olmar-jack-probe into port 1's
    // JACK in port and waits until the unit's MIDI out has played `bytes`
    // bytes: the monitor's lines in *played.
    void SendAndMonitor(const std::vector<std::string>& events, size_t bytes, std::string* played) {
        Subprocess monitor(
            {BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0", "--count", std::to_string(bytes)},
            mRig.options());
        ASSERT_TRUE(WaitForMonitor(monitor));
        std::vector<std::string> send = {BinPath("olmar-jack-probe"), "send", kPort1In};
        send.insert(send.end(), events.begin(), events.end());
        std::string out;
        ASSERT_EQ(Run(send, &out), 0) << out;
        // The JACK server (not real-time in the tests) notices that the probe
        // has gone, and so that its notes want note-offs, in its own time,
        // which a busy machine stretches.
        const bool all = monitor.wait(60s) == 0;
        *played = monitor.stdoutText();
        ASSERT_TRUE(all) << MonitorBytes(*played).size() << " bytes came; the probe said: " << out
                         << mRig.server().stderrText();
    }

    size_t MaxEvent(const Subprocess& probe) {
        size_t max = 0;
        std::sscanf(probe.stdoutText().c_str(), "olmar-jack-probe: receiving, events up to %zu bytes", &max);
        return max;
    }
};

// What the unit hears leaves through JACK a message an event: sysex put
// together from the plug-in's 4-byte pieces (around the piece sizes, and
// long), real-time bytes inside a sysex on their own and first, channel
// messages whole.
TEST_P(JackBridgeTest, MessagesFromTheUnitLeaveWhole) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    struct Case {
        std::vector<uint8_t> in;
        std::vector<std::string> events;
    };
    std::vector<Case> cases;
    for (size_t payload : {1, 2, 3, 4, 5, 300}) cases.push_back({Sysex(payload), {Hex(Sysex(payload))}});
    cases.push_back({{0xF0, 0x01, 0x02, 0xF8, 0x03, 0x04, 0xF7}, {"f8", "f001020304f7"}});
    cases.push_back({{0x90, 0x3C, 0x40}, {"903c40"}});
    cases.push_back({{0xC0, 0x05}, {"c005"}});
    cases.push_back({{0xF8}, {"f8"}});
    size_t count = 0;
    for (const Case& c : cases) count += c.events.size();

    auto probe = StartReceiver(kPort1Out, count);
    for (const Case& c : cases) ASSERT_EQ(mRig.Sim({"inject", "0", "0", Hex(c.in)}), 0);
    const bool all = probe->wait(30s) == 0;
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.insert(expected.end(), c.events.begin(), c.events.end());
    std::vector<std::string> got;
    for (const Received& r : ParseReceived(probe->stdoutText())) got.push_back(r.hex);
    const std::string said = probe->stdoutText() + probe->stderrText() + mRig.server().stderrText();
    if (all) {
        EXPECT_EQ(got, expected) << said;
    } else {
        // A cycle the JACK server missed (a busy machine, a server not in
        // real time) loses what its buffers held, and only then may an
        // event be missing: what came is still whole and in order.
        ASSERT_NE(probe->stderrText().find("olmar-jack-probe: xrun"), std::string::npos) << said;
        size_t at = 0;
        for (const std::string& event : got) {
            while (at < expected.size() && expected[at] != event) ++at;
            ASSERT_LT(at++, expected.size()) << event << " out of order or not sent\n" << said;
        }
    }
    EXPECT_EQ(mRig.server().stderrText().find("dropped"), std::string::npos) << mRig.server().stderrText();
}

// A note from the unit right after a connection leaves at once, not with
// the next message. A note that comes before midiserver has taken in the
// connection (and so before it enables the source) waits in the unit's
// ring: here it comes just before the connection, so that it always does.
TEST_P(JackBridgeTest, TheFirstMessageAfterAConnectionLeavesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    auto probe = StartReceiver("-", 2);
    ASSERT_EQ(mRig.Sim({"inject", "0", "0", "903C40"}), 0);
    ASSERT_EQ(Run({"/usr/bin/jack_connect", kPort1Out, "olmar-jack-probe:in"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return ParseReceived(probe->stdoutText()).size() == 1; }, 10s))
        << probe->stdoutText() << mRig.server().stderrText();
    ASSERT_EQ(mRig.Sim({"inject", "0", "0", "803C00"}), 0);
    ASSERT_EQ(probe->wait(30s), 0) << probe->stdoutText() << probe->stderrText();
    const std::vector<Received> got = ParseReceived(probe->stdoutText());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hex, "903c40");
    EXPECT_EQ(got[1].hex, "803c00");
}

// A sysex longer than one port buffer takes (32 KiB with jackd2 and PipeWire
// alike) leaves in order, in pieces as large as the buffer allows. It comes
// in at the wire rate, in batches that fit the unit's input.
TEST_P(JackBridgeTest, ASysexLongerThanAPortBufferLeavesInPieces) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    auto probe = StartReceiver(kPort1Out, 1000);
    const size_t maxEvent = MaxEvent(*probe);
    ASSERT_GT(maxEvent, 300u) << probe->stdoutText();
    const std::vector<uint8_t> large = Sysex(maxEvent + 1000);
    const size_t pieces = (large.size() + maxEvent - 1) / maxEvent;
    constexpr size_t kBatch = 3000;
    constexpr int kSpacing = 330;  // µs a byte, a little slower than the wire
    for (size_t from = 0; from < large.size(); from += kBatch) {
        const std::vector<uint8_t> batch(large.begin() + from, large.begin() + std::min(large.size(), from + kBatch));
        ASSERT_EQ(mRig.Sim({"inject", "0", "0", Hex(batch), "--spacing-us", std::to_string(kSpacing)}), 0);
        const size_t arrived = from + batch.size();
        ASSERT_TRUE(WaitUntil(
            [&] {
                const json port = mRig.SimStatus()["boxes"][0]["ports"][0];
                return port.is_object() && port["bytesIn"].get<size_t>() + port["bytesLost"].get<size_t>() >= arrived;
            },
            30s, 20ms));
    }
    const json port = mRig.SimStatus()["boxes"][0]["ports"][0];
    // Until the piece with the F7 is there, whole (its line ends).
    const auto ended = [&] {
        const std::string text = probe->stdoutText();
        return text.size() > 3 && text.compare(text.size() - 3, 3, "f7\n") == 0;
    };
    const bool whole = WaitUntil(ended, 30s);
    const std::vector<Received> got = ParseReceived(probe->stdoutText());
    std::string sizes;
    for (const Received& r : got) sizes += std::to_string(r.hex.size() / 2) + " ";
    EXPECT_EQ(port["bytesLost"], 0);
    if (!whole || got.size() != pieces) {
        // A cycle the JACK server missed (a busy machine, a server not in
        // real time) loses what its buffers held, and only then may a piece
        // be missing: the pieces that came are still in order, each as it
        // stands in the message.
        const std::string said = probe->stderrText() + mRig.server().stderrText() + port.dump();
        ASSERT_NE(probe->stderrText().find("olmar-jack-probe: xrun"), std::string::npos)
            << "pieces of " << sizes << "bytes\n"
            << said;
        const std::string all = Hex(large);
        size_t at = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            at = all.find(got[i].hex, at);
            ASSERT_NE(at, std::string::npos) << "piece " << i << " out of order or not sent\n" << said;
            at += got[i].hex.size();
        }
        return;
    }
    std::string joined;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i + 1 < got.size()) {
            EXPECT_GE(got[i].hex.size(), 2 * (maxEvent - 256)) << "piece " << i;
        }
        joined += got[i].hex;
    }
    EXPECT_EQ(joined, Hex(large)) << "pieces of " << sizes << "bytes";
}

// Notes whose last bytes arrive 3 ms apart leave in order, about 3 ms of
// frames apart, not bunched at the start of a cycle. A packet that reaches
// midiserver after its cycle has begun leaves at frame 0 of the next, so a
// machine busy elsewhere (the other tests, four busy loops on two cores) can
// bunch one try: the spacing is checked roughly (within half of it), and
// has five tries. Its accuracy is for the benchmark.
TEST_P(JackBridgeTest, EventsLeaveAtTheFramesOfTheirTimes) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    constexpr int kNotes = 8;
    const long long spacing = 3 * kRate / 1000;  // frames
    std::string tries;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto probe = StartReceiver(kPort1Out, kNotes);
        std::vector<std::string> inject = {"inject", "0", "0"};
        for (int i = 0; i < kNotes; ++i) inject.push_back(i % 2 ? "803C00" : "903C40");
        inject.insert(inject.end(), {"--spacing-us", "1000"});
        ASSERT_EQ(mRig.Sim(inject), 0);
        ASSERT_EQ(probe->wait(30s), 0) << probe->stdoutText() << probe->stderrText();
        const std::vector<Received> got = ParseReceived(probe->stdoutText());
        ASSERT_EQ(got.size(), size_t(kNotes));
        // In order, as sent; the frames, as the probe reckons them from the
        // JACK server's frame counter, can be a cycle ahead when its callback
        // runs late (the server not real-time, the machine busy), so they
        // only count towards the spacing.
        bool spaced = true;
        for (int i = 0; i < kNotes; ++i) {
            ASSERT_EQ(got[i].hex, i % 2 ? "803c00" : "903c40") << "note " << i << "\n" << probe->stdoutText();
            if (i) spaced = spaced && std::llabs(got[i].frame - got[i - 1].frame - spacing) <= spacing / 2;
        }
        if (spaced) return;
        tries += "try " + std::to_string(attempt + 1) + ":\n" + probe->stdoutText();
    }
    ADD_FAILURE() << "no try left the notes about " << spacing << " frames apart\n" << tries;
}

// A clock, a note and a sysex from JACK at frames 0, 96 and 192 (2 ms
// apart) leave the unit's MIDI out 2 ms apart: their time stamps are the
// times of their frames, which the plug-in turns into the ring's delays. The
// clock goes first and is never held back.
TEST_P(JackBridgeTest, EventsFromJackLeaveTheUnitAtTheirFrames) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    std::string played;
    ASSERT_NO_FATAL_FAILURE(SendAndMonitor({"0:f8", "96:903c40", "192:f07d0102f7"}, 9, &played));

    const std::vector<json> bytes = MonitorLines(played);
    ASSERT_EQ(bytes.size(), 9u) << played;
    const std::vector<int> wanted = {0xF8, 0x90, 0x3C, 0x40, 0xF0, 0x7D, 0x01, 0x02, 0xF7};
    for (size_t i = 0; i < wanted.size(); ++i) EXPECT_EQ(bytes[i]["byte"], wanted[i]) << i;
    EXPECT_EQ(bytes[0]["delay"], 0);
    // 125-µs ticks; a server whose clock follows its estimate of the rate
    // (PipeWire) may put 2 ms of frames a little under 16 ticks.
    EXPECT_NEAR(bytes[1]["delay"].get<int>(), 16, 1);
    EXPECT_NEAR(bytes[4]["delay"].get<int>(), 16, 1);
    // The unit counts a delay from the start of the packet before.
    const auto nanos = [&](size_t i) { return double(bytes[i]["nanos"].get<long long>()); };
    EXPECT_NEAR(nanos(1) - nanos(0), 2000000, 250000) << played;
    EXPECT_NEAR(nanos(4) - nanos(1), 2000000, 250000) << played;
}

// A JACK client that leaves with notes on: they get their note-offs.
TEST_P(JackBridgeTest, NotesLeftOnByAJackClientThatGoesAreTurnedOff) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    std::string played;
    ASSERT_NO_FATAL_FAILURE(SendAndMonitor({"0:903c40", "10:913e40", "20:803c00"}, 12, &played));
    // The note still on when the probe left: 81 3E, with a release velocity of 64.
    EXPECT_EQ(MonitorBytes(played),
              (std::vector<int>{0x90, 0x3C, 0x40, 0x91, 0x3E, 0x40, 0x80, 0x3C, 0x00, 0x81, 0x3E, 0x40}));
}

// What the unit sends reaches JACK a cycle and a millisecond after it
// arrived: the out ports say so as their capture latency (256 + 48 frames),
// so that a recording application can put it back in place. What JACK sends
// leaves a millisecond after its frame: the in ports' playback latency.
TEST_P(JackBridgeTest, PortsTellTheirLatencies) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    const struct {
        std::string port, latency;
    } cases[] = {
        {kPort1Out, "capture latency = [ " + std::to_string(kPeriod + kRate / 1000) + " " +
                        std::to_string(kPeriod + kRate / 1000) + " ]"},
        {kPort1In, "playback latency = [ " + std::to_string(kRate / 1000) + " " + std::to_string(kRate / 1000) + " ]"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(Run({"/usr/bin/jack_lsp", "-l", c.port}, &out), 0) << out;
        EXPECT_NE(out.find(c.latency), std::string::npos) << out;
    }
}

// Ports for every online endpoint and none for an offline one (the plug-in
// finds its units when it starts: a midiserver started with a unit fewer
// keeps the missing one offline), there when the JACK server starts after
// midiserver, and back under the same names when it stops and starts again.
TEST_P(JackBridgeTest, PortsFollowTheSetupAndTheServer) {
    ASSERT_TRUE(mRig.StartSim({"--unit", "2:2", "--unit", "1:1"}));
    ASSERT_TRUE(mRig.StartServer()) << mRig.server().stderrText();
    EXPECT_NE(
        mRig.server().stderrText().find("midiserver: no JACK server is running; JACK MIDI ports once one starts\n"),
        std::string::npos)
        << mRig.server().stderrText();
    ASSERT_NO_FATAL_FAILURE(StartJack());
    const std::set<std::string> both = OnlinePorts();
    ASSERT_EQ(both.size(), 6u);
    std::set<std::string> seen;
    EXPECT_TRUE(PortsBecome(both, &seen)) << mRig.server().stderrText();

    StopJack();
    EXPECT_TRUE(WaitUntil(
        [&] { return mRig.server().stderrText().find("midiserver: the JACK server went away") != std::string::npos; },
        30s))
        << mRig.server().stderrText();
    EXPECT_TRUE(mRig.server().running());
    ASSERT_NO_FATAL_FAILURE(StartJack());
    EXPECT_TRUE(PortsBecome(both, &seen)) << mRig.server().stderrText();
    {
        auto probe = StartReceiver(kPort1Out, 1);
        ASSERT_EQ(mRig.Sim({"inject", "0", "0", "903C40"}), 0);
        ASSERT_EQ(probe->wait(30s), 0) << mRig.server().stderrText();
        const auto got = ParseReceived(probe->stdoutText());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].hex, "903c40");
    }

    ASSERT_EQ(mRig.StopServer(), 0) << mRig.lastServerErr();
    EXPECT_TRUE(PortsBecome({}, &seen));
    ASSERT_EQ(mRig.Sim({"detach", "--box", "1"}), 0);
    ASSERT_TRUE(mRig.StartServer()) << mRig.server().stderrText();
    const std::set<std::string> one = OnlinePorts();
    EXPECT_EQ(one.size(), 4u);
    EXPECT_TRUE(PortsBecome(one, &seen)) << mRig.server().stderrText();
    ASSERT_EQ(mRig.Devices("Kestrane1394 MIDI 02").size(), 1u);
    EXPECT_EQ(mRig.Devices("Kestrane1394 MIDI 02")[0]["offline"], true);
}

// Under a running midiserver, a unit attached gets its ports and one
// detached loses them, while the ports of the unit that stays keep their
// names and their connections through the driver's restart.
TEST_P(JackBridgeTest, PortsFollowUnitsAndKeepTheirConnections) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    const std::set<std::string> first = OnlinePorts();
    auto probe = StartReceiver(kPort1Out, 1);
    // Its port 2 has an in but no out: no JACK in port for it.
    ASSERT_EQ(mRig.Sim({"attach", "--out", "1", "--in", "2"}), 0);
    std::set<std::string> seen, both = first;
    both.insert({"midiserver:Kestrane1394 MIDI Device 02 Port 1 out",
                 "midiserver:Kestrane1394 MIDI Device 02 Port 1 in",
                 "midiserver:Kestrane1394 MIDI Device 02 Port 2 out"});
    EXPECT_TRUE(PortsBecome(both, &seen)) << mRig.server().stderrText();
    ASSERT_EQ(mRig.Sim({"detach", "--box", "1"}), 0);
    EXPECT_TRUE(PortsBecome(first, &seen)) << mRig.server().stderrText();
    ASSERT_EQ(mRig.Sim({"inject", "0", "0", "903C40"}), 0);
    ASSERT_EQ(probe->wait(30s), 0) << mRig.server().stderrText();
    const auto got = ParseReceived(probe->stdoutText());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hex, "903c40");
}

// A sysex from JACK reaches the unit whole, however long: one event up to
// what a port buffer takes, a longer one in the pieces its client writes, cycle
// after cycle; midiserver's queue gives it to the unit as the wire takes it.
TEST_P(JackBridgeTest, ASysexFromJackOfAnySizeReachesTheUnitWhole) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    for (const size_t size : {size_t(1100), size_t(2000), size_t(5000), size_t(40000)}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::vector<uint8_t> sysex = Sysex(size - 2);
        std::string played;
        ASSERT_NO_FATAL_FAILURE(SendAndMonitor({"0:" + Hex(sysex)}, size, &played));
        EXPECT_EQ(MonitorBytes(played), std::vector<int>(sysex.begin(), sysex.end()));
    }
    EXPECT_EQ(mRig.server().stderrText().find("dropped"), std::string::npos) << mRig.server().stderrText();
}

// However many notes a JACK client writes in one cycle, all reach the unit,
// at the wire's pace; when the client goes, at once or later, each note gets
// exactly one note-off, after its note-on.
TEST_P(JackBridgeTest, NotesFromJackAllReachTheUnitAndGetTheirNoteOffs) {
    ASSERT_NO_FATAL_FAILURE(StartAll({"--unit", "2:2"}));
    for (const size_t count : {size_t(330), size_t(2000)}) {
        SCOPED_TRACE(std::to_string(count) + " notes");
        std::vector<std::string> args;
        // PipeWire's JACK (0.3.65) loses a whole cycle of events that take
        // more than its buffer in its own form (24 bytes for a note): a
        // PipeWire client writes 2000 notes in two cycles.
        if (GetParam() == Backend::PipeWire) args.insert(args.end(), {"--per-cycle", "1000"});
        std::vector<int> ons;
        std::multiset<std::pair<int, int>> notes;
        for (size_t i = 0; i < count; ++i) {
            const int channel = int(i / 128), note = int(i % 128);
            args.push_back("0:" + Hex({uint8_t(0x90 | channel), uint8_t(note), 0x40}));
            ons.insert(ons.end(), {0x90 | channel, note, 0x40});
            notes.insert({channel, note});
        }
        std::string monitored;
        ASSERT_NO_FATAL_FAILURE(SendAndMonitor(args, 6 * count, &monitored));
        const std::vector<int> played = MonitorBytes(monitored);
        ASSERT_EQ(played.size(), 6 * count);
        EXPECT_EQ(std::vector<int>(played.begin(), played.begin() + long(3 * count)), ons);
        std::multiset<std::pair<int, int>> offs;
        for (size_t i = 3 * count; i + 2 < played.size(); i += 3) {
            EXPECT_EQ(played[i] & 0xF0, 0x80) << i;
            offs.insert({played[i] & 0x0F, played[i + 1]});
        }
        EXPECT_EQ(offs, notes);
    }
    EXPECT_EQ(mRig.server().stderrText().find("dropped"), std::string::npos) << mRig.server().stderrText();
}

INSTANTIATE_TEST_SUITE_P(Servers, JackBridgeTest, ::testing::Values(Backend::Jackd, Backend::PipeWire),
                         [](const ::testing::TestParamInfo<Backend>& server) {
                             return server.param == Backend::Jackd ? "jackd2" : "PipeWire";
                         });

}  // namespace
