// The round trip of a note through one unit's MIDI loopback (out of port 1,
// back in on port 1), as two kinds of client see it, against one midiserver
// in one run:
//   - a JACK client on jackd2's dummy back end (48 kHz, 256 frames a
//     cycle): the note written at a frame of one cycle, read back at a frame
//     of a later one; the round trip is the difference in frames;
//   - a client on midiserver.sock, as midiclient speaks to it: from before
//     its send request until its receiving connection has the packet.
// Both include the wire's own time, three bytes at 3125 bytes a second.
// The figures go to OUT/jack-bench.json, the samples (µs, one a line) to
// OUT/*-round-trip-us.txt; scripts/bench.sh puts them in its table.
//
//   midi_jack_bench [--count N] [--out DIR]
#include "BenchSupport.h"
#include "TestSupport.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <random>
#include <thread>

namespace {

using namespace olmar::bench;
using namespace olmar::test;
using nlohmann::json;
namespace wire = olmar::midi::wire;

constexpr int kRate = 48000;
constexpr int kPeriod = 256;
constexpr uint64_t kWireMicros = 3 * 1000000 / 3125;  // a note's three bytes on the wire

// Two JACK clients, so that the graph runs as it does for an application
// that plays into the unit and another that listens to it: the sender before
// midiserver, midiserver before the receiver, all in one cycle. (One client
// with both ports would make a loop, which JACK breaks by a cycle's delay.)
// Shared with the process callbacks, which neither block nor allocate.
jack_client_t* gSender;
jack_client_t* gReceiver;
jack_port_t* gOut;
jack_port_t* gIn;
std::atomic<int> gSendAt{-1};  // a frame of the next cycle to write the note at; -1: none
std::atomic<uint8_t> gStatus{0x90};  // note on or off, in turn
std::atomic<int64_t> gSentFrame{-1}, gReceivedFrame{-1};  // absolute frames

int Send(jack_nframes_t frames, void*) {
    const jack_nframes_t start = jack_last_frame_time(gSender);
    void* out = jack_port_get_buffer(gOut, frames);
    jack_midi_clear_buffer(out);
    const int at = gSendAt.exchange(-1);
    if (at >= 0) {
        const uint8_t status = gStatus.load();
        const uint8_t note[3] = {status, 0x3C, status == 0x90 ? uint8_t(0x40) : uint8_t(0)};
        if (jack_midi_event_write(out, jack_nframes_t(at), note, 3) == 0) gSentFrame = int64_t(start) + at;
    }
    return 0;
}

int Receive(jack_nframes_t frames, void*) {
    const jack_nframes_t start = jack_last_frame_time(gReceiver);
    void* in = jack_port_get_buffer(gIn, frames);
    jack_midi_event_t event;
    if (jack_midi_get_event_count(in) > 0 && jack_midi_event_get(&event, in, 0) == 0 && gReceivedFrame < 0)
        gReceivedFrame = int64_t(start) + event.time;
    return 0;
}

const std::string kDevicePort = "Kestrane1394 MIDI Device 01 Port 1";

jack_client_t* OpenClient(const char* name, const char* port, unsigned long flags, JackProcessCallback process,
                          jack_port_t** registered) {
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client) Fail("cannot open a JACK client");
    *registered = jack_port_register(client, port, JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (!*registered) Fail("cannot register a JACK port");
    jack_set_process_callback(client, process, nullptr);
    if (jack_activate(client) != 0) Fail("cannot activate a JACK client");
    return client;
}

void OpenJackClients() {
    gSender = OpenClient("olmar-bench-send", "out", JackPortIsOutput, Send, &gOut);
    gReceiver = OpenClient("olmar-bench-receive", "in", JackPortIsInput, Receive, &gIn);
    const std::string theirIn = "midiserver:" + kDevicePort + " in", theirOut = "midiserver:" + kDevicePort + " out";
    // midiserver makes its ports once the plug-in has published the device.
    const uint64_t deadline = NowNanos() + 30000000000u;
    while (!(jack_port_by_name(gSender, theirIn.c_str()) && jack_port_by_name(gSender, theirOut.c_str()))) {
        if (NowNanos() > deadline) Fail("midiserver has no JACK ports \"" + theirIn + "\" and \"" + theirOut + "\"");
        SleepMicros(50000);
    }
    if (jack_connect(gSender, jack_port_name(gOut), theirIn.c_str()) != 0 ||
        jack_connect(gReceiver, theirOut.c_str(), jack_port_name(gIn)) != 0)
        Fail("cannot connect to midiserver's JACK ports");
    SleepMicros(100000);  // a few cycles for the connections to reach the graph
}

// Notes written at random frames of a cycle until they come back.
Samples MeasureJack(int count, int* lost) {
    std::mt19937 random(4);
    Samples samples;
    int warmUp = 0;
    for (int i = 0; i < count; ++i) {
        SleepMicros(2000 + random() % 4000);
        gStatus = i % 2 ? 0x80 : 0x90;
        gSentFrame = -1;
        gReceivedFrame = -1;
        gSendAt = int(random() % kPeriod);
        const uint64_t deadline = NowNanos() + 1000000000u;
        while (gReceivedFrame < 0 && NowNanos() < deadline) SleepMicros(200);
        if (gReceivedFrame < 0 || gSentFrame < 0) {
            // Until one has come back, the connections may not have reached
            // the graph yet (a busy machine takes longer): sent again, not lost.
            if (samples.values.empty() && ++warmUp <= 10) {
                --i;
                continue;
            }
            if (++*lost > 10) Fail("notes sent through JACK do not come back");
            continue;
        }
        const uint32_t frames = uint32_t(gReceivedFrame - gSentFrame);  // the frame counter wraps
        samples.add(uint64_t(frames) * 1000000000u / kRate);
    }
    return samples;
}

// Notes sent on midiserver.sock until a receiving connection has them.
Samples MeasureSocket(int count, int* lost) {
    const int receiver = DialServer(), sender = DialServer();
    std::string reply;
    if (!Ask(receiver, wire::kReceive, kDevicePort.data(), kDevicePort.size(), &reply))
        Fail("receiving from " + kDevicePort + " refused: " + reply);
    std::mt19937 random(5);
    Samples samples;
    for (int i = 0; i < count; ++i) {
        SleepMicros(2000 + random() % 4000);
        std::vector<uint8_t> request;
        AppendName(&request, kDevicePort);
        const uint8_t list[] = {
            1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, uint8_t(i % 2 ? 0x80 : 0x90), 0x3C, uint8_t(i % 2 ? 0 : 0x40)};
        request.insert(request.end(), list, list + sizeof list);
        const uint64_t before = NowNanos();
        if (!Ask(sender, wire::kSend, request.data(), request.size(), &reply)) Fail("send refused: " + reply);
        pollfd ready{receiver, POLLIN, 0};
        char type = 0;
        std::vector<uint8_t> packet;
        std::string error;
        if (poll(&ready, 1, 1000) != 1 || !wire::ReadFrame(receiver, &type, &packet, &error) || type != wire::kPacket) {
            if (++*lost > 10) Fail("notes sent on the socket do not come back: " + error);
            continue;
        }
        samples.add(NowNanos() - before);
    }
    close(receiver);
    close(sender);
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    gProgram = "midi_jack_bench";
    int count = 1000;
    std::string out = OLMAR_BINARY_DIR "/artifacts";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--count" && v) {
            count = std::atoi(v);
        } else if (a == "--out" && v) {
            out = v;
        } else {
            std::fprintf(stderr, "usage: midi_jack_bench [--count N] [--out DIR]\n");
            return 2;
        }
        ++i;
    }
    if (count < 10) Fail("--count of 10 or more");
    if (access("/usr/bin/jackd", X_OK) != 0) Fail("no /usr/bin/jackd (package jackd2)");
    signal(SIGPIPE, SIG_IGN);
    std::error_code made;
    std::filesystem::create_directories(out, made);
    if (made) Fail("cannot make " + out + ": " + made.message());

    TempDir runtime;
    const std::string jackName = "olmar-bench-" + std::to_string(std::hash<std::string>()(OLMAR_BINARY_DIR) % 100000);
    Subprocess::Options options;
    options.env = {
        {"OLMAR_RUNTIME_DIR", runtime.path()}, {"JACK_DEFAULT_SERVER", jackName}, {"JACK_NO_AUDIO_RESERVATION", "1"}};
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);

    Note("jackd -d dummy, " + std::to_string(kRate) + " Hz, " + std::to_string(kPeriod) + " frames");
    std::unique_ptr<Subprocess> jackd = StartJackd(jackName, kRate, kPeriod, options);
    if (!jackd->running()) Fail("jackd did not start: " + jackd->stderrText());
    Subprocess sim({BinPath("olmar-sim"), "run", "--loopback", "--unit", "1:1"}, options);
    if (!WaitForLine(sim, "olmar-sim: ready")) Fail("olmar-sim did not start: " + sim.stderrText());
    Subprocess server({BinPath("midiserver"), "--drivers", OLMAR_BINARY_DIR "/lib/MIDI Drivers", "--setup",
                       runtime.file("midisetup.plist")},
                      options);
    if (!WaitForLine(server, "midiserver: ready", std::chrono::seconds(60)))
        Fail("midiserver did not start: " + server.stderrText());
    OpenJackClients();

    int jackLost = 0, socketLost = 0;
    Note("JACK round trip: " + std::to_string(count) + " notes");
    Samples jack = MeasureJack(count, &jackLost);
    Note("socket round trip: " + std::to_string(count) + " notes");
    Samples socket = MeasureSocket(count, &socketLost);
    jack_client_close(gSender);
    jack_client_close(gReceiver);

    jack.write(out + "/jack-round-trip-us.txt");
    socket.write(out + "/socket-round-trip-us.txt");
    const json result = {{"jack",
                          {{"server", "jackd2, dummy back end"},
                           {"rate", kRate},
                           {"period", kPeriod},
                           {"round_trip", jack.summary()},
                           {"lost", jackLost}}},
                         {"socket", {{"round_trip", socket.summary()}, {"lost", socketLost}}},
                         {"wire_us", kWireMicros}};
    std::ofstream(out + "/jack-bench.json") << result.dump(2) << "\n";
    std::printf("%s\n", result.dump(2).c_str());
    return 0;
}
