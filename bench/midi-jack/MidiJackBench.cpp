// The round trip of a note through one unit's MIDI loopback (out of port 1,
// back in on port 1), as two kinds of client see it, against one midiserver
// in one run:
//   - a JACK client on jackd2's dummy back end (48 kHz, 256 frames a
//     cycle): the note written at a frame of one cycle, read back at a frame
//     of a later one; the round trip is the difference in frames;
//   - a client on midiserver.sock, as midiclient speaks to it: from before
//     its send request until its receiving connection has the packet.
// Both include the wire's own time, three bytes at 3125 bytes a second.
// Then the timing of JACK's in direction: a JACK client writes notes every
// 700 frames (as jack_midiseq does) into port 1's input, and olmar-sim's
// monitor gives each note's start on the wire; the error of each gap between
// two notes at the wire against the gap between their frames.
// Last, at full size (--seconds S, against a fresh olmar-sim of 5 units of
// 32:32 ports, loopback on, and midiserver): one JACK client feeds all 160 of
// midiserver's JACK in ports with numbered notes at the wire rate, another
// reads all 160 out ports; notes missing, duplicated and out of order, and
// the CPU of midiserver and olmar-sim.
// The figures go to OUT/jack-bench.json, the samples (µs, one a line) to
// OUT/*-round-trip-us.txt, OUT/from-jack-gap-error-us.txt (sorted) and
// OUT/from-jack-gaps-us.txt (each gap's signed error, in order);
// scripts/bench.sh puts them in its table.
//
//   midi_jack_bench [--count N] [--events N] [--seconds S] [--out DIR]
#include "BenchSupport.h"
#include "SharedStream.h"
#include "SimProcess.h"
#include "TestSupport.h"

#include <MIDIStatus.h>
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
constexpr uint64_t kWireMicros = 3 * 1000000 / kWireBytesPerSecond;  // a note's three bytes on the wire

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

// The sequencer: notes every kSeqSpacing frames, on and off in turn, from
// the first frame of the cycle after gSeqCount is set; gSeqFrames holds the
// absolute frame of each (allocated before it starts). Each note carries its
// number in its data bytes (key = n % 128, velocity = n / 128 + 1), so that
// the wire's notes are known one by one even when some were lost.
constexpr int kSeqMaxEvents = 128 * 127;
constexpr jack_nframes_t kSeqSpacing = 700;
jack_client_t* gSeq;
jack_port_t* gSeqOut;
std::atomic<int> gSeqCount{0}, gSeqWritten{0};
std::vector<uint32_t> gSeqFrames;
bool gSeqStarted = false;  // the JACK thread's
uint32_t gSeqNext = 0;

int Sequence(jack_nframes_t frames, void*) {
    const jack_nframes_t start = jack_last_frame_time(gSeq);
    void* out = jack_port_get_buffer(gSeqOut, frames);
    jack_midi_clear_buffer(out);
    const int count = gSeqCount.load();
    if (count == 0) return 0;
    if (!gSeqStarted) {
        gSeqStarted = true;
        gSeqNext = start;
    }
    int written = gSeqWritten.load(std::memory_order_relaxed);
    for (; written < count; ++written) {
        // A note whose cycle was missed goes at the start of this one.
        const jack_nframes_t at = int32_t(gSeqNext - start) < 0 ? 0 : gSeqNext - start;
        if (at >= frames) break;
        const uint8_t note[3] = {uint8_t(written % 2 ? 0x80 : 0x90), uint8_t(written % 128),
                                 uint8_t(written / 128 + 1)};
        if (jack_midi_event_write(out, at, note, 3) != 0) break;
        gSeqFrames[size_t(written)] = start + at;
        gSeqNext = start + at + kSeqSpacing;
    }
    gSeqWritten.store(written);
    return 0;
}

const std::string kDevicePort = "Kestrane1394 MIDI Device 01 Port 1";

// Cycles the JACK server missed (each client hears of every one): on a
// busy machine a note may be lost there, before midiserver sees it.
std::atomic<int> gXruns{0};
int CountXrun(void*) {
    ++gXruns;
    return 0;
}

jack_client_t* OpenClient(const char* name, const char* port, unsigned long flags, JackProcessCallback process,
                          jack_port_t** registered) {
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client) Fail("cannot open a JACK client");
    *registered = jack_port_register(client, port, JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (!*registered) Fail("cannot register a JACK port");
    jack_set_process_callback(client, process, nullptr);
    if (process == Sequence) jack_set_xrun_callback(client, CountXrun, nullptr);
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
    gSeq = OpenClient("olmar-bench-seq", "out", JackPortIsOutput, Sequence, &gSeqOut);
    if (jack_connect(gSender, jack_port_name(gOut), theirIn.c_str()) != 0 ||
        jack_connect(gSeq, jack_port_name(gSeqOut), theirIn.c_str()) != 0 ||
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

// Notes sent on midiserver.sock until a receiving connection has them
// (through shared memory, as midiclient receives).
Samples MeasureSocket(int count, int* lost) {
    const int receiver = DialServer(), sender = DialServer();
    std::string reply, said;
    wire::Doorbell doorbell;
    wire::SharedStream stream;
    if (!doorbell.Open(&reply) ||
        !stream.Open(receiver, doorbell, wire::kReceive, std::vector<uint8_t>(kDevicePort.begin(), kDevicePort.end()),
                     &said, &reply))
        Fail("receiving from " + kDevicePort + " refused: " + reply);
    std::mt19937 random(5);
    Samples samples;
    for (int i = 0; i < count; ++i) {
        SleepMicros(2000 + random() % 4000);
        std::vector<uint8_t> request;
        const uint8_t list[] = {
            1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, uint8_t(i % 2 ? 0x80 : 0x90), 0x3C, uint8_t(i % 2 ? 0 : 0x40)};
        wire::SendRequest(kDevicePort, list, sizeof list, &request);
        const uint64_t before = NowNanos();
        if (!Ask(sender, wire::kSend, request.data(), request.size(), &reply)) Fail("send refused: " + reply);
        char type = 0;
        const uint8_t* packet;
        size_t size;
        const uint64_t deadline = before + 1000000000u;
        bool got = false;
        while (!(got = stream.Next(&type, &packet, &size)) && NowNanos() < deadline) {
            stream.Release();
            doorbell.Wait(100, [&] { return stream.Ready(); });
        }
        const uint64_t receipt = NowNanos();
        stream.Release();
        if (!got || type != wire::kPacket) {
            if (++*lost > 10) Fail("notes sent on the socket do not come back");
            continue;
        }
        samples.add(receipt - before);
    }
    close(receiver);
    close(sender);
    return samples;
}

struct Sequenced {
    Samples errors;  // |gap at the wire - gap of the frames|, one a pair of notes in turn
    int late = 0;  // gaps more than 250 µs off
    int lost = 0;  // notes that never reached the wire
    int xruns = 0;  // cycles the JACK server missed meanwhile
    std::vector<std::string> gaps;  // "note error_us" in order, the error signed (late > 0)
};

// Notes every kSeqSpacing frames into port 1's input, their starts at the wire.
Sequenced MeasureSequence(int events, const Subprocess::Options& options) {
    gSeqFrames.assign(size_t(events), 0);
    Subprocess monitor(
        {BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0", "--count", std::to_string(3 * events)}, options);
    if (!WaitForMonitor(monitor)) Fail("olmar-sim monitor did not start");
    const int xruns = gXruns.load();
    gSeqCount = events;
    // JACK's frames, not the clock, say when the sequence ends: a dummy
    // back end that ran late may not make up for all of it.
    const uint64_t length = uint64_t(events) * kSeqSpacing * 1000000000u / kRate;
    const uint64_t deadline = NowNanos() + 2 * length + 10000000000u;
    while (gSeqWritten.load() < events && NowNanos() < deadline) SleepMicros(100000);
    monitor.wait(std::chrono::seconds(5));
    Sequenced result;
    result.xruns = gXruns.load() - xruns;
    if (gSeqWritten.load() != events) Fail("the sequencer wrote " + std::to_string(gSeqWritten.load()) + " notes");
    // Each note's start on the wire, by its number (-1: it never came).
    std::vector<int64_t> starts(size_t(events), -1);
    int64_t start = 0;
    std::vector<int> bytes;
    for (const nlohmann::json& line : MonitorLines(monitor.stdoutText())) {
        const int byte = line["byte"].get<int>();
        if (olmar::midi::IsStatus(uint8_t(byte))) {
            bytes.clear();
            start = line["nanos"].get<int64_t>();
        }
        bytes.push_back(byte);
        if (bytes.size() != 3) continue;
        const int number = bytes[1] + 128 * (bytes[2] - 1);
        if (number >= 0 && number < events) starts[size_t(number)] = start;
    }
    result.lost = int(std::count(starts.begin(), starts.end(), -1));
    for (size_t i = 1; i < starts.size(); ++i) {
        if (starts[i] < 0 || starts[i - 1] < 0) continue;
        const int64_t frames = int64_t(uint32_t(gSeqFrames[i] - gSeqFrames[i - 1]));
        const int64_t signedError = starts[i] - starts[i - 1] - frames * 1000000000 / kRate;
        const int64_t error = std::llabs(signedError);
        result.errors.add(uint64_t(error));
        result.gaps.push_back(std::to_string(i) + " " + std::to_string(double(signedError) / 1000.0));
        if (error > 250000) ++result.late;
    }
    return result;
}

// ---- full size -----------------------------------------------------------------

constexpr int kNotesPerCycleAtMost = 16;

struct FullSize {
    jack_client_t* sender = nullptr;
    jack_client_t* receiver = nullptr;
    jack_port_t* out[kFullSizePorts] = {};
    jack_port_t* in[kFullSizePorts] = {};
    std::atomic<bool> sending{false};
    int64_t startFrame = -1;  // the sender's frame time when sending began
    uint64_t sent[kFullSizePorts] = {};
    uint64_t refused = 0;  // events the JACK buffer had no room for (sent again later)
    SequenceCheck checks[kFullSizePorts];
    std::atomic<uint64_t> unique{0};
} gFull;

// Every port gets its numbered messages one wire time apart (3 bytes at 3125
// bytes a second: 46.08 frames), each at the frame it falls on.
int FullSend(jack_nframes_t frames, void*) {
    const jack_nframes_t start = jack_last_frame_time(gFull.sender);
    const bool on = gFull.sending.load(std::memory_order_acquire);
    if (on && gFull.startFrame < 0) gFull.startFrame = int64_t(start);
    const uint64_t from = on ? uint64_t(int64_t(start) - gFull.startFrame) : 0;
    for (int p = 0; p < kFullSizePorts; ++p) {
        void* out = jack_port_get_buffer(gFull.out[p], frames);
        jack_midi_clear_buffer(out);
        if (!on) continue;
        for (int k = 0; k < kNotesPerCycleAtMost; ++k) {
            const uint64_t seq = gFull.sent[p];
            const uint64_t due = seq * 3 * kRate / kWireBytesPerSecond;  // frames after the start
            if (due >= from + frames) break;
            uint8_t note[3];
            NumberedMessage(note, seq);
            const jack_nframes_t at = due > from ? jack_nframes_t(due - from) : 0;
            if (jack_midi_event_write(out, at, note, 3) != 0) {
                ++gFull.refused;
                break;
            }
            ++gFull.sent[p];
        }
    }
    return 0;
}

int FullReceive(jack_nframes_t frames, void*) {
    uint64_t added = 0;
    for (int p = 0; p < kFullSizePorts; ++p) {
        void* in = jack_port_get_buffer(gFull.in[p], frames);
        SequenceCheck& check = gFull.checks[p];
        const uint64_t before = check.unique;
        const uint32_t count = jack_midi_get_event_count(in);
        for (uint32_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, e) != 0) continue;
            for (size_t i = 0; i < event.size; ++i) check.Byte(event.buffer[i]);
        }
        added += check.unique - before;
    }
    gFull.unique.fetch_add(added, std::memory_order_relaxed);
    return 0;
}

// The two full-size clients, 160 ports each, connected to midiserver's ports
// of every unit's every port.
void ConnectFullClients() {
    jack_status_t status;
    gFull.sender = jack_client_open("olmar-bench-full-send", JackNoStartServer, &status);
    gFull.receiver = jack_client_open("olmar-bench-full-receive", JackNoStartServer, &status);
    if (!gFull.sender || !gFull.receiver) Fail("cannot open the full-size JACK clients");
    for (int p = 0; p < kFullSizePorts; ++p) {
        const std::string n = std::to_string(p);
        gFull.out[p] =
            jack_port_register(gFull.sender, ("out" + n).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        gFull.in[p] =
            jack_port_register(gFull.receiver, ("in" + n).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!gFull.out[p] || !gFull.in[p]) Fail("cannot register 160 JACK ports each way");
    }
    jack_set_process_callback(gFull.sender, FullSend, nullptr);
    jack_set_process_callback(gFull.receiver, FullReceive, nullptr);
    if (jack_activate(gFull.sender) != 0 || jack_activate(gFull.receiver) != 0)
        Fail("cannot activate the full-size JACK clients");
    const uint64_t deadline = NowNanos() + 60000000000u;
    for (int p = 0; p < kFullSizePorts; ++p) {
        const std::string device = "midiserver:" + PortName(p / 32, p % 32);
        while (!(jack_port_by_name(gFull.sender, (device + " in").c_str()) &&
                 jack_port_by_name(gFull.sender, (device + " out").c_str()))) {
            if (NowNanos() > deadline) Fail("midiserver has no JACK ports for \"" + PortName(p / 32, p % 32) + "\"");
            SleepMicros(50000);
        }
        if (jack_connect(gFull.sender, jack_port_name(gFull.out[p]), (device + " in").c_str()) != 0 ||
            jack_connect(gFull.receiver, (device + " out").c_str(), jack_port_name(gFull.in[p])) != 0)
            Fail("cannot connect to midiserver's JACK ports of \"" + PortName(p / 32, p % 32) + "\"");
    }
    SleepMicros(500000);  // the connections reach the graph
}

// After the sending stops: what is on the wire and in the rings comes in
// within a few cycles; the run is over once all has come or nothing more
// came for 1.5 s.
void WaitForTheLastNotes(uint64_t notes) {
    uint64_t last = 0;
    for (uint64_t quiet = NowNanos(); NowNanos() - quiet < 1500000000u;) {
        SleepMicros(100000);
        const uint64_t now = gFull.unique.load(std::memory_order_relaxed);
        if (now >= notes) break;
        if (now != last) quiet = NowNanos();
        last = now;
    }
}

// Where bytes went missing: before the wire, or at full input rings.
json SimCounts(const Subprocess::Options& options) {
    uint64_t simOut = 0, simIn = 0, simLost = 0;
    std::string text;
    if (RunProgram({BinPath("olmar-sim"), "status"}, &text, nullptr, options) != 0) Fail("olmar-sim status failed");
    const json report = json::parse(text);
    for (const json& box : report["boxes"])
        for (const json& port : box["ports"]) {
            simOut += port.value("bytesOut", uint64_t(0));
            simIn += port.value("bytesIn", uint64_t(0));
            simLost += port.value("bytesLost", uint64_t(0));
        }
    return {{"sim_bytes_out", simOut}, {"sim_bytes_in", simIn}, {"sim_bytes_lost", simLost}};
}

json MeasureFullSize(double seconds, const Subprocess::Options& options, const std::string& setup) {
    Subprocess sim({BinPath("olmar-sim"), "run", "--loopback", "--units", "5", "--out-ports", "32", "--in-ports", "32"},
                   options);
    if (!WaitForLine(sim, "olmar-sim: ready")) Fail("olmar-sim did not start: " + sim.stderrText());
    Subprocess server({BinPath("midiserver"), "--drivers", OLMAR_BINARY_DIR "/lib/MIDI Drivers", "--setup", setup},
                      options);
    if (!WaitForLine(server, "midiserver: ready", std::chrono::seconds(60)))
        Fail("midiserver did not start: " + server.stderrText());

    // Room for every note the run can bring, so that the callbacks allocate nothing.
    for (SequenceCheck& check : gFull.checks) check.Reserve(uint64_t((seconds + 10) * double(kWireBytesPerSecond) / 3));
    ConnectFullClients();

    const double cpuSim0 = CpuSeconds(sim.pid()), cpuServer0 = CpuSeconds(server.pid());
    const uint64_t start = NowNanos();
    gFull.sending.store(true, std::memory_order_release);
    SleepMicros(uint64_t(seconds * 1e6));
    gFull.sending.store(false, std::memory_order_release);
    const double wall = double(NowNanos() - start) / 1e9;
    const double cpuSim = CpuSeconds(sim.pid()) - cpuSim0, cpuServer = CpuSeconds(server.pid()) - cpuServer0;
    SleepMicros(100000);  // the last cycle's notes are counted
    uint64_t notes = 0;
    for (uint64_t n : gFull.sent) notes += n;
    WaitForTheLastNotes(notes);
    jack_client_close(gFull.sender);
    jack_client_close(gFull.receiver);

    uint64_t unique = 0, duplicated = 0, reordered = 0, malformed = 0;
    for (const SequenceCheck& check : gFull.checks) {
        unique += check.unique;
        duplicated += check.duplicated;
        reordered += check.reordered;
        malformed += check.malformed;
    }
    const uint64_t missing = notes > unique ? notes - unique : 0;
    json result = {{"ports", kFullSizePorts},
                   {"seconds", wall},
                   {"notes_sent", notes},
                   {"bytes_sent", 3 * notes},
                   {"notes_missing", missing},
                   {"bytes_lost", 3 * missing},
                   {"notes_duplicated", duplicated},
                   {"notes_reordered", reordered},
                   {"bytes_malformed", malformed},
                   {"events_refused", gFull.refused},
                   {"server_log", server.stderrText().substr(0, 2000)},
                   {"cpu_server_percent", 100.0 * cpuServer / wall},
                   {"cpu_sim_percent", 100.0 * cpuSim / wall}};
    result.update(SimCounts(options));
    Note("full size " + result.dump());
    return result;
}

struct Arguments {
    int count = 1000, events = 4000;
    double fullSeconds = 0;
    std::string out = OLMAR_BINARY_DIR "/artifacts";
};

Arguments ParseArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--count" && v) {
            args.count = std::atoi(v);
        } else if (a == "--events" && v) {
            args.events = std::atoi(v);
        } else if (a == "--seconds" && v) {
            args.fullSeconds = std::atof(v);
        } else if (a == "--out" && v) {
            args.out = v;
        } else {
            std::fprintf(stderr, "usage: midi_jack_bench [--count N] [--events N] [--seconds S] [--out DIR]\n");
            std::exit(2);
        }
        ++i;
    }
    if (args.count < 10 || args.events < 10 || args.events > kSeqMaxEvents)
        Fail("--count of 10 or more, --events from 10 to " + std::to_string(kSeqMaxEvents));
    return args;
}

// What one olmar-sim and midiserver with one looped-back port measure: the
// round trips through JACK and through the socket, and the timing of notes
// from JACK.
struct OnePort {
    int jackLost = 0, socketLost = 0;
    Samples jack, socket;
    Sequenced sequenced;
    bool realtime = false;
};

OnePort MeasureOnePort(const Arguments& args, const Subprocess::Options& options, const TempDir& runtime) {
    OnePort m;
    Subprocess sim({BinPath("olmar-sim"), "run", "--loopback", "--unit", "1:1"}, options);
    if (!WaitForLine(sim, "olmar-sim: ready")) Fail("olmar-sim did not start: " + sim.stderrText());
    Subprocess server({BinPath("midiserver"), "--drivers", OLMAR_BINARY_DIR "/lib/MIDI Drivers", "--setup",
                       runtime.file("midisetup.plist")},
                      options);
    if (!WaitForLine(server, "midiserver: ready", std::chrono::seconds(60)))
        Fail("midiserver did not start: " + server.stderrText());
    OpenJackClients();
    Note("JACK round trip: " + std::to_string(args.count) + " notes");
    m.jack = MeasureJack(args.count, &m.jackLost);
    Note("socket round trip: " + std::to_string(args.count) + " notes");
    m.socket = MeasureSocket(args.count, &m.socketLost);
    Note("from JACK to the wire: " + std::to_string(args.events) + " notes " + std::to_string(kSeqSpacing) +
         " frames apart");
    m.sequenced = MeasureSequence(args.events, options);
    m.realtime = jack_is_realtime(gSeq) != 0;
    if (m.sequenced.lost) Note("notes from JACK lost; midiserver said:\n" + server.stderrText());
    jack_client_close(gSeq);
    jack_client_close(gSender);
    jack_client_close(gReceiver);
    return m;
}

// The raw figures to files of out, and the summary as JSON.
json Report(const Arguments& args, OnePort& m, const json& full) {
    m.jack.write(args.out + "/jack-round-trip-us.txt");
    m.socket.write(args.out + "/socket-round-trip-us.txt");
    const size_t gaps = m.sequenced.errors.values.size();
    m.sequenced.errors.write(args.out + "/from-jack-gap-error-us.txt");
    {
        std::ofstream gapsFile(args.out + "/from-jack-gaps-us.txt");
        for (const std::string& gap : m.sequenced.gaps) gapsFile << gap << "\n";
    }
    return {{"jack",
             {{"server", m.realtime ? "jackd2, dummy back end, real-time" : "jackd2, dummy back end, not real-time"},
              {"rate", kRate},
              {"period", kPeriod},
              {"round_trip", m.jack.summary()},
              {"lost", m.jackLost}}},
            {"socket", {{"round_trip", m.socket.summary()}, {"lost", m.socketLost}}},
            {"from_jack",
             {{"events", args.events},
              {"spacing_frames", kSeqSpacing},
              {"gap_error", m.sequenced.errors.summary()},
              {"within_250us", gaps ? double(gaps - size_t(m.sequenced.late)) / double(gaps) : 0.0},
              {"lost", m.sequenced.lost},
              {"xruns", m.sequenced.xruns}}},
            {"wire_us", kWireMicros},
            {"full_size", full}};
}

}  // namespace

int main(int argc, char** argv) {
    gProgram = "midi_jack_bench";
    const Arguments args = ParseArguments(argc, argv);
    if (access("/usr/bin/jackd", X_OK) != 0) Fail("no /usr/bin/jackd (package jackd2)");
    signal(SIGPIPE, SIG_IGN);
    MakeOutFolder(args.out);

    TempDir runtime;
    const std::string jackName = "olmar-bench-" + std::to_string(std::hash<std::string>()(OLMAR_BINARY_DIR) % 100000);
    Subprocess::Options options;
    options.env = {
        {"OLMAR_RUNTIME_DIR", runtime.path()}, {"JACK_DEFAULT_SERVER", jackName}, {"JACK_NO_AUDIO_RESERVATION", "1"}};
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);

    Note("jackd --realtime -d dummy, " + std::to_string(kRate) + " Hz, " + std::to_string(kPeriod) + " frames");
    std::unique_ptr<Subprocess> jackd = StartJackd(jackName, kRate, kPeriod, options, true);
    if (!jackd->running()) Fail("jackd did not start: " + jackd->stderrText());
    OnePort onePort = MeasureOnePort(args, options, runtime);
    json full;
    if (args.fullSeconds > 0) {
        Note("full size: 160 JACK ports each way at the wire rate, " + std::to_string(args.fullSeconds) + " s");
        full = MeasureFullSize(args.fullSeconds, options, runtime.file("midisetup-full.plist"));
    }
    const json result = Report(args, onePort, full);
    WriteResult(args.out, "jack-bench.json", result);
    return 0;
}
