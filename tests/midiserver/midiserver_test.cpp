// midiserver and midiclient as a user runs them, around the loopback test
// driver: listing, sending and receiving, remembering devices across runs,
// and refusing bad input and bad bundles while carrying on.
#include "HostileSetups.h"
#include "MIDIWire.h"
#include "SharedStream.h"
#include "Refusals.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <poll.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace olmar::test;
namespace wire = olmar::midi::wire;
using namespace std::chrono_literals;

// The search resumes one character after each hit, so overlapping hits count too: "xx" is found
// twice in "xxx". Callers that want an exact count use text that cannot overlap itself or is set
// apart by other characters.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class MIDIServer : public ::testing::Test {
protected:
    TempDir mRuntime;
    TempDir mData;
    std::unique_ptr<Subprocess> mServer;
    std::vector<std::string> mWrapper;  // what midiserver is started through, if anything
    bool mNameSetup = true;  // false: midiserver finds its setup file itself

    std::string SetupPath() const { return mData.file("midisetup.plist"); }

    // The caller's variables go in first and the two below are written over them, so a test can
    // add to the environment but cannot point a process at another runtime folder or JACK server
    // by accident.
    Subprocess::Options Env(std::map<std::string, std::string> more = {}) const {
        Subprocess::Options options;
        options.env = std::move(more);
        options.env["OLMAR_RUNTIME_DIR"] = mRuntime.path();
        // No JACK server by this name: a developer's own JACK stays out of these tests.
        options.env["JACK_DEFAULT_SERVER"] = "olmar-none-" + std::to_string(getpid());
        return options;
    }

    void StartServer(const std::string& drivers = DRIVERS_GOOD, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = mWrapper;
        argv.insert(argv.end(), {BinPath("midiserver"), "--drivers", drivers});
        if (mNameSetup) argv.push_back("--setup=" + SetupPath());
        mServer = std::make_unique<Subprocess>(argv, Env(env));
        ASSERT_TRUE(WaitUntil(
            [&] {
                return mServer->stdoutText().find("midiserver: ready\n") != std::string::npos || !mServer->running();
            },
            30s))
            << mServer->stderrText();
        ASSERT_TRUE(mServer->running()) << mServer->stderrText();
    }

    // SIGTERM; the server must end cleanly. Its standard error is returned.
    std::string StopServer() {
        EXPECT_EQ(mServer->terminate(30s), 0);
        // Read after the process has ended, so that the lines written while shutting down are in
        // it, and before reset destroys the object that holds them.
        std::string err = mServer->stderrText();
        mServer.reset();
        return err;
    }

    // Runs midiclient to its end and returns its exit status. A receiver without a count would not
    // end by itself, so those go through StartReceiver.
    int Client(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
        std::vector<std::string> argv = {BinPath("midiclient")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string o, e;
        const int status = RunProgram(argv, &o, &e, Env(), 30s);
        if (out) *out = o;
        if (err) *err = e;
        return status;
    }

    std::string List(bool json) {
        std::string out, err;
        // EXPECT rather than ASSERT, here and in the other helpers that return a value: ASSERT
        // returns without one and compiles in void functions only.
        EXPECT_EQ(
            Client(json ? std::vector<std::string>{"list", "--json"} : std::vector<std::string>{"list"}, &out, &err), 0)
            << err;
        return out;
    }

    // The unique ID of the first endpoint of that kind and name in list --json.
    std::string EndpointID(const std::string& kind, const std::string& name) {
        // Here kind is the key in the JSON, "sources" or "destinations". Devices are searched in
        // the order listed. When nothing matches, the test is marked failed and goes on with "0".
        const std::string text = List(true);
        const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
        for (const auto& device : json["devices"])
            for (const auto& entity : device["entities"])
                for (const auto& endpoint : entity[kind])
                    if (endpoint["name"] == name) return std::to_string(endpoint["uniqueID"].get<int32_t>());
        ADD_FAILURE() << "no " << kind << " named " << name << " in " << text;
        return "0";
    }

    bool ServerSaid(const std::string& line) {
        // Looks through all that the server has written since it started, not just what is new: a
        // line from an earlier step satisfies it at once. Where a repeat matters, the tests use
        // Count on the whole text.
        return WaitUntil([&] { return mServer->stderrText().find(line) != std::string::npos; }, 30s);
    }

    // A connection to the server made by hand; -1 when it cannot be made.
    int Dial() {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path that does not fit sun_path (108 bytes on Linux) and still ends it
        // with a zero, so the runtime folder's path has to be short for the connection to succeed.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mRuntime.file("midiserver.sock").c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        return -1;
    }

    // Three sends of 40000 clocks to the port: far more than a receiving
    // connection's queue and its socket's buffers hold.
    void Flood(const std::string& port) {
        // The leading comma makes each clock a packet of its own; without it the words would be
        // joined into one packet. Many small packets are what fills a queue.
        const std::vector<std::string> flood(40000, ",F8");
        for (int round = 0; round < 3; ++round) {
            std::vector<std::string> args = {"send", port};
            args.insert(args.end(), flood.begin(), flood.end());
            // Fatal only to this helper, hence the ASSERT_NO_FATAL_FAILURE around its calls.
            ASSERT_EQ(Client(args), 0);
        }
    }

    // A receiving connection made by hand, which then reads nothing; -1 if refused.
    int StuckReceiver(char request, const std::vector<uint8_t>& payload) {
        const int fd = Dial();
        char type = 0;
        std::vector<uint8_t> reply;
        std::string error;
        // The reply is read before returning, so the server has accepted the request by the time a
        // test starts sending. Nothing reads the socket after that, and what the server writes
        // piles up. The caller closes the descriptor.
        if (fd < 0 || !wire::WriteFrame(fd, request, payload.data(), payload.size()) ||
            !wire::ReadFrame(fd, &type, &reply, &error) || type != wire::kDone) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::unique_ptr<Subprocess> StartReceiver(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {BinPath("midiclient"), "receive"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto receiver = std::make_unique<Subprocess>(argv, Env());
        // Waits for the client's own word that it is receiving. A packet sent before that would be
        // lost to it, and a test that counts packets would wait in vain.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return receiver->stderrText().find("midiclient: receiving from") != std::string::npos ||
                       !receiver->running();
            },
            30s));
        EXPECT_TRUE(receiver->running()) << receiver->stderrText();
        return receiver;
    }
};

TEST_F(MIDIServer, ListShowsTheDriversDevicesAsATreeAndAsJSON) {
    StartServer();
    const std::string tree = List(false);
    EXPECT_TRUE(std::regex_search(
        tree,
        std::regex("^Device 1 \"Olmar Loopback\" uniqueID -?[0-9]+ online driver org\\.olmar\\.test\\.Loopback\n")))
        << tree;
    EXPECT_NE(tree.find("    manufacturer = \"Olmar Test\"\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("    LoopbackPorts = 2\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("    LoopbackNote = \"echoes what it gets\"\n"), std::string::npos) << tree;
    EXPECT_TRUE(std::regex_search(tree, std::regex("\n  Entity 1:2 \"Loopback Port 2\" uniqueID -?[0-9]+\n"
                                                   "    Source 2 \"Loopback Port 2\" uniqueID -?[0-9]+\n"
                                                   "    Destination 2 \"Loopback Port 2\" uniqueID -?[0-9]+\n")))
        << tree;

    // Without a JACK server one quiet line says so, without libjack's own chatter.
    EXPECT_NE(mServer->stderrText().find("midiserver: no JACK server is running; JACK MIDI ports once one starts\n"),
              std::string::npos);
    EXPECT_EQ(mServer->stderrText().find("Cannot connect"), std::string::npos) << mServer->stderrText();

    const std::string text = List(true);
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << text;
    ASSERT_EQ(json["devices"].size(), 1u) << text;
    const nlohmann::json& device = json["devices"][0];
    EXPECT_EQ(device["name"], "Olmar Loopback");
    EXPECT_EQ(device["manufacturer"], "Olmar Test");
    EXPECT_EQ(device["model"], "Loopback");
    EXPECT_TRUE(device["uniqueID"].is_number_integer());
    EXPECT_EQ(device["offline"], false);
    EXPECT_EQ(device["driver"], "org.olmar.test.Loopback");
    EXPECT_EQ(device["properties"]["LoopbackPorts"], 2);
    ASSERT_EQ(device["entities"].size(), 2u) << text;
    for (size_t e = 0; e < 2; ++e) {
        const std::string port = "Loopback Port " + std::to_string(e + 1);
        const nlohmann::json& entity = device["entities"][e];
        EXPECT_EQ(entity["name"], port);
        for (const char* kind : {"sources", "destinations"}) {
            ASSERT_EQ(entity[kind].size(), 1u) << text;
            EXPECT_EQ(entity[kind][0]["name"], port);
            EXPECT_EQ(entity[kind][0]["dropped"], 0);
        }
    }
}

TEST_F(MIDIServer, PacketsSentToADestinationComeBackFromItsSourceWithTheirTimes) {
    StartServer();
    ASSERT_TRUE(ServerSaid("Loopback: created device"));
    // Four packets: three from the first send, stamped 1000, 1200 and 1300, and the sysex stamped
    // 77.
    auto receiver = StartReceiver({"Loopback Port 2", "--count=4"});
    EXPECT_TRUE(ServerSaid("Loopback: EnableSource port 2 on on the start thread\n"));

    std::string err;
    // The words "80", "3C" and "00" join into one packet, since only a time stamp or a comma
    // starts a new one. That note off also ends the note begun at 1000, so the sender leaves
    // nothing held and no release adds a fifth packet.
    ASSERT_EQ(Client({"send", "Loopback Port 2", "@1000", "90 3C 40", "@1200", "F8", "@1300", "80", "3C", "00"},
                     nullptr, &err),
              0)
        << err;
    // By unique ID, with one time stamp for the whole list.
    ASSERT_EQ(
        Client({"send", EndpointID("destinations", "Loopback Port 2"), "--time", "77", "F0 01 02 F7"}, nullptr, &err),
        0)
        << err;
    // The receiver ends by itself at its fourth packet, which leaves the source without a receiver
    // and turns it off.
    ASSERT_EQ(receiver->wait(30s), 0) << receiver->stderrText();
    EXPECT_EQ(receiver->stdoutText(), "1000 90 3C 40\n1200 F8\n1300 80 3C 00\n77 F0 01 02 F7\n");
    EXPECT_TRUE(ServerSaid("Loopback: EnableSource port 2 off on the start thread\n"));

    // With nobody receiving, the source is off and the driver drops what it gets.
    ASSERT_EQ(Client({"send", "Loopback Port 2", "90 3C 40"}), 0);
    // Shows that a send to a destination succeeds whether or not anybody listens to the source
    // that echoes it.
    EXPECT_TRUE(ServerSaid("Loopback: port 2 is disabled; dropped 1 packets\n"));
}

TEST_F(MIDIServer, ASourceStaysEnabledWhileAnyClientReceives) {
    StartServer();
    // Four receivers, more than a route keeps beside its lock; the second
    // leaves after one list and the rest close up behind it.
    auto first = StartReceiver({"Loopback Port 1"});
    auto second = StartReceiver({"Loopback Port 1", "--count", "1"});
    auto third = StartReceiver({"Loopback Port 1"});
    auto fourth = StartReceiver({"Loopback Port 1"});
    const std::vector<Subprocess*> staying = {first.get(), third.get(), fourth.get()};
    // A program change, here and in the sends below, leaves no note held, so nothing follows when
    // the sender goes and the outputs can be compared whole.
    ASSERT_EQ(Client({"send", "Loopback Port 1", "@5 C0 05"}), 0);
    // The second receiver has to be gone before the next send, which then goes through the list of
    // receivers with its place closed up.
    ASSERT_EQ(second->wait(30s), 0);
    EXPECT_EQ(second->stdoutText(), "5 C0 05\n");
    for (Subprocess* receiver : staying)
        ASSERT_TRUE(WaitUntil([&] { return receiver->stdoutText() == "5 C0 05\n"; }, 30s)) << receiver->stdoutText();

    ASSERT_EQ(Client({"send", "Loopback Port 1", "@6 C0 06"}), 0);
    for (Subprocess* receiver : staying)
        ASSERT_TRUE(WaitUntil([&] { return receiver->stdoutText() == "5 C0 05\n6 C0 06\n"; }, 30s))
            << receiver->stdoutText();
    // Without a count, SIGINT is the normal way to end a receiver, and the status is 0.
    third->signal(SIGINT);
    fourth->signal(SIGINT);
    EXPECT_EQ(third->wait(30s), 0);
    EXPECT_EQ(fourth->wait(30s), 0);
    ASSERT_EQ(Client({"send", "Loopback Port 1", "@7 C0 07"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return first->stdoutText() == "5 C0 05\n6 C0 06\n7 C0 07\n"; }, 30s))
        << first->stdoutText();
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(30s), 0);
    ASSERT_TRUE(ServerSaid("EnableSource port 1 off"));
    const std::string err = mServer->stderrText();
    // One on and one off for four receivers: the driver hears of the first to come and the last to
    // go, not of those between.
    EXPECT_EQ(Count(err, "EnableSource port 1 on"), 1) << err;
    EXPECT_EQ(Count(err, "EnableSource port 1 off"), 1) << err;
}

// midiclient restart under a sender and a receiver loses nothing: what the
// connection sends while the driver stops and starts again waits for it
// (every send is answered done), the receiver stays, and the driver is
// asked to enable its source again each time.
TEST_F(MIDIServer, ARestartUnderASenderAndAReceiverLosesNothing) {
    StartServer();
    ASSERT_TRUE(ServerSaid("Loopback: created device"));
    auto receiver = StartReceiver({"Loopback Port 1"});
    const int fd = Dial();
    ASSERT_GE(fd, 0);
    std::atomic<int> restarts{0};
    std::atomic<bool> sending{true};
    std::thread restarter([&] {
        for (std::string err; sending; ++restarts) EXPECT_EQ(Client({"restart"}, nullptr, &err), 0) << err;
    });
    std::string expected, error;
    auto send = [&](int n) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", n % 128);
        std::vector<uint8_t> list, request, reply;
        ASSERT_TRUE(wire::ParsePackets({"@" + std::to_string(n + 1), "C0", hex}, 0, &list, &error)) << error;
        ASSERT_TRUE(wire::SendRequest("Loopback Port 1", list.data(), list.size(), &request));
        ASSERT_TRUE(wire::WriteFrame(fd, wire::kSend, request.data(), request.size()));
        char type = 0;
        ASSERT_TRUE(wire::ReadFrame(fd, &type, &reply, &error)) << error;
        ASSERT_EQ(type, wire::kDone) << std::string(reply.begin(), reply.end());
        expected += std::to_string(n + 1) + " C0 " + hex + "\n";
    };
    int n = 0;
    // The restarts end whatever becomes of the sends.
    [&] {
        for (; n < 100 || restarts < 10; ++n) ASSERT_NO_FATAL_FAILURE(send(n));
    }();
    sending = false;
    restarter.join();
    ASSERT_FALSE(HasFatalFailure());
    // The driver hands back what it took before a Stop with its next echo.
    ASSERT_NO_FATAL_FAILURE(send(n));
    close(fd);
    EXPECT_TRUE(WaitUntil([&] { return receiver->stdoutText() == expected; }, 30s))
        << Count(receiver->stdoutText(), "\n") << " of " << n + 1 << " came";
    EXPECT_TRUE(receiver->running());
    const std::string err = mServer->stderrText();
    EXPECT_GE(Count(err, "Loopback: Stop"), 10) << err;
    EXPECT_EQ(Count(err, "EnableSource port 1 on"), Count(err, "Loopback: Stop") + 1) << err;
}

// One connection's sends, written at once, to destinations in turn, again,
// and to one it cannot find: each reply, in order, names the destination
// of its own request, and each packet reaches that one.
TEST_F(MIDIServer, SendsOfOneConnectionToDestinationsInTurnEachGoWhereTheySay) {
    StartServer();
    const std::string one = "Loopback Port 1", two = "Loopback Port 2";
    // Covers a change of destination, the same one twice running, and a refused name between two
    // good ones. Each port occurs five times, which is the count both receivers wait for.
    const std::vector<std::string> order = {one, two, one, two, one, one, "No Such Port", two, two, one, two};
    auto receiveOne = StartReceiver({one, "--count", "5"});
    auto receiveTwo = StartReceiver({two, "--count", "5"});
    std::vector<uint8_t> requests;
    std::string wantOne, wantTwo;
    for (size_t i = 0; i < order.size(); ++i) {
        // The number of the request serves as time stamp and as data, so a line that reaches the
        // wrong port or comes out of order shows which request it was. Request 2 goes to port 2
        // and is printed as "2 C0 02".
        const uint8_t program = static_cast<uint8_t>(i + 1);
        // A packet list as it goes over the wire, lowest byte first: a count of 1 in four bytes,
        // the time in eight, the length 2 in two, then the two bytes of the message.
        const uint8_t list[] = {1, 0, 0, 0, program, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0xC0, program};
        std::vector<uint8_t> payload;
        ASSERT_TRUE(wire::SendRequest(order[i], list, sizeof list, &payload));
        wire::AppendFrame(&requests, wire::kSend, payload.data(), payload.size());
        char line[32];
        std::snprintf(line, sizeof line, "%u C0 %02X\n", program, program);
        if (order[i] == one) wantOne += line;
        if (order[i] == two) wantTwo += line;
    }
    const int fd = Dial();
    ASSERT_GE(fd, 0);
    // All requests are written before any reply is read, so the server finds several waiting and
    // has to keep each with its own destination.
    ASSERT_TRUE(wire::WriteBytes(fd, requests));
    for (const std::string& name : order) {
        char type = 0;
        std::vector<uint8_t> body;
        std::string error;
        ASSERT_TRUE(wire::ReadFrame(fd, &type, &body, &error)) << error;
        const std::string text(body.begin(), body.end());
        // A refusal leaves the connection open: the replies to the requests after it are still
        // expected.
        if (name == "No Such Port") {
            EXPECT_EQ(type, wire::kRefused) << text;
            EXPECT_NE(text.find(name), std::string::npos) << text;
        } else {
            EXPECT_EQ(type, wire::kDone) << text;
            EXPECT_NE(text.find("sent 1 packets to \"" + name + "\""), std::string::npos) << text;
        }
    }
    close(fd);
    ASSERT_EQ(receiveOne->wait(30s), 0);
    ASSERT_EQ(receiveTwo->wait(30s), 0);
    EXPECT_EQ(receiveOne->stdoutText(), wantOne);
    EXPECT_EQ(receiveTwo->stdoutText(), wantTwo);
}

// How a receiver ends besides its count: its reader going (a pipe into head,
// with traffic flowing) ends it with 0; SIGINT before its count is reached
// ends it with 130, what it had printed flushed.
TEST_F(MIDIServer, AReceiverEndsWhenItsReaderGoesAndSaysWhenCutShort) {
    StartServer();
    const std::string command = "set -o pipefail; '" + BinPath("midiclient") + "' receive 'Loopback Port 1' | head -1";
    Subprocess piped({"/bin/bash", "-c", command}, Env());
    ASSERT_TRUE(WaitForLine(piped, "midiclient: receiving from", 30s, Stream::kErr));
    for (int i = 0; i < 400 && piped.running(); ++i) {
        ASSERT_EQ(Client({"send", "Loopback Port 1", "--hold", "C0 05"}), 0);
        std::this_thread::sleep_for(50ms);  // paces the traffic until head has gone
    }
    EXPECT_EQ(piped.wait(30s), 0) << piped.stderrText();
    EXPECT_EQ(Count(piped.stdoutText(), "\n"), 1) << piped.stdoutText();

    auto counting = StartReceiver({"Loopback Port 1", "--count", "5"});
    ASSERT_EQ(Client({"send", "Loopback Port 1", "@5 C0 05"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return counting->stdoutText() == "5 C0 05\n"; }, 30s)) << counting->stdoutText();
    counting->signal(SIGINT);
    EXPECT_EQ(counting->wait(30s), 130);
    EXPECT_EQ(counting->stdoutText(), "5 C0 05\n");
}

// A receiver that reads nothing: its queue fills and overflows, while the
// driver thread goes on serving everyone else.
TEST_F(MIDIServer, AReceiverThatStopsReadingNeverHoldsUpTheDriver) {
    StartServer();
    const std::string port = "Loopback Port 1";
    // The payload of a kReceive request is the bare name, without a length or a terminating zero.
    const int stuck = StuckReceiver(wire::kReceive, std::vector<uint8_t>(port.begin(), port.end()));
    ASSERT_GE(stuck, 0);

    ASSERT_NO_FATAL_FAILURE(Flood("Loopback Port 1"));
    EXPECT_TRUE(ServerSaid("midiserver: a client receiving from \"Loopback Port 1\""));
    // Looked for apart from the start of the message, because the number between them depends on
    // how much the queue and the socket took.
    EXPECT_TRUE(ServerSaid(" packets (it fell behind)\n"));

    // The driver thread still enables sources and delivers.
    auto other = StartReceiver({"Loopback Port 2", "--count", "1"});
    ASSERT_EQ(Client({"send", "Loopback Port 2", "--hold", "@9 90 3C 40"}), 0);
    ASSERT_EQ(other->wait(30s), 0);
    EXPECT_EQ(other->stdoutText(), "9 90 3C 40\n");
    close(stuck);
    // The stuck connection was the only receiver of port 1, so the source goes off once the server
    // notices the close.
    EXPECT_TRUE(ServerSaid("EnableSource port 1 off"));
}

// A client that breaks its ring's counters loses its own stream, told by
// the ring and the socket's end; other receivers of the source lose nothing.
TEST_F(MIDIServer, AClientThatBreaksItsSharedRingLosesOnlyItsOwnStream) {
    StartServer();
    const std::string port = "Loopback Port 1";
    auto other = StartReceiver({port, "--count", "2"});
    std::string error;
    wire::Doorbell doorbell;
    ASSERT_TRUE(doorbell.Open(&error)) << error;
    const int fd = Dial();
    // A shared receive wraps another request: its first byte says which one it stands for, and the
    // rest is that request's payload, here the name of the source.
    std::vector<uint8_t> request = {uint8_t(wire::kReceive)};
    request.insert(request.end(), port.begin(), port.end());
    ASSERT_TRUE(wire::WriteFrameWith(fd, wire::kReceiveShared, request.data(), request.size(), doorbell.fd()));
    char reply = 0;
    std::vector<uint8_t> body;
    int ring = -1;
    // The doorbell went out beside the request, and the ring's descriptor comes back beside the
    // reply. The check of ring below tells a reply without a descriptor from one with it.
    ASSERT_TRUE(wire::ReadFrameWith(fd, &reply, &body, &ring, &error)) << error;
    ASSERT_EQ(reply, wire::kDone) << std::string(body.begin(), body.end());
    ASSERT_GE(ring, 0);
    auto* header =
        static_cast<wire::RingHeader*>(mmap(nullptr, wire::kSharedPage, PROT_READ | PROT_WRITE, MAP_SHARED, ring, 0));
    ASSERT_NE(header, MAP_FAILED);
    header->tail.store(uint64_t(1) << 40);  // past anything written

    // The damage is done before this send, so the server meets the bad counter while it has a
    // packet to put in the ring.
    ASSERT_EQ(Client({"send", port, "--hold", "@7 C0 05"}), 0);
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 30000), 1);
    char byte;
    // Zero means the server closed its end in order; an error would be -1. The flag in the ring,
    // checked next, tells the same to a client that watches only the memory.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    EXPECT_EQ(header->closed.load(), 1u);
    ASSERT_EQ(Client({"send", port, "--hold", "@8 C0 06"}), 0);
    EXPECT_EQ(other->wait(30s), 0) << other->stderrText();
    // The second packet is sent after the broken client was cut off, so this also shows that the
    // source stayed on for the other receiver.
    EXPECT_EQ(other->stdoutText(), "7 C0 05\n8 C0 06\n");
    munmap(header, wire::kSharedPage);
    close(ring);
    close(fd);
}

// One connection for several sources: every packet comes tagged with the
// name of its source, named in any form or taken as "every online source".
TEST_F(MIDIServer, OneConnectionReceivesFromManySourcesEachPacketTagged) {
    StartServer();
    const std::string two = EndpointID("sources", "Loopback Port 2");
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"Loopback Port 1", two, "--count", "3"}},
        {{"--all", "--count", "3"}},
        {{"-p", "1:1", "--port", "loopback port 2", "--count", "3"}},
    };
    const std::string one = "\"Loopback Port 1\" ", other = "\"Loopback Port 2\" ";
    for (const Case& c : cases) {
        auto receiver = StartReceiver(c.args);
        EXPECT_NE(receiver->stderrText().find("receiving from 2 sources: \"Loopback Port 1\""), std::string::npos)
            << receiver->stderrText();
        ASSERT_EQ(Client({"send", "Loopback Port 2", "--hold", "@7 90 3C 40"}), 0);
        ASSERT_TRUE(WaitUntil([&] { return receiver->stdoutText() == other + "7 90 3C 40\n"; }, 30s))
            << receiver->stdoutText();
        ASSERT_EQ(Client({"send", "Loopback Port 1", "@8 C0 05", "@9 F8"}), 0);
        ASSERT_EQ(receiver->wait(30s), 0);
        EXPECT_EQ(receiver->stdoutText(), other + "7 90 3C 40\n" + one + "8 C0 05\n" + one + "9 F8\n");
    }
    ASSERT_TRUE(ServerSaid("EnableSource port 2 off"));
    EXPECT_EQ(Count(mServer->stderrText(), "EnableSource port 2 on"), 3) << mServer->stderrText();  // once a case
}

// A client of two sources that reads nothing: the source it cannot keep up
// with is reported by name, and another client of the same sources is served.
TEST_F(MIDIServer, ASlowReceiverOfManySourcesIsReportedAndHoldsUpNobody) {
    StartServer();
    // Several names are packed by SourceNames, since a bare name as in kReceive would not show
    // where one ends and the next begins.
    const int stuck = StuckReceiver(wire::kReceiveMany, wire::SourceNames({"Loopback Port 1", "Loopback Port 2"}));
    ASSERT_GE(stuck, 0);

    auto other = StartReceiver({"Loopback Port 1", "Loopback Port 2"});
    ASSERT_NO_FATAL_FAILURE(Flood("Loopback Port 1"));
    EXPECT_TRUE(ServerSaid("midiserver: a client receiving from \"Loopback Port 1\""));
    // Port 2 sent nothing during the flood, so a line about it would mean the loss was put down to
    // the wrong source.
    EXPECT_EQ(mServer->stderrText().find("receiving from \"Loopback Port 2\""), std::string::npos);

    ASSERT_EQ(Client({"send", "Loopback Port 2", "--hold", "@9 90 3C 40"}), 0);
    // Searched for with a leading space, because each line of a receiver of several sources starts
    // with the unique ID of the source.
    EXPECT_TRUE(WaitUntil([&] { return other->stdoutText().find(" 9 90 3C 40\n") != std::string::npos; }, 30s));
    close(stuck);
}

// A pass's writes to receiving clients go through io_uring, or with send
// where the kernel refuses io_uring (as a container's seccomp filter does).
// Either way a client whose socket fills gets everything, in order, once it
// reads again, and one that goes is noticed.
// The reader stops until everything is sent: 1000 numbered messages a
// list, 18 bytes each on the wire, more than its socket or its shared ring
// holds, less than that and the queue together.
TEST_F(MIDIServer, AReceiverWhoseSocketOrRingFillsGetsEverythingInOrderWithEitherWayOfWriting) {
    struct Case {
        std::vector<std::string> wrapper;
        std::string line;
        bool shared;
        int lists;
    };
    const std::string uring =
        "midiserver: receiving clients are written to through io_uring, a driver pass's writes in one system call\n";
    // The first two cases send 20 000 messages, 360 000 bytes at 18 each. The shared one sends 64
    // 000, which is 1 152 000 bytes, just over the 1 048 576 of the ring.
    const Case cases[] = {
        {{}, uring, false, 20},
        {{BinPath("olmar-no-io-uring")},
         "midiserver: receiving clients are written to with send, one call each (io_uring refused: io_uring_setup: "
         "Operation not permitted)\n",
         false,
         20},
        {{}, uring, true, 64},  // the ring (1 MiB) fills: its room comes back by the client's nudges
    };
    constexpr int kPerList = 1000;
    // Spreads the lower 14 bits of n over two data bytes, which may not exceed 0x7F: 300 is 2
    // times 128 plus 44 and becomes A0 02 2C. Status A0 is key pressure, not a note on, so no
    // notes are left to release when the sender goes.
    auto number = [](int n) {
        char hex[16];
        std::snprintf(hex, sizeof hex, ",A0%02X%02X", (n >> 7) & 0x7F, n & 0x7F);
        return std::string(hex);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + (c.shared ? " (shared memory)" : ""));
        mWrapper = c.wrapper;
        ASSERT_NO_FATAL_FAILURE(StartServer());
        // Without this check a case could pass by the other way of writing and prove nothing about
        // its own.
        EXPECT_TRUE(ServerSaid(c.line)) << mServer->stderrText();
        const std::string port = "Loopback Port 1";
        const std::vector<uint8_t> request(port.begin(), port.end());
        wire::Doorbell doorbell;
        wire::SharedStream stream;
        std::string said, error;
        int stuck = -1;
        if (c.shared) {
            ASSERT_TRUE(doorbell.Open(&error)) << error;
            stuck = Dial();
            ASSERT_TRUE(stream.Open(stuck, doorbell, wire::kReceive, request, &said, &error)) << error;
        } else {
            stuck = StuckReceiver(wire::kReceive, request);
        }
        ASSERT_GE(stuck, 0);
        // Nothing is read until this loop is done, so the socket or the ring is full for part of
        // it and the rest has to wait in the server's queue.
        for (int list = 0; list < c.lists; ++list) {
            std::vector<std::string> args = {"send", port};
            for (int k = 0; k < kPerList; ++k) args.push_back(number(list * kPerList + k));
            ASSERT_EQ(Client(args), 0);
        }
        // The next frame of either kind, or why none came.
        std::vector<uint8_t> read;
        // Returns an empty string with the frame set, or the reason there is none. The payload
        // points into the vector above or into the ring, so it holds until the next call and no
        // longer.
        auto next = [&](char* type, const uint8_t** payload, size_t* size) -> std::string {
            if (!c.shared) {
                pollfd readable{stuck, POLLIN, 0};
                if (poll(&readable, 1, 30000) != 1) return "nothing more came";
                if (!wire::ReadFrame(stuck, type, &read, &error)) return "the stream ended: " + error;
                *payload = read.data();
                *size = read.size();
                return "";
            }
            // Counted anew for each frame, so the limit is on silence, not on the whole transfer.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            // Room in the ring is given back only when Next finds nothing more, at which point the
            // caller is done with the frame before. Then the end of the stream is checked, and the
            // doorbell waits at most 100 ms so that the deadline is looked at even if it does not
            // ring.
            while (!stream.Next(type, payload, size)) {
                std::string why;
                if (!stream.Release() || stream.ended(&why)) return "the stream ended: " + why;
                if (std::chrono::steady_clock::now() > deadline) return "nothing more came";
                doorbell.Wait(100, [&] { return stream.Ready(); });
            }
            return "";
        };
        const int total = c.lists * kPerList;
        int got = 0;
        std::string wrong;
        while (got < total && wrong.empty()) {
            char type = 0;
            const uint8_t* payload = nullptr;
            size_t size = 0;
            wrong = next(&type, &payload, &size);
            if (!wrong.empty()) break;
            // Puts the two data bytes together again: 02 2C gives 2 times 128 plus 44, or 300. A
            // frame of another size gives -1, which equals no expected number and so is reported.
            const int n = size == wire::kPacketHeader + 3
                              ? (payload[wire::kPacketHeader + 1] << 7) | payload[wire::kPacketHeader + 2]
                              : -1;
            // Numbers wrap after 14 bits, so message 16384 carries 0 again and the expected number
            // is masked the same way.
            if (type != wire::kPacket || payload[wire::kPacketHeader] != 0xA0 || n != (got & 0x3FFF))
                wrong = "message " + std::to_string(got) + " came as " + std::to_string(n);
            ++got;
        }
        EXPECT_EQ(wrong, "");
        EXPECT_EQ(got, total);
        close(stuck);
        // The server has to notice the close by itself; this client was the source's one receiver.
        EXPECT_TRUE(ServerSaid("EnableSource port 1 off"));
        const std::string err = StopServer();
        // A queue that overflowed would have dropped packets; this confirms that the amounts sent
        // stay below what the queue takes.
        EXPECT_EQ(err.find("fell behind"), std::string::npos) << err;
        EXPECT_EQ(err.find("io_uring failed"), std::string::npos) << err;
    }
}

// A client of two sources that stops reading while one of them floods:
// what it gets of the flood is its start, in order; the other source loses
// nothing to it, and what it sends after the flood comes whole and in order.
TEST_F(MIDIServer, AClientOfManySourcesGetsEachInOrderAndNoneIsStarvedByOneThatFloods) {
    StartServer();
    const std::string one = "Loopback Port 1", two = "Loopback Port 2";
    const SInt32 ids[2] = {SInt32(std::stol(EndpointID("sources", one))),
                           SInt32(std::stol(EndpointID("sources", two)))};
    const int stuck = StuckReceiver(wire::kReceiveMany, wire::SourceNames({one, two}));
    ASSERT_GE(stuck, 0);
    // Arguments for a run of numbered messages, each a packet of its own, with the number in two
    // data bytes of 7 bits as in the test above.
    auto numbered = [](int from, int count) {
        std::vector<std::string> args;
        char hex[16];
        for (int n = from; n < from + count; ++n) {
            std::snprintf(hex, sizeof hex, ",A0%02X%02X", (n >> 7) & 0x7F, n & 0x7F);
            args.push_back(hex);
        }
        return args;
    };
    // 100000 messages of 22 bytes on the wire: more than the queues and the socket hold.
    constexpr int kFlood = 100000, kAfter = 1000;
    // Four sends of 25 000 rather than one, which keeps each command line to a moderate length.
    for (int from = 0; from < kFlood; from += 25000) {
        std::vector<std::string> args = {"send", one};
        const std::vector<std::string> more = numbered(from, 25000);
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_EQ(Client(args), 0);
    }
    // Waits for the report of lost packets, so the second source starts sending when the client's
    // share for the first is already full.
    EXPECT_TRUE(ServerSaid("midiserver: a client receiving from \"Loopback Port 1\""));
    std::vector<std::string> args = {"send", two};
    const std::vector<std::string> after = numbered(0, kAfter);
    args.insert(args.end(), after.begin(), after.end());
    ASSERT_EQ(Client(args), 0);

    // How many came from each source, and at the same time the number expected next from it. A gap
    // in the middle of what a source delivers would show as a wrong number.
    int got[2] = {0, 0};
    std::string wrong;
    // Ends when the second source is complete; whatever part of the flood was kept is read and
    // checked on the way.
    while (got[1] < kAfter && wrong.empty()) {
        pollfd readable{stuck, POLLIN, 0};
        char type = 0;
        std::vector<uint8_t> payload;
        std::string error;
        if (poll(&readable, 1, 30000) != 1 || !wire::ReadFrame(stuck, &type, &payload, &error)) {
            wrong = "the stream stopped: " + error;
            break;
        }
        SInt32 id = 0;
        // A tagged packet is the source's unique ID, then the usual packet header, then the bytes
        // of the message, so the message starts after both.
        const size_t at = sizeof id + wire::kPacketHeader;
        if (type != wire::kTaggedPacket || payload.size() != at + 3) {
            wrong = "a frame of another shape";
            break;
        }
        // Copied rather than read through a pointer, as the payload is a plain run of bytes with
        // no promise of alignment for an integer.
        std::memcpy(&id, payload.data(), sizeof id);
        const int source = id == ids[0] ? 0 : id == ids[1] ? 1 : -1;
        const int n = (payload[at + 1] << 7) | payload[at + 2];
        if (source < 0 || n != (got[source] & 0x3FFF))
            wrong = "source " + std::to_string(source) + "'s message " + std::to_string(got[source]) + " came as " +
                    std::to_string(n);
        else
            ++got[source];
    }
    EXPECT_EQ(wrong, "");
    // Some of the flood has to arrive, but not all of it: with nothing lost, the test would not
    // have shown that the second source is kept apart from an overflow.
    EXPECT_GT(got[0], 0);
    EXPECT_LT(got[0], kFlood);
    EXPECT_EQ(got[1], kAfter);
    EXPECT_EQ(mServer->stderrText().find("receiving from \"Loopback Port 2\""), std::string::npos);
    close(stuck);
}

// Notes a sender leaves on are let go of when it goes, unless it asked to
// hold them; a panic lets go of what any sender left on, then all notes off.
TEST_F(MIDIServer, NotesLeftOnAreTurnedOffWhenTheirSenderGoes) {
    StartServer();
    auto receiver = StartReceiver({"Loopback Port 1", "--count", "5"});
    // Two notes on two channels in one packet; their note offs come back in one packet as well, as
    // the expected lines below show.
    ASSERT_EQ(Client({"send", "Loopback Port 1", "@5 90 3C 40 91 40 50"}), 0);
    ASSERT_EQ(Client({"send", "Loopback Port 1", "--hold", "@6 92 10 20"}), 0);
    // Three lines are the two notes, their release and the held note. Waiting for them makes sure
    // that the panic comes after the last sender's note.
    ASSERT_TRUE(WaitUntil([&] { return Count(receiver->stdoutText(), "\n") == 3; }, 30s)) << receiver->stdoutText();
    ASSERT_EQ(Client({"send", "--panic", "Loopback Port 1"}), 0);
    ASSERT_EQ(receiver->wait(30s), 0);
    // Without their time stamps: the ones midiserver sends are stamped "now".
    std::vector<std::string> bytes;
    std::istringstream lines(receiver->stdoutText());
    // Drops everything up to the first space, which is the time stamp.
    for (std::string line; std::getline(lines, line);) bytes.push_back(line.substr(line.find(' ') + 1));
    std::string allOff;
    for (int channel = 0; channel < 16; ++channel) {
        char message[16];
        // Controller 7B, all notes off, for each channel: channel 10 gives "BA 7B 00". All sixteen
        // come as one packet, so they are joined into one line.
        std::snprintf(message, sizeof message, "%sB%X 7B 00", channel ? " " : "", channel);
        allOff += message;
    }
    EXPECT_EQ(bytes,
              (std::vector<std::string>{"90 3C 40 91 40 50", "80 3C 40 81 40 40", "92 10 20", "82 10 40", allOff}));
}

TEST_F(MIDIServer, ReceiveDecodeNamesEachMessage) {
    StartServer();
    auto receiver = StartReceiver({"Loopback Port 1", "--decode", "--count", "2"});
    // --count counts messages: the sysex in two packets is the second.
    ASSERT_EQ(Client({"send", "Loopback Port 1", "--hold", "@5 90 3C 40", "@6 F0 01 02", "@7 03 04 05 F7"}), 0);
    ASSERT_EQ(receiver->wait(30s), 0);
    // The sysex is stamped 7, the time of the packet that brought its F7, and its 7 bytes are
    // those of both packets together.
    EXPECT_EQ(receiver->stdoutText(),
              "5 Note on                 0, note 60, velocity 64\n"
              "7 System exclusive       7 bytes\n");
}

TEST_F(MIDIServer, BadInputGetsAClearErrorAndTheServerCarriesOn) {
    StartServer();
    const std::string sourceID = EndpointID("sources", "Loopback Port 1");
    const std::vector<Refusal> refusals = {
        {{"send", "No Such Port", "90 3C 40"}, 1, "no destination with the unique ID or name \"No Such Port\""},
        {{"send", sourceID, "90 3C 40"}, 1, "is a source, not a destination"},
        {{"send", "Loopback Port 1", "90 3G 40"}, 2, "malformed hex \"3G\""},
        {{"send", "Loopback Port 1", "@soon", "90"}, 2, "malformed time stamp"},
        // 65536 bytes in one packet, in two arguments (one argument may hold at most 128 KiB).
        {{"send", "Loopback Port 1", std::string(65536, 'F'), std::string(65536, 'F')}, 2, "65535"},
        {{"send", "Loopback Port 1"}, 2, "nothing to send"},
        {{"receive", "No Such Port"}, 1, "no source with the unique ID or name"},
        {{"receive", "Loopback Port 1", "--count", "0"}, 2, "--count"},
        {{"receive", "--all", "Loopback Port 1"}, 2, "either sources or --all"},
        {{"receive"}, 2, "needs a source, or --all"},
        {{"receive", "Loopback Port 1", "No Such Port"}, 1, "no source with the unique ID or name \"No Such Port\""},
        {{"frobnicate"}, 2, "unknown command"},
        // The same hex rule as olmar-sim inject: pairs, several to a word.
        {{"send", "Loopback Port 1", "9", "03C", "40"}, 2, "malformed hex \"9\""},
        {{"send", "Loopback Port 1", "--time=soon", "90"}, 2, "--time needs a host time"},
        {{"receive", "Loopback Port 1", "--count=0"}, 2, "--count"},
        {{"receive", "Loopback Port 1", "--colour"}, 2, "unknown option --colour"},
        {{"list", "--json=yes"}, 2, "--json takes no value"},
        {{"send-sysex", "Loopback Port 1"}, 2, "needs a destination and a file"},
        // A name that fits two says which; the same rules in every command.
        {{"send", "loop", "90 3C 40"}, 1, "\"loop\" fits 2 destinations: 1 \"Loopback Port 1\" (1:1, uniqueID "},
        {{"receive", "-p", "1:3"}, 1, "device 1 \"Olmar Loopback\" has 2 ports"},
        {{"send", "--panic", "-p", "loopback port 3"}, 1, "the destinations: 1 \"Loopback Port 1\""},
    };
    ExpectRefusals(refusals,
                   [&](const std::vector<std::string>& args, std::string* err) { return Client(args, nullptr, err); });

    // What midiclient never sends, the server refuses by itself.
    auto request = [&](char type, const std::vector<uint8_t>& payload) {
        const int fd = Dial();
        EXPECT_GE(fd, 0);
        char reply = 0;
        std::vector<uint8_t> body;
        std::string error;
        if (type == 0) {  // a frame that claims far more than allowed
            const uint8_t head[5] = {0xFF, 0xFF, 0xFF, 0x7F, 'S'};
            EXPECT_EQ(send(fd, head, sizeof head, MSG_NOSIGNAL), 5);
        } else {
            EXPECT_TRUE(wire::WriteFrame(fd, type, payload.data(), payload.size()));
        }
        EXPECT_TRUE(wire::ReadFrame(fd, &reply, &body, &error)) << error;
        close(fd);
        EXPECT_EQ(reply, wire::kRefused);
        return std::string(body.begin(), body.end());
    };
    const std::string name = "Loopback Port 1";
    // Three packets claimed, one there.
    const uint8_t list[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xF8};
    std::vector<uint8_t> lying;
    ASSERT_TRUE(wire::SendRequest(name, list, sizeof list, &lying));
    EXPECT_NE(request(wire::kSend, lying).find("bad packet list: packet 1 of 3 starts beyond the end"),
              std::string::npos);
    lying.push_back(0xF8);
    lying[2 + name.size()] = 1;
    EXPECT_NE(request(wire::kSend, lying).find("bad packet list: 1 bytes follow the last"), std::string::npos);
    EXPECT_NE(request(0, {}).find("outside the 1 to"), std::string::npos);
    {
        // The sender of a request too long gets its refusal and the end of
        // its connection at once: its writes fail rather than wait.
        const int fd = Dial();
        ASSERT_GE(fd, 0);
        const timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0x7F, 'S'};
        bytes.resize(1 << 16, 0xF8);
        ssize_t sent = 0;
        for (int i = 0; i < 4096 && sent >= 0; ++i) sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        const int why = errno;
        EXPECT_LT(sent, 0);
        EXPECT_TRUE(why == EPIPE || why == ECONNRESET) << std::strerror(why);
        char reply = 0;
        std::vector<uint8_t> body;
        std::string error;
        EXPECT_TRUE(wire::ReadFrame(fd, &reply, &body, &error)) << error;
        EXPECT_EQ(reply, wire::kRefused);
        close(fd);
    }
    EXPECT_NE(request('Z', {}).find("unknown request"), std::string::npos);

    // A shared receive: its doorbell must be a sealed memfd, its request one of the two.
    {
        std::string error;
        const int sealed = wire::MakeSealedMemory("test-doorbell", wire::kSharedPage, &error);
        ASSERT_GE(sealed, 0) << error;
        const int unsealed = memfd_create("test-unsealed", MFD_CLOEXEC);
        ASSERT_EQ(ftruncate(unsealed, wire::kSharedPage), 0);
        const int tiny = wire::MakeSealedMemory("test-tiny", 8, &error);
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        const std::string receive = std::string(1, wire::kReceive) + name;
        struct Shared {
            std::string payload;
            int doorbell;
            const char* says;
        };
        const Shared shared[] = {
            {receive, -1, "needs the client's doorbell sent beside the request"},
            {receive, unsealed, "the doorbell sent with the request: the shared memory is not a memfd sealed"},
            {receive, pipes[0], "not a memfd sealed against shrinking"},
            {receive, tiny, "the shared memory is smaller than 4096 bytes"},
            {"", sealed, "names the request it stands for, 'R' or 'M'"},
            {"S" + name, sealed, "stands for 'R' or 'M', not request 83"},
            {std::string(1, wire::kReceiveMany) + "\x05", sealed, ""},  // a name cut short
            {std::string(1, wire::kReceive) + "No Such Port", sealed, "no source with the unique ID or name"},
        };
        for (const Shared& c : shared) {
            SCOPED_TRACE(c.says);
            const int fd = Dial();
            ASSERT_GE(fd, 0);
            const bool sent = c.doorbell < 0 ? wire::WriteFrame(fd, wire::kReceiveShared, c.payload)
                                             : wire::WriteFrameWith(fd, wire::kReceiveShared, c.payload.data(),
                                                                    c.payload.size(), c.doorbell);
            EXPECT_TRUE(sent);
            char reply = 0;
            std::vector<uint8_t> body;
            int ring = -1;
            EXPECT_TRUE(wire::ReadFrameWith(fd, &reply, &body, &ring, &error)) << error;
            EXPECT_EQ(reply, wire::kRefused);
            EXPECT_EQ(ring, -1);
            EXPECT_NE(std::string(body.begin(), body.end()).find(c.says), std::string::npos)
                << std::string(body.begin(), body.end());
            close(fd);
        }
        for (int fd : {sealed, unsealed, tiny, pipes[0], pipes[1]}) close(fd);
    }

    EXPECT_TRUE(mServer->running());
    EXPECT_NE(List(false).find("Olmar Loopback"), std::string::npos);
}

TEST_F(MIDIServer, RememberedDevicesKeepTheirIDsAndAnUntakenOneStaysOffline) {
    StartServer();
    const std::string first = List(true);
    const std::string destinationID = EndpointID("destinations", "Loopback Port 1");
    const std::string err = StopServer();
    EXPECT_NE(err.find("Loopback: Stop on the start thread\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Loopback: released\n"), std::string::npos) << err;

    StartServer();
    EXPECT_TRUE(ServerSaid("Loopback: Start with 1 remembered devices\nLoopback: took over device "));
    EXPECT_EQ(List(true), first);
    StopServer();

    // Renamed, the driver no longer takes the old device: it stays, offline.
    StartServer(DRIVERS_GOOD, {{"OLMAR_LOOPBACK_NAME", "Olmar Loopback B"}});
    const std::string tree = List(false);
    EXPECT_TRUE(std::regex_search(tree, std::regex("Device [0-9]+ \"Olmar Loopback\" uniqueID -?[0-9]+ offline")))
        << tree;
    EXPECT_TRUE(std::regex_search(tree, std::regex("Device [0-9]+ \"Olmar Loopback B\" uniqueID -?[0-9]+ online")))
        << tree;
    // The name now picks the online device; the offline one refuses.
    EXPECT_EQ(Client({"send", "Loopback Port 1", "F8"}), 0);
    std::string clientErr;
    EXPECT_EQ(Client({"send", destinationID, "F8"}, nullptr, &clientErr), 1);
    EXPECT_NE(clientErr.find("is offline"), std::string::npos) << clientErr;
    StopServer();

    StartServer();
    EXPECT_TRUE(ServerSaid("Loopback: Start with 2 remembered devices\nLoopback: took over device "));
    EXPECT_EQ(Count(List(false), " online"), 1);
}

TEST_F(MIDIServer, ASetupAtItsOldPlaceIsReadOnceAndKeptInTheStateFolder) {
    const std::string home = mData.file("home");
    const std::string oldSetup = home + "/.local/share/olmar/midisetup.plist";
    const std::string newSetup = home + "/.local/state/olmar/midisetup.plist";
    const std::map<std::string, std::string> env = {{"HOME", home}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", ""}};
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", home + "/.local/share/olmar"}), 0);
    StartServer();
    const std::string first = List(true);
    StopServer();
    ASSERT_EQ(RunProgram({"/bin/cp", SetupPath(), oldSetup}), 0);
    const std::string oldBytes = ReadFile(oldSetup);

    mNameSetup = false;
    StartServer(DRIVERS_GOOD, env);
    EXPECT_TRUE(ServerSaid("read the setup from its old place " + oldSetup + "; it is kept in " + newSetup));
    EXPECT_TRUE(ServerSaid("Loopback: Start with 1 remembered devices\n"));
    EXPECT_EQ(List(true), first);
    StopServer();
    EXPECT_EQ(ReadFile(oldSetup), oldBytes) << "the old file stays as it was";
    EXPECT_NE(ReadFile(newSetup), "");

    // From now on the state folder's file is the one.
    StartServer(DRIVERS_GOOD, env);
    EXPECT_TRUE(ServerSaid("Loopback: Start with 1 remembered devices\n"));
    EXPECT_EQ(mServer->stderrText().find("old place"), std::string::npos) << mServer->stderrText();
    EXPECT_EQ(List(true), first);
}

TEST_F(MIDIServer, AnUnreadableSetupIsSetAsideAndTheServerStartsEmpty) {
    for (const HostileSetup& c : HostileSetups()) {
        SCOPED_TRACE(c.what);
        WriteFile(SetupPath(), c.text);
        StartServer();
        EXPECT_TRUE(ServerSaid("midiserver: the setup file " + SetupPath() + " cannot be used"));
        EXPECT_NE(mServer->stderrText().find(c.reason), std::string::npos) << mServer->stderrText();
        EXPECT_TRUE(ServerSaid("Loopback: Start with 0 remembered devices"));
        std::vector<std::string> aside;
        DIR* dir = opendir(mData.path().c_str());
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).rfind("midisetup.plist.corrupt-", 0) == 0) aside.push_back(entry->d_name);
        closedir(dir);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadFile(mData.file(aside[0])), c.text);
        EXPECT_NE(mServer->stderrText().find(aside[0]), std::string::npos);
        StopServer();
        EXPECT_NE(ReadFile(SetupPath()).find("Olmar Loopback"), std::string::npos);
        unlink(mData.file(aside[0]).c_str());
    }
}

// A setup of `devices` devices of `properties` string properties of `size`
// characters each, in the saved form.
std::string LargeSetup(int devices, int properties, size_t size) {
    std::string text = "<plist version=\"1.0\"><dict><key>version</key><integer>1</integer><key>devices</key><array>";
    for (int d = 0; d < devices; ++d) {
        // Unique IDs count up from 1000, so no two devices share one.
        text += "<dict><key>uniqueID</key><integer>" + std::to_string(1000 + d) +
                "</integer><key>properties</key><dict><key>name</key><string>Big " + std::to_string(d) + "</string>";
        for (int p = 0; p < properties; ++p)
            text += "<key>p" + std::to_string(p) + "</key><string>" + std::string(size, 'x') + "</string>";
        // No driver of this name is in the test's folder, so the devices are neither taken over
        // nor changed and are listed just as they were written.
        text += "</dict><key>driver</key><string>org.example.absent</string><key>entities</key><array/></dict>";
    }
    return text + "</array></dict></plist>";
}

TEST_F(MIDIServer, TheListOfALargeSetupArrivesWhole) {
    WriteFile(SetupPath(), LargeSetup(100, 50, 1000));  // about 5 MB
    StartServer();
    for (bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "tree");
        const std::string listed = List(json);
        // The property values alone are 100 times 50 times 1000 characters, so a listing that was
        // cut short would fall below this.
        EXPECT_GT(listed.size(), 5000000u);
        // Each value is a run of exactly 1000 x's between other characters, so each counts once; a
        // run one longer would count twice.
        EXPECT_EQ(Count(listed, std::string(1000, 'x')), 100 * 50);
        EXPECT_NE(listed.find("\"Big 99\""), std::string::npos);
    }
}

// A field of /proc/PID/status ("VmRSS:" in kB, "Threads:").
long ProcField(pid_t pid, const std::string& field) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find(field);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + field.size());
}

// Clients made to hurt: connections that each announce a frame of 1 MB and
// send only its start cost what came, not what was announced; past the cap
// a connection is refused with a reason and closed, midiclient's too, and
// one that ends makes room again.
TEST_F(MIDIServer, HostileConnectionsCostWhatTheySentAndStopAtTheCap) {
    constexpr size_t kCap = 256;  // ClientService::kMaxConnections
    StartServer();
    const pid_t server = mServer->pid();
    const long threadsBefore = ProcField(server, "Threads:");
    // 200 connections, each answered once: their threads and buffers are
    // there before what they cost is measured.
    std::vector<int> held;
    for (size_t i = 0; i < 200; ++i) {
        const int fd = Dial();
        ASSERT_GE(fd, 0);
        char type = 0;
        std::vector<uint8_t> body;
        std::string error;
        ASSERT_TRUE(wire::WriteFrame(fd, wire::kDestinationInfo, "No Such Port", 12));
        ASSERT_TRUE(wire::ReadFrame(fd, &type, &body, &error)) << error;
        held.push_back(fd);
    }
    EXPECT_EQ(ProcField(server, "Threads:"), threadsBefore + 200);
    const long rssBefore = ProcField(server, "VmRSS:");
    for (int fd : held) {
        const uint32_t length = 1 << 20;
        uint8_t head[105] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24),
                             uint8_t(wire::kSend)};
        ASSERT_EQ(send(fd, head, sizeof head, MSG_NOSIGNAL), ssize_t(sizeof head));
    }
    // Each connection's thread has read what it was sent: nothing waits in
    // the sockets any more.
    auto unread = [&] {
        int total = 0;
        for (int fd : held) {
            int queued = 0;
            ioctl(fd, SIOCOUTQ, &queued);
            total += queued;
        }
        return total;
    };
    ASSERT_TRUE(WaitUntil([&] { return unread() == 0; }, 30s, 50ms)) << unread() << " bytes unread";
    const long grewKiB = ProcField(server, "VmRSS:") - rssBefore;
    EXPECT_LT(grewKiB, 32 << 10) << "200 announced frames of 1 MB cost " << grewKiB << " KiB";

    while (held.size() < kCap) {
        held.push_back(Dial());
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return ProcField(server, "Threads:") == threadsBefore + long(kCap); }, 30s));
    // One past the cap: refused with a reason, then closed; midiclient says it.
    const int refused = Dial();
    ASSERT_GE(refused, 0);
    char type = 0;
    std::vector<uint8_t> body;
    std::string error;
    ASSERT_TRUE(wire::ReadFrame(refused, &type, &body, &error)) << error;
    EXPECT_EQ(type, wire::kRefused);
    EXPECT_EQ(std::string(body.begin(), body.end()),
              "midiserver serves at most 256 connections at once; try again when one has ended");
    EXPECT_FALSE(wire::ReadFrame(refused, &type, &body, &error));
    EXPECT_EQ(error, "");
    close(refused);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"receive", "Loopback Port 1"}}) {
        std::string err;
        EXPECT_EQ(Client(args, nullptr, &err), 1) << args[0];
        EXPECT_NE(err.find("midiclient: midiserver serves at most 256 connections at once"), std::string::npos) << err;
    }
    EXPECT_EQ(ProcField(server, "Threads:"), threadsBefore + long(kCap));

    // One ends: there is room again.
    close(held.back());
    held.pop_back();
    EXPECT_TRUE(WaitUntil([&] { return Client({"list"}) == 0; }, 30s, 100ms));
    for (int fd : held) close(fd);
    EXPECT_TRUE(WaitUntil([&] { return ProcField(server, "Threads:") <= threadsBefore + 1; }, 30s, 50ms));
    EXPECT_NE(List(false).find("\"Olmar Loopback\""), std::string::npos);
    // The list's own connection thread ends after its reply.
    EXPECT_TRUE(WaitUntil([&] { return ProcField(server, "Threads:") == threadsBefore; }, 30s, 50ms))
        << ProcField(server, "Threads:") << " threads, " << threadsBefore << " before";
}

TEST_F(MIDIServer, BundlesThatCannotServeAreReportedAndSkipped) {
    StartServer(DRIVERS_MIXED);
    // Read without waiting: StartServer returned after the ready line, and bundles are expected to
    // be reported before it.
    const std::string err = mServer->stderrText();
    EXPECT_NE(
        err.find("midiserver: NoFactory.bundle: CFPlugInTypes names no factory for the MIDI driver type; skipped\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("midiserver: NullFactory.bundle: factory NullDriverFactory returned no driver; skipped\n"),
              std::string::npos)
        << err;
    // One bundle that works stands beside the two that do not, and has to be loaded all the same.
    EXPECT_NE(List(false).find("\"Olmar Loopback\""), std::string::npos);
}

// The drivers folder given through a link: followed when it is ours, refused
// with the link named when another user owns it (who could point it
// anywhere).
TEST_F(MIDIServer, ADriversFolderReachedThroughALinkIsTrustedOnlyWhenTheLinkIs) {
    const std::string link = mData.file("drivers");
    ASSERT_EQ(symlink(DRIVERS_GOOD, link.c_str()), 0);
    StartServer(link);
    EXPECT_NE(List(false).find("\"Olmar Loopback\""), std::string::npos);
    StopServer();
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    unlink(SetupPath().c_str());  // no remembered device either
    StartServer(link);
    EXPECT_TRUE(ServerSaid("midiserver: Loopback.bundle: not trusted: " + link +
                           " is a link that belongs to another user (uid 65534); skipped\n"))
        << mServer->stderrText();
    EXPECT_EQ(List(false).find("\"Olmar Loopback\""), std::string::npos);
}

// A drivers folder that was asked for and is not there is a mistake of the
// command line, not an empty folder.
TEST_F(MIDIServer, ADriversFolderThatIsNotThereIsRefused) {
    for (const std::string& drivers : {mData.file("no-such-folder"), SetupPath()}) {
        std::string err;
        EXPECT_EQ(RunProgram({BinPath("midiserver"), "--drivers", drivers, "--setup", SetupPath(), "--no-jack"},
                             nullptr, &err, Env(), 30s),
                  2);
        EXPECT_NE(err.find("midiserver: the drivers folder " + drivers + " is not a folder that can be read"),
                  std::string::npos)
            << err;
    }
}

// --version answers without a server; bad usage exits 2 with a reason, and
// every line the three tools write to standard error starts with their name.
// One exit status per fault across the three tools: bad usage is 2, a
// server that cannot be reached is 1, and every line they write to
// standard error starts with their name.
TEST(MIDITools, VersionBadOptionsAndNoServerToReach) {
    for (const char* program : {"midiserver", "midiclient", "olmar-sim"}) {
        std::string out;
        EXPECT_EQ(RunProgram({BinPath(program), "--version"}, &out), 0) << program;
        EXPECT_EQ(out, std::string(program) + " " OLMAR_VERSION "\n");
    }
    // midiclient's short forms, and a command's own help.
    struct Help {
        std::vector<std::string> args;
        const char* starts;
        const char* lacks;
    };
    const Help helps[] = {
        {{"-V"}, "midiclient " OLMAR_VERSION "\n", nullptr},
        {{"--help"}, "usage: midiclient list", nullptr},
        {{"send", "Port", "--help"}, "usage: midiclient send DEST", "midiclient send-sysex"},
        {{"help", "play"},
         "usage: midiclient play FILE DEST\n       midiclient play -p DEST FILE...\n",
         "midiclient receive"},
        {{"receive", "-h"}, "usage: midiclient receive SOURCE...", "midiclient play"},
    };
    for (const Help& h : helps) {
        std::vector<std::string> argv = {BinPath("midiclient")};
        argv.insert(argv.end(), h.args.begin(), h.args.end());
        std::string out;
        EXPECT_EQ(RunProgram(argv, &out), 0) << h.args[0];
        EXPECT_EQ(out.compare(0, std::strlen(h.starts), h.starts), 0) << out;
        if (h.lacks) {
            EXPECT_EQ(out.find(h.lacks), std::string::npos) << out;
        }
    }
    TempDir nowhere;
    Subprocess::Options alone;
    alone.env["OLMAR_RUNTIME_DIR"] = nowhere.path();
    const std::vector<Refusal> refusals = {
        {{"midiserver", "--frobnicate"}, 2, "usage: midiserver"},
        {{"midiserver", "--drivers"}, 2, "--drivers needs a value"},
        {{"midiserver", "--no-jack=1"}, 2, "usage: midiserver"},
        {{"midiserver", "stray"}, 2, "not \"stray\""},
        {{"midiclient"}, 2, "a command is needed"},
        {{"midiclient", "bogus"}, 2, "unknown command \"bogus\""},
        {{"midiclient", "receive", "--count", "0", "x"}, 2, "at least 1"},
        {{"midiclient", "send", "-x", "Port"}, 2, "unknown option -x"},
        {{"midiclient", "help", "frobnicate"}, 2, "no command \"frobnicate\" to help with"},
        {{"midiclient", "send-sysex", "Port", "/"}, 2, "/ is a folder, not a file"},
        {{"midiclient", "play", "/", "Port"}, 2, "/ is a folder, not a file"},
        {{"olmar-sim"}, 2, "a command is needed"},
        {{"olmar-sim", "status", "--bogus"}, 2, "unknown option --bogus"},
        {{"midiclient", "list"}, 1, "cannot reach midiserver at "},
        {{"midiclient", "send", "Port 1", "90 3C 40"}, 1, "cannot reach midiserver at "},
        {{"midiclient", "receive", "Port 1"}, 1, "cannot reach midiserver at "},
        {{"olmar-sim", "status"}, 1, "no olmar-sim is running"},
        {{"olmar-sim", "attach"}, 1, "no olmar-sim is running"},
        {{"olmar-sim", "monitor"}, 1, "no olmar-sim is running"},
    };
    ExpectRefusals(refusals, [&](const std::vector<std::string>& args, std::string* err) {
        std::vector<std::string> argv = args;
        argv[0] = BinPath(argv[0]);
        const int status = RunProgram(argv, nullptr, err, alone);
        ExpectEachLineBegins(*err, args[0] + ": ");
        return status;
    });
}

TEST_F(MIDIServer, ASecondServerOnTheSameSocketRefusesToStartAndTouchesNothing) {
    StartServer();
    // Taken before the second server runs with the same setup path, to show afterwards that it did
    // not write there.
    const std::string saved = ReadFile(SetupPath());
    std::string err;
    EXPECT_EQ(RunProgram({BinPath("midiserver"), "--drivers", DRIVERS_GOOD, "--setup", SetupPath()}, nullptr, &err,
                         Env(), 30s),
              1);
    EXPECT_NE(err.find("another midiserver is already serving"), std::string::npos) << err;
    EXPECT_EQ(err.find("Loopback:"), std::string::npos) << err;  // its drivers never started
    EXPECT_EQ(ReadFile(SetupPath()), saved);
    // The first server has to go on answering on its socket, which the second must not remove or
    // take over.
    EXPECT_NE(List(false).find("Olmar Loopback"), std::string::npos);
}

}  // namespace
