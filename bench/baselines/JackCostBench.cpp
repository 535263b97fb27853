// JACK's own cost of the full-size MIDI load, the baseline of the stack's:
// jackd2 on its dummy back end (48 kHz) and two clients, one writing 160
// ports of numbered notes at the wire rate (3 bytes each 46.08 frames), the
// other reading 160 ports connected to them. The CPU of all three over the
// run, at each period asked, goes to OUT/jack-cost.json. Each client is a
// process of its own, so that its CPU is its own.
//
//   midi_jack_cost_bench [--seconds S] [--periods 32,64] [--out DIR]   (exit 77: no jackd)
#include "BenchSupport.h"
#include "TestSupport.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

using namespace olmar::bench;
using namespace olmar::test;
using nlohmann::json;

constexpr int kRate = 48000;
constexpr int kNotesPerCycleAtMost = 16;

// One client per process: what its process callback shares.
jack_client_t* gClient;
jack_port_t* gPorts[kFullSizePorts];
uint64_t gSent[kFullSizePorts];
std::atomic<int64_t> gStartFrame{-1};
std::atomic<uint64_t> gEvents{0}, gBytes{0};

// Each port's numbered notes one wire time apart, at the frames they fall on.
int Write(jack_nframes_t frames, void*) {
    const jack_nframes_t start = jack_last_frame_time(gClient);
    if (gStartFrame.load(std::memory_order_relaxed) < 0) gStartFrame.store(int64_t(start), std::memory_order_relaxed);
    const uint64_t from = uint64_t(int64_t(start) - gStartFrame.load(std::memory_order_relaxed));
    uint64_t events = 0;
    for (int p = 0; p < kFullSizePorts; ++p) {
        void* out = jack_port_get_buffer(gPorts[p], frames);
        jack_midi_clear_buffer(out);
        for (int k = 0; k < kNotesPerCycleAtMost; ++k) {
            const uint64_t due = gSent[p] * 3 * kRate / kWireBytesPerSecond;
            if (due >= from + frames) break;
            uint8_t note[3];
            NumberedMessage(note, gSent[p]);
            if (jack_midi_event_write(out, due > from ? jack_nframes_t(due - from) : 0, note, 3) != 0) break;
            ++gSent[p];
            ++events;
        }
    }
    gEvents.fetch_add(events, std::memory_order_relaxed);
    return 0;
}

int Read(jack_nframes_t frames, void*) {
    uint64_t events = 0, bytes = 0;
    for (int p = 0; p < kFullSizePorts; ++p) {
        void* in = jack_port_get_buffer(gPorts[p], frames);
        const uint32_t count = jack_midi_get_event_count(in);
        for (uint32_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, e) != 0) continue;
            for (size_t i = 0; i < event.size; ++i) bytes += event.buffer[i] != 0;  // touched, as a reader would
            ++events;
        }
    }
    gEvents.fetch_add(events, std::memory_order_relaxed);
    gBytes.fetch_add(bytes, std::memory_order_relaxed);
    return 0;
}

// A child's life: open, register, activate (the reader connects itself to
// the writer's ports), say 'r' on READY, run until STOP has a byte, then say its events and exit.
[[noreturn]] void RunClient(bool writer, int ready, int stop) {
    jack_status_t status;
    gClient = jack_client_open(writer ? "olmar-cost-write" : "olmar-cost-read", JackNoStartServer, &status);
    if (!gClient) _exit(2);
    for (int p = 0; p < kFullSizePorts; ++p) {
        const std::string name = (writer ? "out" : "in") + std::to_string(p);
        gPorts[p] = jack_port_register(gClient, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                       writer ? JackPortIsOutput : JackPortIsInput, 0);
        if (!gPorts[p]) _exit(3);
    }
    jack_set_process_callback(gClient, writer ? Write : Read, nullptr);
    if (jack_activate(gClient) != 0) _exit(4);
    for (int p = 0; !writer && p < kFullSizePorts; ++p) {
        const std::string from = "olmar-cost-write:out" + std::to_string(p);
        if (jack_connect(gClient, from.c_str(), jack_port_name(gPorts[p])) != 0) _exit(5);
    }
    char c = 'r';
    if (write(ready, &c, 1) != 1) _exit(6);
    while (read(stop, &c, 1) < 0 && errno == EINTR) {}
    const std::string said = std::to_string(gEvents.load()) + "\n";
    if (write(ready, said.data(), said.size()) < 0) _exit(7);
    jack_client_close(gClient);
    _exit(0);
}

struct Child {
    pid_t pid = -1;
    int ready = -1, stop = -1;  // our ends
};

Child StartClient(bool writer) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) Fail(std::string("pipe: ") + std::strerror(errno));
    Child c;
    c.pid = fork();
    if (c.pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
    if (c.pid == 0) RunClient(writer, up[1], down[0]);
    close(up[1]);
    close(down[0]);
    c.ready = up[0];
    c.stop = down[1];
    char r = 0;
    if (read(c.ready, &r, 1) != 1 || r != 'r')
        Fail(std::string("the JACK ") + (writer ? "writer" : "reader") +
             " did not start (its exit status tells which step)");
    return c;
}

// Stops a client and gives the events it said it carried.
// A byte rather than a close: a client forked later holds a copy of this end.
uint64_t StopClient(Child& c) {
    const char stop = 's';
    if (write(c.stop, &stop, 1) != 1) Fail(std::string("cannot stop a JACK client: ") + std::strerror(errno));
    close(c.stop);
    std::string said;
    char buffer[64];
    for (ssize_t n; (n = read(c.ready, buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(c.ready);
    int status = 0;
    waitpid(c.pid, &status, 0);
    return std::strtoull(said.c_str(), nullptr, 10);
}

json MeasurePeriod(double seconds, int period, const Subprocess::Options& options, const std::string& name) {
    std::unique_ptr<Subprocess> jackd = StartJackd(name, kRate, period, options, true);
    if (!jackd->running()) Fail("jackd did not start: " + jackd->stderrText());
    Child writer = StartClient(true);
    Child reader = StartClient(false);
    SleepMicros(500000);  // the connections reach the graph
    const pid_t pids[3] = {jackd->pid(), writer.pid, reader.pid};
    double cpu0[3], cpu[3];
    for (int i = 0; i < 3; ++i) cpu0[i] = CpuSeconds(pids[i]);
    const uint64_t begin = NowNanos();
    SleepMicros(uint64_t(seconds * 1e6));
    const double wall = double(NowNanos() - begin) / 1e9;
    for (int i = 0; i < 3; ++i) cpu[i] = 100.0 * (CpuSeconds(pids[i]) - cpu0[i]) / wall;
    const uint64_t written = StopClient(writer), read = StopClient(reader);
    const json run = {{"period", period},
                      {"rate", kRate},
                      {"cycle_us", 1e6 * period / kRate},
                      {"ports", kFullSizePorts},
                      {"seconds", wall},
                      {"events_written", written},
                      {"events_read", read},
                      {"cpu_jackd_percent", cpu[0]},
                      {"cpu_writer_percent", cpu[1]},
                      {"cpu_reader_percent", cpu[2]},
                      {"cpu_percent", cpu[0] + cpu[1] + cpu[2]}};
    jackd->terminate();
    Note(run.dump());
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    gProgram = "midi_jack_cost_bench";
    std::string seconds = "10", periods = "32,64", out = ".";
    ReadOptions(argc, argv, {{"--seconds", &seconds}, {"--periods", &periods}, {"--out", &out}},
                "usage: midi_jack_cost_bench [--seconds S] [--periods N,...] [--out DIR]");
    const double runSeconds = std::atof(seconds.c_str());
    if (!(runSeconds > 0)) Fail("--seconds must be more than 0");
    if (access("/usr/bin/jackd", X_OK) != 0) {
        Note("no /usr/bin/jackd (package jackd2): nothing measured");
        return 77;
    }
    signal(SIGPIPE, SIG_IGN);
    MakeOutFolder(out);
    const std::string name = "olmar-cost-" + std::to_string(getpid());
    Subprocess::Options options;
    options.env = {{"JACK_DEFAULT_SERVER", name}, {"JACK_NO_AUDIO_RESERVATION", "1"}};
    for (const auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    json runs = json::array();
    for (const std::string& p : SplitList(periods)) {
        const int period = std::atoi(p.c_str());
        if (period < 16 || period > 4096) Fail("a period is 16 to 4096 frames, not " + p);
        runs.push_back(MeasurePeriod(runSeconds, period, options, name));
    }
    WriteResult(out, "jack-cost.json", {{"server", "jackd2, dummy back end, real-time"}, {"runs", runs}});
    return 0;
}
