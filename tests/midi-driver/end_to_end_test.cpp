// The plug-in loaded by the real midiserver, talking to olmar-sim.
#include "Rig.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>

using namespace olmar::test;
using nlohmann::json;

namespace {

const std::vector<std::string> kTwoBoxes = {"--unit", "2:3", "--unit", "1:1"};

std::vector<std::string> EntityNames(const json& device) {
    std::vector<std::string> names;
    for (const auto& e : device["entities"]) names.push_back(e["name"]);
    return names;
}

long long IntProperty(const json& object, const std::string& name) {
    const json& p = object["properties"];
    if (!p.is_object() || !p.contains(name) || !p[name].is_number_integer()) return -1;
    return p[name].get<long long>();
}

}  // namespace

TEST(EndToEnd, PublishesOneDevicePerBoxAndTakesThemOverAfterARestart) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim(kTwoBoxes));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();

    auto box1 = rig.Devices("Kestrane1394 MIDI 01");
    auto box2 = rig.Devices("Kestrane1394 MIDI 02");
    ASSERT_EQ(box1.size(), 1u) << rig.Setup().dump(2);
    ASSERT_EQ(box2.size(), 1u);
    EXPECT_EQ(box1[0]["manufacturer"], "Kestrane Audio Electronics, Inc.");
    EXPECT_EQ(box1[0]["model"], "Kestrane1394 MIDI 01");
    EXPECT_EQ(box1[0]["offline"], false);
    EXPECT_EQ(box2[0]["offline"], false);
    EXPECT_EQ(IntProperty(box1[0], "DiceMIDINumOutPorts"), 2);
    EXPECT_EQ(IntProperty(box1[0], "DiceMIDINumInPorts"), 3);
    EXPECT_EQ(IntProperty(box2[0], "DiceMIDINumOutPorts"), 1);
    EXPECT_EQ(IntProperty(box2[0], "DiceMIDINumInPorts"), 1);
    EXPECT_EQ(EntityNames(box1[0]),
              (std::vector<std::string>{"Kestrane1394 MIDI Device 01 Port 1", "Kestrane1394 MIDI Device 01 Port 2",
                                        "Kestrane1394 MIDI Device 01 Port 3"}));
    EXPECT_EQ(EntityNames(box2[0]), (std::vector<std::string>{"Kestrane1394 MIDI Device 02 Port 1"}));
    for (const auto& e : box1[0]["entities"]) {
        EXPECT_EQ(e["sources"].size(), 1u);
        EXPECT_EQ(e["destinations"].size(), 1u);
    }
    EXPECT_EQ(rig.server().stderrText().find("Vade1394REZI"), std::string::npos) << rig.server().stderrText();
    const pid_t serverPid = rig.server().pid();
    EXPECT_TRUE(rig.SimHasConnectionOf(serverPid));

    // Stop closes the connection.
    EXPECT_EQ(rig.StopServer(), 0) << rig.lastServerErr();
    EXPECT_TRUE(WaitUntil([&] { return !rig.SimHasConnectionOf(serverPid); }));

    // The remembered devices are taken over: same unique IDs, nothing new.
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    auto again1 = rig.Devices("Kestrane1394 MIDI 01");
    auto again2 = rig.Devices("Kestrane1394 MIDI 02");
    ASSERT_EQ(again1.size(), 1u);
    ASSERT_EQ(again2.size(), 1u);
    EXPECT_EQ(again1[0]["uniqueID"], box1[0]["uniqueID"]);
    EXPECT_EQ(again2[0]["uniqueID"], box2[0]["uniqueID"]);
    EXPECT_EQ(again1[0]["entities"][0]["destinations"][0]["uniqueID"],
              box1[0]["entities"][0]["destinations"][0]["uniqueID"]);
    EXPECT_EQ(again1[0]["offline"], false);
    EXPECT_EQ(rig.Setup()["devices"].size(), 2u);
    rig.StopServer();

    // Box 2 with another port count: its old device stays, offline, beside a new one.
    ASSERT_EQ(rig.Sim({"fault", "ports", "1", "1", "2"}), 0);
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    auto changed = rig.Devices("Kestrane1394 MIDI 02");
    ASSERT_EQ(changed.size(), 2u) << rig.Setup().dump(2);
    std::sort(changed.begin(), changed.end(), [](const json& a, const json& b) { return a["offline"] > b["offline"]; });
    EXPECT_EQ(changed[0]["uniqueID"], box2[0]["uniqueID"]);
    EXPECT_EQ(changed[0]["offline"], true);
    EXPECT_NE(changed[1]["uniqueID"], box2[0]["uniqueID"]);
    EXPECT_EQ(changed[1]["offline"], false);
    EXPECT_EQ(IntProperty(changed[1], "DiceMIDINumInPorts"), 2);
    EXPECT_EQ(EntityNames(changed[1]).size(), 2u);
    auto unchanged = rig.Devices("Kestrane1394 MIDI 01");
    ASSERT_EQ(unchanged.size(), 1u);
    EXPECT_EQ(unchanged[0]["uniqueID"], box1[0]["uniqueID"]);
}

TEST(EndToEnd, EveryStartFailureHasItsOwnMessage) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> faults;  // olmar-sim commands before midiserver starts
        bool withSim;
        const char* message;  // the one line on midiserver's standard error; empty: none
        size_t devices;
    };
    const std::string connect = "Vade1394REZI: Could not connect to the Kext.\n";
    const std::string version = "Vade1394REZI: Incompatible Kext version.\n";
    const std::string info = "Vade1394REZI: Unable to retrieve MIDI info. from Kext.\n";
    const std::string notification = "Vade1394REZI: Unable to set MIDI data received notification.\n";
    const std::vector<Case> cases = {
        {"no service", {}, false, connect.c_str(), 0},
        {"version one less", {{"fault", "version", "0x0002000D"}}, true, version.c_str(), 0},
        {"version one more", {{"fault", "version", "0x0002000F"}}, true, version.c_str(), 0},
        {"failing version query", {{"fault", "fail", "0"}}, true, version.c_str(), 0},
        {"failing MIDI information", {{"fault", "fail", "13"}}, true, info.c_str(), 0},
        {"short map", {{"fault", "map-size", "4267519"}}, true, info.c_str(), 0},
        {"failing callback registration", {{"fault", "fail", "17"}}, true, notification.c_str(), 0},
        {"no boxes", {{"fault", "num-boxes", "0"}}, true, "", 0},
        {"more boxes than the tables hold", {{"fault", "num-boxes", "9"}}, true, "", 5},
        {"more ports than the tables hold", {{"fault", "ports", "0", "40", "33"}}, true, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.withSim) {
            ASSERT_TRUE(rig.StartSim(kTwoBoxes));
            for (const auto& fault : c.faults) ASSERT_EQ(rig.Sim(fault), 0);
        }
        ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
        EXPECT_TRUE(rig.server().running());
        // A failed step undoes nothing: the connection stays open until Stop.
        const pid_t serverPid = rig.server().pid();
        if (c.withSim) {
            EXPECT_TRUE(rig.SimHasConnectionOf(serverPid));
        }
        const json setup = rig.Setup();
        ASSERT_TRUE(setup.is_object());
        EXPECT_EQ(setup["devices"].size(), c.devices);
        if (std::string(c.name) == "more ports than the tables hold") {
            auto box1 = rig.Devices("Kestrane1394 MIDI 01");
            ASSERT_EQ(box1.size(), 1u);
            EXPECT_EQ(box1[0]["entities"].size(), 32u);
            EXPECT_EQ(IntProperty(box1[0], "DiceMIDINumOutPorts"), 32);
        }
        EXPECT_EQ(rig.StopServer(), 0);
        if (c.withSim) {
            EXPECT_TRUE(WaitUntil([&] { return !rig.SimHasConnectionOf(serverPid); }));
        }
        std::string driverLines;
        size_t start = 0;
        const std::string& err = rig.lastServerErr();
        while (start < err.size()) {
            size_t end = err.find('\n', start);
            end = end == std::string::npos ? err.size() : end + 1;
            const std::string line = err.substr(start, end - start);
            if (line.rfind("Vade1394REZI", 0) == 0 || line.rfind("Could not", 0) == 0) driverLines += line;
            start = end;
        }
        EXPECT_EQ(driverLines, c.message) << err;
    }
}

namespace {

// The notes of a whole keyboard on every channel, or fewer: note-ons, one
// per channel and note, and what a release of them must hold.
std::vector<std::string> NoteOns(size_t count, std::multiset<std::pair<int, int>>* notes = nullptr) {
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i) {
        char word[8];
        std::snprintf(word, sizeof word, "9%X%02X40", unsigned(i / 128), unsigned(i % 128));
        words.push_back(word);
        if (notes) notes->insert({int(i / 128), int(i % 128)});
    }
    return words;
}

// The (channel, note) of every note-off among the bytes from `from` on.
std::multiset<std::pair<int, int>> NoteOffs(const std::vector<int>& bytes, size_t from) {
    std::multiset<std::pair<int, int>> offs;
    for (size_t i = from; i + 2 < bytes.size(); i += 3)
        if ((bytes[i] & 0xF0) == 0x80) offs.insert({bytes[i] & 0x0F, bytes[i + 1]});
    return offs;
}

Subprocess Monitor(Rig& rig, size_t bytes) {
    return Subprocess({BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0", "--count", std::to_string(bytes)},
                      rig.options());
}

const char kPort1[] = "Kestrane1394 MIDI Device 01 Port 1";

// One system exclusive message of `size` bytes, written to *file in dir;
// empty when it cannot be written.
std::vector<uint8_t> SysExDump(const TempDir& dir, size_t size, std::string* file) {
    std::vector<uint8_t> dump = {0xF0};
    for (size_t i = 0; dump.size() + 1 < size; ++i) dump.push_back(uint8_t((i * 7) % 128));
    dump.push_back(0xF7);
    *file = dir.file("dump.syx");
    FILE* out = std::fopen(file->c_str(), "wb");
    if (!out) return {};
    std::fwrite(dump.data(), 1, dump.size(), out);
    std::fclose(out);
    return dump;
}

}  // namespace

// What the output ring cannot take yet waits in midiserver and goes at the
// wire's pace: a list within the queue's bound is taken whole (exit 0) and
// arrives whole; what passes the bound is dropped, reported to its sender
// (exit 1) and counted on the destination; a panic discards what waits.
TEST(EndToEnd, TheOutputQueueTakesWhatFitsItsBoundAndReportsTheRest) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    // A packet of a system exclusive message: its F0 first, its F7 last.
    auto packet = [](size_t bytes, bool first, bool last) {
        return "," + std::string(first ? "F0" : "") + std::string(2 * (bytes - first - last), '1') +
               std::string(last ? "F7" : "");
    };

    // 1200 bytes, more than the ring's 1023: the rest follows as it drains.
    Subprocess monitor = Monitor(rig, 1200);
    ASSERT_TRUE(WaitForMonitor(monitor));
    std::string err;
    EXPECT_EQ(
        rig.Client({"send", kPort1, packet(400, true, false), packet(400, false, false), packet(400, false, true)},
                   nullptr, &err),
        0)
        << err;
    ASSERT_EQ(monitor.wait(std::chrono::seconds(60)), 0) << monitor.stderrText();
    std::vector<int> sysex(1200, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    EXPECT_EQ(MonitorBytes(monitor.stdoutText()), sysex);

    // Lists of 8 packets of 60000 bytes: two wait whole (about 5 minutes of
    // the wire), the third passes the bound at its second packet.
    std::vector<std::string> big(8, packet(60000, false, false));
    big.front() = packet(60000, true, false);
    big.back() = packet(60000, false, true);
    std::vector<std::string> args = {"send", kPort1};
    args.insert(args.end(), big.begin(), big.end());
    EXPECT_EQ(rig.Client(args, nullptr, &err), 0) << err;
    EXPECT_EQ(rig.Client(args, nullptr, &err), 0) << err;
    EXPECT_EQ(rig.Client(args, nullptr, &err), 1);
    EXPECT_NE(err.find("midiclient: dropped 7 of 8 packets: more than 1088 KiB waited for the output of \""),
              std::string::npos)
        << err;
    const json device = rig.Devices("Kestrane1394 MIDI 01").at(0);
    EXPECT_EQ(device["entities"][0]["destinations"][0]["dropped"], 7);
    EXPECT_EQ(device["entities"][0]["sources"][0]["dropped"], 0);
    EXPECT_TRUE(WaitUntil([&] {
        return rig.server().stderrText().find(" dropped 7 packets (more than 1088 KiB waited for its output)\n") !=
               std::string::npos;
    })) << rig.server().stderrText();

    // The panic goes ahead of what waits, which it discards.
    std::string out;
    EXPECT_EQ(rig.Client({"send", "--panic", kPort1}, &out, &err), 0) << err;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const json port = rig.SimStatus()["boxes"][0]["ports"][0];
            const std::string recent = port["recentOut"];
            return recent.size() >= 96 && recent.substr(recent.size() - 6) == "bf7b00";
        },
        std::chrono::seconds(30)));
}

// A sender's notes are let go of through the queue: when its connection
// ends, however it ends and however many notes it held (a release of them
// all is 6144 bytes, six rings' worth), one note-off per note follows its
// note-ons.
TEST(EndToEnd, NotesLeftOnGetTheirNoteOffsThroughTheQueue) {
    for (const size_t count : {size_t(342), size_t(2048)}) {
        SCOPED_TRACE(std::to_string(count) + " notes");
        Rig rig;
        ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
        ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
        std::multiset<std::pair<int, int>> notes;
        std::vector<std::string> args = {"send", kPort1, "--wait"};
        for (const std::string& word : NoteOns(count, &notes)) args.push_back(word);
        Subprocess monitor = Monitor(rig, 6 * count);
        ASSERT_TRUE(WaitForMonitor(monitor));
        // Killed while it waits for its notes to go (they have begun to
        // play): its connection just ends.
        std::unique_ptr<Subprocess> sender = rig.StartClient(args);
        ASSERT_TRUE(WaitUntil([&] { return !MonitorBytes(monitor.stdoutText()).empty(); }, std::chrono::seconds(30)))
            << sender->stderrText();
        sender->signal(SIGKILL);
        sender->wait();
        ASSERT_EQ(monitor.wait(std::chrono::seconds(60)), 0) << monitor.stderrText();
        const std::vector<int> played = MonitorBytes(monitor.stdoutText());
        ASSERT_EQ(played.size(), 6 * count);
        EXPECT_EQ(NoteOffs(played, 0).size(), count);
        EXPECT_EQ(NoteOffs(played, 3 * count), notes);
    }
}

// A panic goes ahead of what waits, which it discards: what the ring had
// taken plays, then a note-off for every note sent, then all notes off on
// every channel.
TEST(EndToEnd, APanicAfterAFloodSilencesAtOnce) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    std::multiset<std::pair<int, int>> notes;
    std::vector<std::string> args = {"send", kPort1, "--hold"};
    for (const std::string& word : NoteOns(2048, &notes)) args.push_back(word);
    Subprocess monitor({BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0"}, rig.options());
    ASSERT_TRUE(WaitForMonitor(monitor));
    std::string out, err;
    ASSERT_EQ(rig.Client(args, nullptr, &err), 0) << err;
    ASSERT_EQ(rig.Client({"send", "--panic", kPort1}, &out, &err), 0) << err;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<int> played = MonitorBytes(monitor.stdoutText());
            return played.size() >= 48 && played[played.size() - 3] == 0xBF;
        },
        std::chrono::seconds(30)));
    monitor.terminate();
    const std::vector<int> played = MonitorBytes(monitor.stdoutText());
    ASSERT_GE(played.size(), 6144u + 48u);
    const size_t offsAt = played.size() - 6144 - 48;
    EXPECT_EQ(offsAt % 3, 0u);
    EXPECT_LT(offsAt, 6144u);  // the rest discarded
    EXPECT_EQ(NoteOffs(std::vector<int>(played.begin(), played.begin() + long(offsAt)), 0).size(), 0u);
    EXPECT_EQ(NoteOffs(std::vector<int>(played.begin(), played.end() - 48), offsAt), notes);
    for (size_t channel = 0; channel < 16; ++channel) {
        const size_t at = played.size() - 48 + 3 * channel;
        EXPECT_EQ(played[at], int(0xB0 + channel));
        EXPECT_EQ(played[at + 1], 0x7B);
        EXPECT_EQ(played[at + 2], 0);
    }
}

// A large dump sent by send-sysex reaches the unit's MIDI output whole and
// in order: paced at the destination's speed (3125 bytes a second, the wire),
// or faster where the wire is (an unlimited olmar-sim, --speed), and paced by
// midiserver's queue when asked to go faster than the wire.
TEST(EndToEnd, SendSysExDeliversEveryByteInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> sim;
        size_t bytes;
        std::vector<std::string> speed;
    };
    const Case cases[] = {
        {"at the wire's speed", {"--unit", "1:1"}, 3000, {}},
        {"faster than the wire: midiserver's queue paces it", {"--unit", "1:1"}, 6000, {"--speed", "1000000"}},
        {"100 KB where the wire keeps up", {"--unit", "1:1", "--unlimited-rate"}, 100000, {"--speed", "400000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.StartSim(c.sim));
        ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
        TempDir dir;
        std::string file;
        const std::vector<uint8_t> dump = SysExDump(dir, c.bytes, &file);
        ASSERT_FALSE(dump.empty());

        Subprocess monitor(
            {BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0", "--count", std::to_string(dump.size())},
            rig.options());
        ASSERT_TRUE(WaitForMonitor(monitor));
        std::vector<std::string> args = {"send-sysex", "Kestrane1394 MIDI Device 01 Port 1", file};
        args.insert(args.end(), c.speed.begin(), c.speed.end());
        std::string err;
        // 400 requests of a piece each: on a busy machine, under the
        // sanitizers, far longer than the fraction of a second they take alone.
        ASSERT_EQ(rig.Client(args, nullptr, &err, std::chrono::seconds(180)), 0) << err;
        EXPECT_NE(err.find("midiclient: sent " + std::to_string(dump.size()) + " bytes (1 system exclusive message)"),
                  std::string::npos)
            << err;
        ASSERT_EQ(monitor.wait(std::chrono::seconds(60)), 0) << monitor.stderrText();
        const std::vector<int> bytes = MonitorBytes(monitor.stdoutText());
        const std::vector<uint8_t> played(bytes.begin(), bytes.end());
        EXPECT_TRUE(played == dump) << played.size() << " of " << dump.size() << " bytes";
        // Nothing was lost, so nothing is counted as lost.
        EXPECT_EQ(rig.Devices("Kestrane1394 MIDI 01").at(0)["entities"][0]["destinations"][0]["dropped"], 0);
    }
}

// SIGINT stops send-sysex after the piece under way and ends the message it
// cut short with F7: the unit's output ends with F7, and the summary says
// it was interrupted (exit 130).
TEST(EndToEnd, AnInterruptedSendSysExEndsTheMessageUnderWay) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    TempDir dir;
    std::string file;
    const std::vector<uint8_t> dump = SysExDump(dir, 5002, &file);
    ASSERT_FALSE(dump.empty());
    Subprocess monitor({BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0"}, rig.options());
    ASSERT_TRUE(WaitForMonitor(monitor));
    // Five seconds of sending: interrupted once its first bytes have played.
    std::unique_ptr<Subprocess> sender = rig.StartClient({"send-sysex", kPort1, file, "--speed", "1000"});
    ASSERT_TRUE(WaitUntil([&] { return !MonitorBytes(monitor.stdoutText()).empty(); }, std::chrono::seconds(30)))
        << sender->stderrText();
    sender->signal(SIGINT);
    EXPECT_EQ(sender->wait(std::chrono::seconds(30)), 130) << sender->stderrText();
    EXPECT_NE(sender->stderrText().find("midiclient: interrupted: sent "), std::string::npos) << sender->stderrText();
    EXPECT_NE(sender->stderrText().find("the one under way ended with F7"), std::string::npos) << sender->stderrText();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<int> played = MonitorBytes(monitor.stdoutText());
            return !played.empty() && played.back() == 0xF7;
        },
        std::chrono::seconds(30)));
    monitor.terminate();
    const std::vector<int> played = MonitorBytes(monitor.stdoutText());
    ASSERT_GE(played.size(), 2u);
    ASSERT_LT(played.size(), dump.size());
    EXPECT_EQ(std::vector<int>(played.begin(), played.end() - 1),
              std::vector<int>(dump.begin(), dump.begin() + long(played.size() - 1)));
}

// send --wait cut short by SIGINT while its list waits says what had been
// queued (exit 130); a panic then prints its reply, which says how many
// packets that waited it discarded.
TEST(EndToEnd, AnInterruptedSendWaitSaysWhatWasQueuedAndAPanicWhatItDiscarded) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    Subprocess monitor({BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0"}, rig.options());
    ASSERT_TRUE(WaitForMonitor(monitor));
    // Four seconds of the wire: 20 packets of 200 notes.
    std::vector<std::string> args = {"send", kPort1, "--wait"};
    std::string notes;
    for (int i = 0; i < 200; ++i) notes += "903C40";
    for (int i = 0; i < 20; ++i) args.push_back("," + notes);
    std::unique_ptr<Subprocess> sender = rig.StartClient(args);
    ASSERT_TRUE(WaitUntil([&] { return !MonitorBytes(monitor.stdoutText()).empty(); }, std::chrono::seconds(30)));
    sender->signal(SIGINT);
    EXPECT_EQ(sender->wait(std::chrono::seconds(30)), 130) << sender->stderrText();
    EXPECT_NE(sender->stderrText().find("midiclient: interrupted while waiting: sent 20 packets to \""),
              std::string::npos)
        << sender->stderrText();
    std::string out, err;
    EXPECT_EQ(rig.Client({"send", "--panic", kPort1}, &out, &err), 0) << err;
    EXPECT_NE(out.find("discarded"), std::string::npos) << out;
}

// What is not a file of system exclusive messages is refused before anything is sent.
TEST(EndToEnd, SendSysExRefusesWhatIsNotSysEx) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    struct Case {
        std::vector<uint8_t> bytes;
        const char* says;
    };
    const Case cases[] = {
        {{}, "the file is empty"},
        {{0xF0, 0x01, 0x80, 0xF7}, "byte 2 (80) is not a data byte"},
        {{0x01, 0xF0, 0xF7}, "byte 0 (01) is not a data byte"},
        {{0xF0, 0x01}, "the last message has no F7"},
        {{0xF0, 0xF0, 0xF7}, "byte 1 (F0) opens a message before"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string file = dir.file("bad.syx");
        FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_TRUE(out);
        if (!c.bytes.empty()) std::fwrite(c.bytes.data(), 1, c.bytes.size(), out);
        std::fclose(out);
        std::string err;
        EXPECT_EQ(rig.Client({"send-sysex", "Kestrane1394 MIDI Device 01 Port 1", file}, nullptr, &err), 2);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    EXPECT_EQ(rig.SimStatus()["boxes"][0]["ports"][0]["bytesOut"], 0);
}

// Notes held at the unit when midiserver stops get their note-offs at the
// unit's MIDI output before it exits: a few, and every note of every channel
// (6144 bytes of note-offs, two seconds of the wire, which it waits for).
TEST(EndToEnd, NotesHeldWhenMidiserverStopsAreTurnedOff) {
    {
        Rig rig;
        ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
        ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
        Subprocess monitor = Monitor(rig, 18);
        ASSERT_TRUE(WaitForMonitor(monitor));
        std::string err;
        ASSERT_EQ(rig.Client({"send", kPort1, "--hold", "90 3C 40", "90 40 40", "95 43 40"}, nullptr, &err), 0) << err;
        EXPECT_EQ(rig.StopServer(), 0) << rig.lastServerErr();
        ASSERT_EQ(monitor.wait(std::chrono::seconds(20)), 0) << monitor.stderrText();
        const std::vector<int> played = MonitorBytes(monitor.stdoutText());
        EXPECT_EQ(played, (std::vector<int>{0x90, 0x3C, 0x40, 0x90, 0x40, 0x40, 0x95, 0x43, 0x40, 0x80, 0x3C, 0x40,
                                            0x80, 0x40, 0x40, 0x85, 0x43, 0x40}));
    }
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    std::multiset<std::pair<int, int>> notes;
    std::vector<std::string> args = {"send", kPort1, "--hold", "--wait"};
    for (const std::string& word : NoteOns(2048, &notes)) args.push_back(word);
    Subprocess monitor = Monitor(rig, 2 * 6144);
    ASSERT_TRUE(WaitForMonitor(monitor));
    std::string err;
    ASSERT_EQ(rig.Client(args, nullptr, &err), 0) << err;
    EXPECT_EQ(rig.StopServer(), 0) << rig.lastServerErr();
    // Once midiserver is gone, what it handed over is in the unit's ring,
    // which drains on its own.
    ASSERT_EQ(monitor.wait(std::chrono::seconds(30)), 0) << monitor.stderrText();
    const std::vector<int> played = MonitorBytes(monitor.stdoutText());
    ASSERT_EQ(played.size(), 2 * 6144u);
    EXPECT_EQ(NoteOffs(played, 6144), notes);
}
