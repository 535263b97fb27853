// The plug-in under a running midiserver follows olmar-sim and its units:
// either may start first, olmar-sim may die and come back, units come and
// go with other port counts, and a port nobody heard for a while still
// hears the next byte. All of it with the real processes.
#include "Rig.h"

#include <csignal>
#include <fstream>
#include <sstream>

using namespace olmar::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kDevice = "Kestrane1394 MIDI 01";
const std::string kPort1 = "Kestrane1394 MIDI Device 01 Port 1";
const std::string kPort3 = "Kestrane1394 MIDI Device 01 Port 3";

// The device of that name that is online, or null.
json Online(Rig& rig, const std::string& name = kDevice) {
    for (const json& device : rig.Devices(name))
        if (device["offline"] == false) return device;
    return json();
}

bool AllOffline(Rig& rig) {
    const json setup = rig.Setup();
    if (!setup.is_object() || setup["devices"].empty()) return false;
    for (const json& device : setup["devices"])
        if (device["offline"] != true) return false;
    return true;
}

// The unique IDs of a device and of everything in it.
std::vector<long long> IDs(const json& device) {
    std::vector<long long> ids = {device["uniqueID"].get<long long>()};
    for (const json& entity : device["entities"]) {
        ids.push_back(entity["uniqueID"]);
        for (const char* kind : {"sources", "destinations"})
            for (const json& endpoint : entity[kind]) ids.push_back(endpoint["uniqueID"]);
    }
    return ids;
}

// The mappings of olmar-sim's shared MIDI memory in a process: the lines of
// its maps at offset 0, one a mapping however a write watch split it.
size_t SharedMappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, mode, offset, device, inode, path;
        fields >> range >> mode >> offset >> device >> inode >> path;
        if (path == "/memfd:olmar-midi" && std::stoull(offset, nullptr, 16) == 0) ++n;
    }
    return n;
}

// A note sent to port 1 comes back through the unit's loopback to a
// receiver of port 1 that is already running.
void NoteGoesRound(Rig& rig, Subprocess& receiver, const std::string& note) {
    ASSERT_EQ(rig.Client({"send", kPort1, "--hold", note}), 0);
    EXPECT_TRUE(WaitUntil([&] { return receiver.stdoutText().find(" " + note) != std::string::npos; }, 20s))
        << receiver.stdoutText() << receiver.stderrText() << rig.server().stderrText();
}

std::unique_ptr<Subprocess> Receive(Rig& rig, const std::string& source) {
    auto receiver = rig.StartClient({"receive", source});
    EXPECT_TRUE(WaitForLine(*receiver, "midiclient: receiving from", 30s, Stream::kErr)) << receiver->stderrText();
    return receiver;
}

// olmar-sim killed, or stopped: the devices go offline and sends are
// refused with the reason; started again, the same devices come back with
// the same IDs and a receiver that kept running hears the next note.
// midiclient restart does the same on demand.
void SimGoesAndComesBack(int signal) {
    Rig rig;
    const std::vector<std::string> units = {"--unit", "2:2", "--loopback"};
    ASSERT_TRUE(rig.StartSim(units));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    const json before = Online(rig);
    ASSERT_FALSE(before.is_null()) << rig.Setup().dump(2);
    auto receiver = Receive(rig, kPort1);

    rig.sim().signal(signal);
    rig.sim().wait();
    ASSERT_TRUE(WaitUntil([&] { return AllOffline(rig); }, 20s)) << rig.Setup().dump(2);
    std::string err;
    EXPECT_EQ(rig.Client({"send", kPort1, "90 3C 40"}, nullptr, &err), 1);
    EXPECT_NE(err.find("is offline"), std::string::npos) << err;
    std::string tree;
    ASSERT_EQ(rig.Client({"list"}, &tree), 0);
    EXPECT_NE(tree.find(" \"" + kDevice + "\" uniqueID " + std::to_string(IDs(before)[0]) + " offline"),
              std::string::npos)
        << tree;

    ASSERT_TRUE(rig.StartSim(units));
    ASSERT_TRUE(WaitUntil([&] { return !Online(rig).is_null(); }, 20s)) << rig.server().stderrText();
    EXPECT_EQ(IDs(Online(rig)), IDs(before));
    EXPECT_EQ(rig.Setup()["devices"].size(), 1u);
    NoteGoesRound(rig, *receiver, "90 3D 40");

    ASSERT_EQ(rig.Client({"restart"}, nullptr, &err), 0) << err;
    EXPECT_EQ(err, "midiclient: restarted 1 driver\n");
    EXPECT_EQ(IDs(Online(rig)), IDs(before));
    NoteGoesRound(rig, *receiver, "90 3E 40");
    EXPECT_TRUE(receiver->running());
    // The block of the olmar-sim that went went with its connection.
    EXPECT_EQ(SharedMappings(rig.server().pid()), 1u);
}

}  // namespace

// Whichever starts first, the unit is published and carries notes; one
// started later is published within seconds, not never.
TEST(Lifetime, EitherStartOrderPublishesTheUnit) {
    for (const bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "midiserver first" : "olmar-sim first");
        Rig rig;
        if (serverFirst) {
            ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
            EXPECT_TRUE(rig.Devices(kDevice).empty());
        }
        ASSERT_TRUE(rig.StartSim({"--unit", "2:2", "--loopback"}));
        if (!serverFirst) {
            ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
        }
        ASSERT_TRUE(WaitUntil([&] { return !Online(rig).is_null(); }, 20s)) << rig.server().stderrText();
        EXPECT_EQ(rig.Devices(kDevice).size(), 1u);
        auto receiver = Receive(rig, kPort1);
        NoteGoesRound(rig, *receiver, "90 3C 40");
    }
}

// Killed (SIGKILL) or stopped (SIGTERM), the same.
TEST(Lifetime, OlmarSimKilledAndStartedAgainUnderARunningServer) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        ASSERT_NO_FATAL_FAILURE(SimGoesAndComesBack(signal));
    }
}

// Each restart closes the connection, and the shared memory mapped through
// it goes with it: twenty restarts leave the one mapping of the last start,
// and the driver started after them still carries notes.
TEST(Lifetime, RestartsLeaveOneMappingOfTheSharedMemory) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1", "--loopback"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    ASSERT_FALSE(Online(rig).is_null()) << rig.Setup().dump(2);
    auto receiver = Receive(rig, kPort1);
    const pid_t server = rig.server().pid();
    EXPECT_EQ(SharedMappings(server), 1u);
    for (int i = 0; i < 20; ++i) {
        std::string err;
        ASSERT_EQ(rig.Client({"restart"}, nullptr, &err), 0) << err;
    }
    EXPECT_EQ(SharedMappings(server), 1u);
    NoteGoesRound(rig, *receiver, "90 3C 40");
}

// A detached unit's device goes offline; attached again with other port
// counts it is published with the ports it has, and an endpoint of a port
// it lacks is offline: a send there is refused with the reason. Attached
// again as it was, the first device comes back with its IDs.
TEST(Lifetime, UnitsDetachedAndAttachedAreShownAsTheyAre) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "2:3"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    const json first = Online(rig);
    ASSERT_FALSE(first.is_null());
    // Port 3 has an in but no out.
    ASSERT_EQ(first["entities"].size(), 3u);
    EXPECT_EQ(first["entities"][2]["destinations"][0]["offline"], true);
    EXPECT_EQ(first["entities"][2]["sources"][0]["offline"], false);
    std::string err, tree;
    EXPECT_EQ(rig.Client({"send", kPort3, "90 3C 40"}, nullptr, &err), 1);
    EXPECT_NE(err.find("is offline"), std::string::npos) << err;
    ASSERT_EQ(rig.Client({"list"}, &tree), 0);
    EXPECT_NE(
        tree.find(" \"" + kPort3 + "\" uniqueID " +
                  std::to_string(first["entities"][2]["destinations"][0]["uniqueID"].get<long long>()) + " offline\n"),
        std::string::npos)
        << tree;

    ASSERT_EQ(rig.Sim({"detach", "--box", "0"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return AllOffline(rig); }, 20s)) << rig.Setup().dump(2);

    ASSERT_EQ(rig.Sim({"attach", "--out", "4", "--in", "1"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Online(rig).is_null(); }, 20s)) << rig.server().stderrText();
    const json other = Online(rig);
    EXPECT_NE(other["uniqueID"], first["uniqueID"]);
    ASSERT_EQ(other["entities"].size(), 4u);
    for (size_t port = 0; port < 4; ++port) {
        EXPECT_EQ(other["entities"][port]["destinations"][0]["offline"], false) << port;
        EXPECT_EQ(other["entities"][port]["sources"][0]["offline"], port >= 1) << port;
    }
    EXPECT_EQ(rig.Client({"send", kPort3, "90 3C 40"}), 0) << "the new port 3 has an out";

    ASSERT_EQ(rig.Sim({"detach"}), 0);
    ASSERT_EQ(rig.Sim({"attach", "--out", "2", "--in", "3"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return Online(rig)["uniqueID"] == first["uniqueID"]; }, 20s)) << rig.Setup().dump(2);
    EXPECT_EQ(IDs(Online(rig)), IDs(first));
    EXPECT_EQ(rig.Devices(kDevice).size(), 2u);
}

// A port that filled while nobody received it: its ring is read once a
// receiver comes, what did not fit is counted, and the next byte arrives.
TEST(Lifetime, APortFilledUnheardHearsTheNextByte) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "2:2"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    std::string clocks;
    for (int i = 0; i < 1100; ++i) clocks += "F8";
    ASSERT_EQ(rig.Sim({"inject", "0", "0", clocks}), 0);
    ASSERT_TRUE(WaitUntil([&] { return rig.SimStatus()["boxes"][0]["ports"][0]["bytesLost"] == 1100 - 1023; }, 20s))
        << rig.SimStatus().dump();

    auto receiver = Receive(rig, kPort1);
    ASSERT_EQ(rig.Sim({"inject", "0", "0", "B0 07 44"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return receiver->stdoutText().find(" B0 07 44\n") != std::string::npos; }, 20s))
        << receiver->stdoutText().size() << " bytes of output\n"
        << rig.server().stderrText();
    // What waited came first, in order.
    const std::string out = receiver->stdoutText();
    size_t heard = 0;
    for (size_t at = out.find(" F8\n"); at != std::string::npos; at = out.find(" F8\n", at + 1)) ++heard;
    EXPECT_EQ(heard, 1023u);
    EXPECT_GT(out.find(" B0 07 44\n"), out.rfind(" F8\n"));
}
