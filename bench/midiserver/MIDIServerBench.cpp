// Packet-list building and checking, and a packet list's trip through a real
// midiserver and the loopback test driver: from a client's send until a
// receiving client has it.
#include "MIDIWire.h"
#include "TestSupport.h"

#include <CoreMIDI/MIDIServices.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

namespace wire = olmar::midi::wire;
using namespace olmar::test;

// Each iteration fills the same 64 KiB buffer from empty until MIDIPacketListAdd returns null for
// lack of room, so one iteration times a whole list rather than a single add.
void BM_PacketListAdd(benchmark::State& state) {
    std::vector<Byte> buffer(65536);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    const Byte note[] = {0x90, 0x3C, 0x40};
    size_t packets = 0;
    for (auto _ : state) {
        MIDIPacket* packet = MIDIPacketListInit(list);
        // The timestamp rises with every add because events with equal times may be merged into
        // one packet.
        for (MIDITimeStamp t = 1; packet; ++t, ++packets)
            packet = MIDIPacketListAdd(list, buffer.size(), packet, t, sizeof note, note);
        benchmark::DoNotOptimize(list->numPackets);
    }
    state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_PacketListAdd);

// Building and parsing the 5000 timestamp and data word pairs, "@1", "90 3C 40", "@2" and so on,
// stays outside the timed loop, so only the check is measured.
void BM_CheckPacketList(benchmark::State& state) {
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) words.insert(words.end(), {"@" + std::to_string(i + 1), "90 3C 40"});
    std::vector<uint8_t> list;
    std::string error;
    wire::ParsePackets(words, 0, &list, &error);
    for (auto _ : state) benchmark::DoNotOptimize(wire::CheckPacketList(list.data(), list.size(), &error));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_CheckPacketList);

// Returns a connected stream socket that the caller must close, or -1 once the failed one is
// closed. A path too long for sun_path is cut short, still null-terminated.
int Dial(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Packet lists of state.range(0) three-byte packets, one list at a time.
void BM_LoopbackRoundTrip(benchmark::State& state) {
    TempDir runtime, data;
    Subprocess::Options options;
    options.env["OLMAR_RUNTIME_DIR"] = runtime.path();
    Subprocess server({BinPath("midiserver"), "--drivers", OLMAR_BINARY_DIR "/tests/midiserver/drivers-good", "--setup",
                       data.file("setup.plist")},
                      options);
    // Dialling waits for the server's "ready" output, since a connect before the socket is
    // listening would fail.
    if (!WaitUntil([&] { return server.stdoutText().find("ready") != std::string::npos; }, std::chrono::seconds(30))) {
        state.SkipWithError("midiserver did not start");
        return;
    }
    const std::string socketPath = runtime.file("midiserver.sock");
    const int receiver = Dial(socketPath), sender = Dial(socketPath);
    char type;
    std::vector<uint8_t> reply;
    std::string error;
    const std::string port = "Loopback Port 1";
    wire::WriteFrame(receiver, wire::kReceive, port);
    // Take the answer to kReceive off the stream before anything is sent, or the timed loop would
    // count it as a delivered packet.
    wire::ReadFrame(receiver, &type, &reply, &error);

    const int packets = static_cast<int>(state.range(0));
    std::vector<std::string> words;
    for (int i = 0; i < packets; ++i) words.insert(words.end(), {"@" + std::to_string(i + 1), "90 3C 40"});
    std::vector<uint8_t> list;
    wire::ParsePackets(words, 0, &list, &error);
    std::vector<uint8_t> request;
    wire::SendRequest(port, list.data(), list.size(), &request);

    for (auto _ : state) {
        wire::WriteFrame(sender, wire::kSend, request.data(), request.size());
        wire::ReadFrame(sender, &type, &reply, &error);
        // Delivery is counted as one frame per packet: with an argument of 100, one send is
        // followed by one reply on the sender and 100 frames on the receiver.
        for (int i = 0; i < packets; ++i) wire::ReadFrame(receiver, &type, &reply, &error);
    }
    state.SetItemsProcessed(state.iterations() * packets);
    close(sender);
    close(receiver);
}
// Wall time is used because much of the work happens in the server process, which this process's
// CPU time leaves out.
BENCHMARK(BM_LoopbackRoundTrip)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
