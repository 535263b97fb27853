// The MIDI path measured across the real processes, as a user runs them:
// olmar-sim (5 units of 32:32 ports, loopback on) and midiserver with the
// Kestrane1394 plug-in bundle, in a runtime folder of this run's own. It
// measures, in one run:
//   - the bare baseline: a Unix-socket wake-up from one process to another,
//     soon after the last and after as long a quiet spell as from idle;
//   - input latency: bytes injected into olmar-sim until a receiving client
//     has the packet (receipt time minus the packet's time stamp);
//   - output latency from idle: a client's send of a lone F8 stamped 0, with
//     olmar-sim quiet long enough to have stopped its cycle timer, until its
//     start on the wire, as `olmar-sim monitor` reports it;
//   - the merger at a destination, at the wire: a clock's gaps beside
//     another connection's dump, and packets stamped ahead against their
//     stamps (MergeBench.h);
//   - idle: the five units attached and nothing moving, the CPU time and
//     wake-ups of olmar-sim and midiserver;
//   - scale: N ports sending and receiving at the wire rate through the
//     loopback, with one receiving connection for every source and with one
//     per source: notes sent, and by their sequence numbers received,
//     missing, duplicated and out of order, and the CPU time of olmar-sim
//     and midiserver;
//   - soak (--soak-seconds): one long scale run at 160 ports that samples
//     both processes' memory, open files and threads every 10 s.
// The figures go to OUT/process-bench.json, the latency samples (µs, one a
// line) to OUT/*-us.txt; scripts/bench.sh turns them into a table and pictures.
#include "BenchSupport.h"
#include "Control.h"
#include "MIDIWire.h"
#include "MergeBench.h"
#include "SharedStream.h"
#include "OlmarRuntime.h"
#include "TestSupport.h"

#include <CoreAudio/HostTime.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

namespace wire = olmar::midi::wire;
using namespace olmar::test;
using namespace olmar::bench;
using nlohmann::json;

// The scale runs' receiving thread's scheduler slice (AskShortSlice).
constexpr uint64_t kReceiverSliceNanos = 100000;

// ---- latency samples ---------------------------------------------------------

// Many samples in 1 µs buckets up to 1 s (above: the last bucket).
struct Histogram {
    std::vector<uint64_t> buckets = std::vector<uint64_t>(1000001, 0);
    uint64_t count = 0;
    void add(int64_t nanos) {
        int64_t us = std::max<int64_t>(0, nanos / 1000);
        ++buckets[size_t(std::min<int64_t>(us, int64_t(buckets.size() - 1)))];
        ++count;
    }
    double percentileMicros(double p) const {
        if (!count) return -1;
        uint64_t rank = uint64_t(p / 100.0 * double(count - 1)), seen = 0;
        for (size_t i = 0; i < buckets.size(); ++i)
            if ((seen += buckets[i]) > rank) return double(i);
        return double(buckets.size() - 1);
    }
};

// ---- olmar-sim's command socket -------------------------------------------------

// One olmar-sim command, through the client `olmar-sim ARGS...` uses; the answer's text.
bool SimCommand(const std::vector<std::string>& args, std::string* text) { return olmar::sim::AskSim(args, text) == 0; }

json SimStatus() {
    std::string text;
    if (!SimCommand({"status"}, &text)) Fail("olmar-sim status failed: " + text);
    return json::parse(text);
}

// ---- midiserver's socket ---------------------------------------------------------

struct Port {
    int box = 0, port = 0;
    std::string name;
    int32_t sourceID = 0;
};

// Every port of the 5 units, once the plug-in has published them all online.
std::vector<Port> WaitForPorts() {
    std::map<std::string, int32_t> online;
    for (int attempt = 0; attempt < 300; ++attempt) {
        online.clear();
        const int fd = DialServer();
        std::string text;
        const bool ok = Ask(fd, wire::kList, "json", 4, &text);
        close(fd);
        if (ok) {
            const json setup = json::parse(text, nullptr, false);
            if (setup.is_object())
                for (const auto& device : setup.value("devices", json::array()))
                    if (!device.value("offline", true))
                        for (const auto& entity : device.value("entities", json::array()))
                            for (const auto& source : entity.value("sources", json::array()))
                                online[source.value("name", "")] = source.value("uniqueID", 0);
        }
        if (online.size() >= size_t(kFullSizePorts)) break;
        SleepMicros(100000);
    }
    std::vector<Port> ports;
    for (int b = 0; b < kFullSizeUnits; ++b)
        for (int p = 0; p < kPortsPerUnit; ++p) {
            Port port{b, p, PortName(b, p), 0};
            auto it = online.find(port.name);
            if (it == online.end()) Fail("midiserver does not list the source \"" + port.name + "\" online");
            port.sourceID = it->second;
            ports.push_back(port);
        }
    return ports;
}

// ---- receiving -----------------------------------------------------------------

// How a receiver's frames come: through memory shared with midiserver (as
// midiclient receives) or through the socket.
enum class Transport { kShared, kSocket };
const char* Describe(Transport transport) { return transport == Transport::kShared ? "shared memory" : "socket"; }

// Receiving connections for a set of ports: one connection for them all
// ('M') where midiserver has it, else (or when asked) one 'R' per source.
// At the full size this reads about 166,000 packets a second beside the
// processes it measures, so a packet costs it no allocation, no copy of the
// bytes before it and no call through a pointer: frames are parsed where
// recv put them (only an unfinished one is moved to the front), or where
// they lie in the shared rings, which one doorbell serves.
class Receivers {
public:
    Receivers(const std::vector<Port>& ports, bool oneConnection, Transport transport = Transport::kShared)
        : mTransport(transport) {
        mEpoll = epoll_create1(EPOLL_CLOEXEC);
        std::string error;
        if (transport == Transport::kShared && !mDoorbell.Open(&error)) Fail("no doorbell: " + error);
        for (size_t i = 0; i < ports.size(); ++i) mIndexOfID.push_back({ports[i].sourceID, int(i)});
        std::sort(mIndexOfID.begin(), mIndexOfID.end());
        const std::string how = transport == Transport::kShared ? ", shared memory" : "";
        if (oneConnection) {
            std::vector<std::string> names;
            for (const Port& port : ports) names.push_back(port.name);
            const int fd = DialServer();
            // One source comes untagged, as from 'R'.
            if (open(fd, wire::kReceiveMany, wire::SourceNames(names), ports.size() == 1 ? 0 : -1, &error)) {
                mMode = "one connection ('M'" + how + ")";
                return;
            }
            close(fd);
            mFellBack = true;
        }
        for (size_t i = 0; i < ports.size(); ++i) {
            const int fd = DialServer();
            if (!open(fd, wire::kReceive, std::vector<uint8_t>(ports[i].name.begin(), ports[i].name.end()), int(i),
                      &error))
                Fail("receiving from " + ports[i].name + " refused: " + error);
        }
        mMode =
            std::to_string(ports.size()) + (ports.size() == 1 ? " connection ('R'" : " connections ('R'") + how + ")";
    }

    ~Receivers() {
        mStreams.clear();
        for (auto& c : mConnections) close(c.fd);
        for (int fd : mStreamFds) close(fd);
        close(mEpoll);
    }

    const std::string& mode() const { return mMode; }
    bool fellBack() const { return mFellBack; }
    uint64_t faults() const { return mFaults; }

    // Waits up to timeoutMs for data and hands every whole packet that came
    // to handle(index into the ports given, the packet's host time stamp,
    // data, length, CLOCK_MONOTONIC nanoseconds of the recv that brought
    // it); the number of packets.
    template <class Handle>
    size_t poll(int timeoutMs, Handle&& handle) {
        if (mTransport == Transport::kShared) return pollShared(timeoutMs, handle);
        epoll_event events[64];
        const int n = epoll_wait(mEpoll, events, 64, timeoutMs);
        size_t packets = 0;
        for (int e = 0; e < n; ++e) {
            Connection& c = mConnections[events[e].data.u32];
            // A frame longer than the buffer: room for it (not on the way of notes).
            if (c.have == c.buffer.size()) c.buffer.resize(2 * c.buffer.size());
            const ssize_t got = recv(c.fd, c.buffer.data() + c.have, c.buffer.size() - c.have, MSG_DONTWAIT);
            const uint64_t receipt = NowNanos();
            if (got <= 0) {
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ++mFaults;
                    epoll_ctl(mEpoll, EPOLL_CTL_DEL, c.fd, nullptr);
                }
                continue;
            }
            c.have += size_t(got);
            packets += parse(c, receipt, handle);
        }
        return packets;
    }

private:
    struct Connection {
        int fd;
        int index;  // the port for 'P' frames; -1 when the frames say ('T')
        std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 17);
        size_t have = 0;  // bytes of buffer not parsed yet, from its start
    };
    struct Stream {
        wire::SharedStream ring;
        int index;
        bool ended = false;  // counted as a fault once, then left alone
    };

    // Asks for the stream; false with *error when midiserver refuses.
    bool open(int fd, char request, const std::vector<uint8_t>& payload, int index, std::string* error) {
        if (mTransport == Transport::kSocket) {
            if (!Ask(fd, request, payload.data(), payload.size(), error)) return false;
            add(fd, index);
            return true;
        }
        auto stream = std::make_unique<Stream>();
        std::string said;
        if (!stream->ring.Open(fd, mDoorbell, request, payload, &said, error)) return false;
        stream->index = index;
        mStreams.push_back(std::move(stream));
        mStreamFds.push_back(fd);
        return true;
    }

    template <class Handle>
    size_t drainShared(uint64_t receipt, Handle& handle) {
        size_t packets = 0;
        for (auto& stream : mStreams) {
            if (stream->ended) continue;
            char type;
            const uint8_t* payload;
            size_t size;
            bool any = false;
            while (stream->ring.Next(&type, &payload, &size)) {
                any = true;
                packets += frame(type, payload, size, stream->index, receipt, handle);
            }
            std::string why;
            if (any && !stream->ring.Release()) ++mFaults;
            if (!any && stream->ring.ended(&why)) {
                stream->ended = true;
                ++mFaults;
            }
        }
        return packets;
    }

    template <class Handle>
    size_t pollShared(int timeoutMs, Handle& handle) {
        size_t packets = drainShared(NowNanos(), handle);
        if (packets) return packets;
        mDoorbell.Wait(timeoutMs, [&] {
            for (auto& stream : mStreams)
                if (!stream->ended && stream->ring.Ready()) return true;
            return false;
        });
        return drainShared(NowNanos(), handle);
    }

    void add(int fd, int index) {
        mConnections.push_back({fd, index});
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = uint32_t(mConnections.size() - 1);
        epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event);
    }

    int indexOf(int32_t id) const {
        auto it = std::lower_bound(mIndexOfID.begin(), mIndexOfID.end(), id,
                                   [](const std::pair<int32_t, int>& entry, int32_t key) { return entry.first < key; });
        return it != mIndexOfID.end() && it->first == id ? it->second : -1;
    }

    // One frame of a receiving stream: the packets handed over (0 or 1).
    template <class Handle>
    size_t frame(char type, const uint8_t* payload, size_t size, int index, uint64_t receipt, Handle& handle) {
        if (type == wire::kTaggedPacket && size >= 4) {
            int32_t id;
            std::memcpy(&id, payload, 4);
            index = indexOf(id);
            payload += 4;
            size -= 4;
        }
        if ((type == wire::kPacket || type == wire::kTaggedPacket) && size >= wire::kPacketHeader && index >= 0) {
            uint64_t time;
            uint16_t n;
            std::memcpy(&time, payload, 8);
            std::memcpy(&n, payload + 8, 2);
            if (size_t(n) + wire::kPacketHeader <= size) {
                handle(index, time, payload + wire::kPacketHeader, size_t(n), receipt);
                return 1;
            }
            return 0;
        }
        ++mFaults;
        return 0;
    }

    template <class Handle>
    size_t parse(Connection& c, uint64_t receipt, Handle& handle) {
        size_t at = 0, packets = 0;
        const uint8_t* b = c.buffer.data();
        while (c.have - at >= 5) {
            uint32_t length;
            std::memcpy(&length, b + at, 4);
            if (c.have - at - 4 < length) break;
            packets += frame(char(b[at + 4]), b + at + 5, length - 1, c.index, receipt, handle);
            at += 4 + length;
        }
        if (at) std::memmove(c.buffer.data(), b + at, c.have - at);
        c.have -= at;
        return packets;
    }

    const Transport mTransport;
    wire::Doorbell mDoorbell;
    std::vector<std::unique_ptr<Stream>> mStreams;
    std::vector<int> mStreamFds;
    std::vector<std::pair<int32_t, int>> mIndexOfID;  // by source ID
    std::vector<Connection> mConnections;
    int mEpoll = -1;
    std::string mMode;
    bool mFellBack = false;
    uint64_t mFaults = 0;
};

// ---- sending -----------------------------------------------------------------

// Appends a send request: destination, then a list of 3-byte notes stamped 0.
// list and payload are the caller's, kept from one call to the next.
void AppendSend(std::vector<uint8_t>* out, const std::string& destination, const std::vector<uint8_t>& notes,
                std::vector<uint8_t>& list, std::vector<uint8_t>& payload) {
    list.clear();
    const uint32_t count = uint32_t(notes.size() / 3);
    const uint8_t* c = reinterpret_cast<const uint8_t*>(&count);
    list.insert(list.end(), c, c + 4);
    for (size_t i = 0; i < notes.size(); i += 3) {
        const uint8_t header[wire::kPacketHeader] = {0, 0, 0, 0, 0, 0, 0, 0, 3, 0};
        list.insert(list.end(), header, header + sizeof header);
        list.insert(list.end(), notes.begin() + long(i), notes.begin() + long(i) + 3);
    }
    wire::SendRequest(destination, list.data(), list.size(), &payload);
    // Held: these notes are traffic, and no note-offs should follow when the sender goes.
    wire::AppendFrame(out, wire::kSendHeld, payload.data(), payload.size());
}

// ---- process accounting ----------------------------------------------------------

// The packets midiserver has reported dropped for slow receivers, from its
// standard error, and how many such lines there were.
std::pair<uint64_t, uint64_t> FellBehind(const std::string& log) {
    uint64_t lines = 0, packets = 0;
    const std::string marker = "fell behind; dropped ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        ++lines;
        packets += std::strtoull(log.c_str() + at + marker.size(), nullptr, 10);
    }
    return {lines, packets};
}

// ---- the measurements --------------------------------------------------------------

// One process wakes another over a Unix socket: the writer stamps the time,
// the reader (asleep in poll) reads it and answers with the time it took.
// The writer waits quietMicros plus up to spreadMicros before each: a
// wake-up after a long quiet spell costs more on some machines (a core gone
// to sleep, a virtual processor descheduled), which is the baseline of what
// happens from idle.
Samples MeasureWakeUp(int count, uint32_t quietMicros, uint32_t spreadMicros) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair failed");
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        for (;;) {
            pollfd p{pair[1], POLLIN, 0};
            if (::poll(&p, 1, -1) < 0) continue;
            uint64_t stamp;
            if (recv(pair[1], &stamp, sizeof stamp, MSG_WAITALL) != sizeof stamp) _exit(0);
            const uint64_t took = NowNanos() - stamp;
            if (send(pair[1], &took, sizeof took, MSG_NOSIGNAL) != sizeof took) _exit(0);
        }
    }
    close(pair[1]);
    std::mt19937 random(1);
    Samples samples;
    for (int i = 0; i < count; ++i) {
        SleepMicros(quietMicros + random() % spreadMicros);  // so that the reader is asleep
        const uint64_t stamp = NowNanos();
        uint64_t took = 0;
        if (send(pair[0], &stamp, sizeof stamp, MSG_NOSIGNAL) != sizeof stamp ||
            recv(pair[0], &took, sizeof took, MSG_WAITALL) != sizeof took)
            Fail("the wake-up partner went away");
        samples.add(took);
    }
    close(pair[0]);
    waitpid(child, nullptr, 0);
    return samples;
}

// Notes injected at box 1 port 1 until a client receiving from that source has
// each: receipt time minus the packet's time stamp (its arrival in olmar-sim).
Samples MeasureInput(const Port& port, int count, std::string* mode) {
    Receivers receivers({port}, true);
    *mode = receivers.mode();
    std::mt19937 random(2);
    Samples samples;
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        SleepMicros(random() % 1000);  // any phase against olmar-sim's engine
        char hex[16];
        std::snprintf(hex, sizeof hex, "90%02X40", i % 128);
        std::string reply;
        if (!SimCommand({"inject", std::to_string(port.box), std::to_string(port.port), hex}, &reply))
            Fail("olmar-sim inject failed: " + reply);
        bool got = false;
        const uint64_t deadline = NowNanos() + 1000000000u;
        while (!got && NowNanos() < deadline)
            receivers.poll(100, [&](int, uint64_t time, const uint8_t*, size_t length, uint64_t receipt) {
                if (length == 0) return;
                samples.add(receipt - std::min(receipt, AudioConvertHostTimeToNanos(time)));
                got = true;
            });
        if (!got && ++lost > 10) Fail("injected notes do not reach the receiving client");
    }
    return samples;
}

// How long the output latency from idle waits before each send, and so the
// quiet wake-up before each of its baseline's.
constexpr uint32_t kQuietMicros = 12000, kQuietSpreadMicros = 2000;

// Lone F8s stamped 0 sent to box 1 port 2: from before the send until the
// byte starts on the wire.
Samples MeasureOutput(const Port& port, int count, std::map<std::string, int>* states) {
    // Without the loopback, so that the F8s do not sit in an input ring
    // nobody reads until a later measurement.
    std::string reply;
    if (!SimCommand({"loopback", std::to_string(port.box), "off"}, &reply)) Fail("loopback off failed: " + reply);
    WireMonitor monitor(port.box, port.port, count);
    const int fd = DialServer();
    std::vector<uint8_t> request;
    const uint8_t list[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xF8};
    wire::SendRequest(port.name, list, sizeof list, &request);
    std::mt19937 random(3);
    Samples samples;
    for (int i = 0; i < count; ++i) {
        // Well over 8 ms: olmar-sim has gone quiet (no cycle timer) since
        // the byte before. Any phase.
        SleepMicros(kQuietMicros + random() % kQuietSpreadMicros);
        if (i % 50 == 1) ++(*states)[SimStatus().value("engineState", std::string("unknown"))];
        const uint64_t before = NowNanos();
        if (!Ask(fd, wire::kSend, request.data(), request.size(), &reply)) Fail("send refused: " + reply);
        const uint64_t start = monitor.next();
        if (!start) Fail("olmar-sim monitor ended early");
        samples.add(start > before ? start - before : 0);
    }
    close(fd);
    if (!SimCommand({"loopback", std::to_string(port.box), "on"}, &reply)) Fail("loopback on failed: " + reply);
    return samples;
}

struct PortTotals {
    uint64_t out = 0, in = 0, lost = 0;
};

// ---- process state ------------------------------------------------------------

// Voluntary context switches of all of a process's threads: its wake-ups.
uint64_t WakeUps(pid_t pid) {
    uint64_t total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
    return total;
}

// Resident memory (kB), open descriptors and threads of a process.
json ProcessSample(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    uint64_t rss = 0, threads = 0, files = 0;
    std::ifstream in(dir + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stoull(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) threads = std::stoull(line.substr(8));
    }
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(dir + "/fd", error); !error && it != decltype(it)();
         it.increment(error))
        ++files;
    return {{"rss_kb", rss}, {"files", files}, {"threads", threads}};
}

// The five units attached, nobody receiving or sending: what each process costs.
json MeasureIdle(double seconds, Subprocess& sim, Subprocess& server) {
    SleepMicros(1000000);  // past olmar-sim's 8 ms to go quiet and whatever came before
    const double cpuSim0 = CpuSeconds(sim.pid()), cpuServer0 = CpuSeconds(server.pid());
    const uint64_t wakeSim0 = WakeUps(sim.pid()), wakeServer0 = WakeUps(server.pid());
    const uint64_t start = NowNanos();
    SleepMicros(uint64_t(seconds * 1e6));
    const double wall = double(NowNanos() - start) / 1e9;
    const json result = {{"seconds", wall},
                         {"cpu_sim_percent", 100.0 * (CpuSeconds(sim.pid()) - cpuSim0) / wall},
                         {"cpu_server_percent", 100.0 * (CpuSeconds(server.pid()) - cpuServer0) / wall},
                         {"sim_wakeups_per_second", double(WakeUps(sim.pid()) - wakeSim0) / wall},
                         {"server_wakeups_per_second", double(WakeUps(server.pid()) - wakeServer0) / wall},
                         {"sim_engine_state", SimStatus().value("engineState", std::string("unknown"))},
                         {"sim_idle_wake", SimStatus().value("idleWake", std::string("unknown"))}};
    Note("idle " + result.dump());
    return result;
}

PortTotals SimTotals(const std::vector<Port>& ports) {
    const json status = SimStatus();
    PortTotals t;
    for (const Port& port : ports) {
        const json& p = status["boxes"][size_t(port.box)]["ports"][size_t(port.port)];
        t.out += p.value("bytesOut", uint64_t(0));
        t.in += p.value("bytesIn", uint64_t(0));
        t.lost += p.value("bytesLost", uint64_t(0));
    }
    return t;
}

// N ports both ways at the wire rate for the given time: every 10 ms each
// destination gets the notes due so far as one packet list; the loopback
// brings them back to the receivers.
json MeasureScale(const std::vector<Port>& all, size_t count, bool oneConnection, Transport transport, double seconds,
                  Subprocess& sim, Subprocess& server, bool soak = false) {
    const std::vector<Port> ports(all.begin(), all.begin() + long(count));
    Receivers receivers(ports, oneConnection, transport);
    const PortTotals before = SimTotals(ports);
    const size_t logBefore = server.stderrText().size();

    std::vector<uint64_t> received(count, 0);
    std::vector<SequenceCheck> checks(count);
    // Room for every note a port can carry in the run, so that the receiver allocates nothing.
    for (SequenceCheck& check : checks) check.Reserve(uint64_t(seconds * double(kWireBytesPerSecond) / 3.0) + 1000);
    std::atomic<uint64_t> uniqueNotes{0};
    uint64_t strays = 0;
    std::atomic<bool> receiving{true};
    Histogram latency;
    std::thread receiver([&] {
        // Woken by each write of midiserver's, on cores the measured
        // processes share: it should take the processor when woken rather
        // than wait out the slice of whatever runs there.
        AskShortSlice(kReceiverSliceNanos);
        while (receiving.load(std::memory_order_relaxed))
            receivers.poll(50, [&](int index, uint64_t time, const uint8_t* data, size_t length, uint64_t receipt) {
                // Only what the senders sent counts: real-time bytes are
                // strays (left from another measurement, say).
                SequenceCheck& check = checks[size_t(index)];
                const uint64_t uniqueBefore = check.unique;
                for (size_t k = 0; k < length; ++k) {
                    if (data[k] < 0xF8)
                        ++received[size_t(index)];
                    else
                        ++strays;
                    check.Byte(data[k]);
                }
                uniqueNotes.fetch_add(check.unique - uniqueBefore, std::memory_order_relaxed);
                latency.add(int64_t(receipt) - int64_t(AudioConvertHostTimeToNanos(time)));
            });
    });

    const int sender = DialServer();
    std::vector<uint64_t> notesSent(count, 0);
    uint64_t refused = 0, lateTicks = 0;
    const double cpuSim0 = CpuSeconds(sim.pid()), cpuServer0 = CpuSeconds(server.pid());
    const uint64_t start = NowNanos(), tick = 10000000;
    const uint64_t end = start + uint64_t(seconds * 1e9);
    std::vector<uint8_t> requests, notes, list, payload;
    // The replies in as few reads as they come in, not two or three reads apiece.
    wire::FrameReader replies(sender);
    json samples = json::array();
    uint64_t nextSample = start;
    for (uint64_t next = start + tick; next <= end; next += tick) {
        SleepUntil(next);
        const uint64_t now = NowNanos();
        if (soak && now >= nextSample) {
            samples.push_back({{"t", double(now - start) / 1e9},
                               {"server", ProcessSample(server.pid())},
                               {"sim", ProcessSample(sim.pid())}});
            nextSample += 10000000000u;
        }
        if (now > next + tick) ++lateTicks;
        const uint64_t due = uint64_t(double(now - start) / 1e9 * double(kWireBytesPerSecond) / 3.0);
        requests.clear();
        size_t sends = 0;
        for (size_t i = 0; i < count; ++i) {
            // At most 100 notes a list: a sender that fell behind catches up
            // over several ticks and never floods a 1023-slot ring.
            const uint64_t n = std::min<uint64_t>(due - std::min(due, notesSent[i]), 100);
            if (!n) continue;
            notes.clear();
            for (uint64_t k = 0; k < n; ++k) AppendNote(&notes, notesSent[i] + k);
            AppendSend(&requests, ports[i].name, notes, list, payload);
            notesSent[i] += n;
            ++sends;
        }
        if (!wire::WriteBytes(sender, requests)) Fail("the send connection broke off");
        for (size_t k = 0; k < sends; ++k) {
            char type;
            const uint8_t* reply;
            size_t size;
            std::string error;
            if (!replies.Next(&type, &reply, &size, &error)) Fail("the send connection broke off: " + error);
            if (type != wire::kDone) ++refused;
        }
    }
    const double wall = double(NowNanos() - start) / 1e9;
    const double cpuSim = CpuSeconds(sim.pid()) - cpuSim0, cpuServer = CpuSeconds(server.pid()) - cpuServer0;
    close(sender);

    uint64_t sentNotes = 0;
    for (uint64_t n : notesSent) sentNotes += n;
    const uint64_t sent = 3 * sentNotes;
    // What is on the wire and in the queues comes in within a few ticks.
    uint64_t last = 0;
    for (uint64_t quiet = NowNanos(); NowNanos() - quiet < 1500000000u;) {
        SleepMicros(100000);
        const uint64_t now = uniqueNotes.load(std::memory_order_relaxed);
        if (now >= sentNotes) break;
        if (now != last) quiet = NowNanos();
        last = now;
    }
    receiving = false;
    receiver.join();
    uint64_t got = 0, unique = 0, duplicated = 0, reordered = 0, malformed = 0;
    for (size_t i = 0; i < count; ++i) {
        got += received[i];
        unique += checks[i].unique;
        duplicated += checks[i].duplicated;
        reordered += checks[i].reordered;
        malformed += checks[i].malformed;
    }
    const uint64_t missing = sentNotes > unique ? sentNotes - unique : 0;
    const PortTotals after = SimTotals(ports);
    const auto [lines, dropped] = FellBehind(server.stderrText().substr(logBefore));

    json result = {{"ports", count},
                   {"receiving", oneConnection ? "one connection" : "one per source"},
                   {"receive_mode", receivers.mode()},
                   {"transport", Describe(transport)},
                   {"fell_back", receivers.fellBack()},
                   {"seconds", wall},
                   {"bytes_sent", sent},
                   {"bytes_received", got},
                   {"bytes_lost", 3 * missing},
                   {"notes_sent", sentNotes},
                   {"notes_missing", missing},
                   {"notes_duplicated", duplicated},
                   {"notes_reordered", reordered},
                   {"bytes_malformed", malformed},
                   {"sim_bytes_out", after.out - before.out},
                   {"sim_bytes_in", after.in - before.in},
                   {"sim_bytes_lost", after.lost - before.lost},
                   {"server_fell_behind_lines", lines},
                   {"server_dropped_packets", dropped},
                   {"stray_bytes", strays},
                   {"sends_refused", refused},
                   {"late_ticks", lateTicks},
                   {"receive_faults", receivers.faults()},
                   {"cpu_sim_percent", 100.0 * cpuSim / wall},
                   {"cpu_server_percent", 100.0 * cpuServer / wall},
                   {"input_p50_us", latency.percentileMicros(50)},
                   {"input_p99_us", latency.percentileMicros(99)}};
    if (soak) result["samples"] = samples;
    Note("scale " + result.dump().substr(0, 2000));
    return result;
}

std::vector<size_t> ParseCounts(const std::string& text) {
    std::vector<size_t> counts;
    for (const std::string& word : SplitList(text)) {
        const size_t n = std::strtoul(word.c_str(), nullptr, 10);
        if (n < 1 || n > size_t(kFullSizePorts)) Fail("port counts are 1 to 160");
        counts.push_back(n);
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    gProgram = "midi_process_bench";
    double seconds = 60, soakSeconds = 0, idleSeconds = 10;
    int latencyCount = 5000, aheadCount = 500;
    size_t dumpBytes = 40000;
    std::string completionIntervalMax;  // olmar-sim's own unless given
    std::string out = OLMAR_BINARY_DIR "/artifacts";
    std::vector<size_t> counts = {1, 32, 160};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--seconds" && v) {
            seconds = std::atof(v);
        } else if (a == "--soak-seconds" && v) {
            soakSeconds = std::atof(v);
        } else if (a == "--idle-seconds" && v) {
            idleSeconds = std::atof(v);
        } else if (a == "--latency-count" && v) {
            latencyCount = std::atoi(v);
        } else if (a == "--ports" && v) {
            counts = ParseCounts(v);
        } else if (a == "--merge-dump-bytes" && v) {
            dumpBytes = std::max<size_t>(2, std::strtoul(v, nullptr, 10));
        } else if (a == "--ahead-count" && v) {
            aheadCount = std::max(1, std::atoi(v));
        } else if (a == "--completion-interval-max" && v) {
            completionIntervalMax = v;
        } else if (a == "--out" && v) {
            out = v;
        } else {
            std::fprintf(stderr,
                         "usage: midi_process_bench [--seconds S] [--latency-count N] [--ports 1,32,160]\n"
                         "                          [--idle-seconds S] [--soak-seconds S]\n"
                         "                          [--merge-dump-bytes N] [--ahead-count N]\n"
                         "                          [--completion-interval-max CYCLES] [--out DIR]\n");
            return 2;
        }
        ++i;
    }
    if (seconds <= 0 || latencyCount < 10) Fail("--seconds above 0 and --latency-count of 10 or more");
    signal(SIGPIPE, SIG_IGN);
    MakeOutFolder(out);

    // The bare baseline first, while nothing else of ours runs.
    Note("bare wake-up: " + std::to_string(latencyCount) + " samples");
    Samples wakeUp = MeasureWakeUp(latencyCount, 200, 800);
    // After as long a quiet spell as the output latency from idle waits.
    const int quietCount = std::min(latencyCount, 500);
    Note("bare wake-up after 12 to 14 ms of quiet: " + std::to_string(quietCount) + " samples");
    Samples wakeUpQuiet = MeasureWakeUp(quietCount, kQuietMicros, kQuietSpreadMicros);

    TempDir runtime;
    setenv("OLMAR_RUNTIME_DIR", runtime.path().c_str(), 1);
    Subprocess::Options options;
    options.env["OLMAR_RUNTIME_DIR"] = runtime.path();
    std::vector<std::string> simArgs = {BinPath("olmar-sim"), "run", "--loopback"};
    for (int u = 0; u < kFullSizeUnits; ++u) simArgs.insert(simArgs.end(), {"--unit", "32:32"});
    if (!completionIntervalMax.empty())
        simArgs.insert(simArgs.end(), {"--completion-interval-max", completionIntervalMax});
    Subprocess sim(simArgs, options);
    if (!WaitForLine(sim, "olmar-sim: ready")) Fail("olmar-sim did not start: " + sim.stderrText());
    // What runs, as olmar-sim says, for the report.
    const json moderation = SimStatus()["completionIntervalMax"];
    Subprocess server({BinPath("midiserver"), "--drivers", OLMAR_BINARY_DIR "/lib/MIDI Drivers", "--setup",
                       runtime.file("midisetup.plist"), "--no-jack"},
                      options);
    if (!WaitForLine(server, "midiserver: ready", std::chrono::seconds(60)))
        Fail("midiserver did not start: " + server.stderrText());
    const std::vector<Port> ports = WaitForPorts();

    Note("input latency: " + std::to_string(latencyCount) + " notes injected");
    std::string inputMode;
    Samples input = MeasureInput(ports[0], latencyCount, &inputMode);
    Note("idle: " + std::to_string(idleSeconds) + " s");
    const json idle = MeasureIdle(idleSeconds, sim, server);
    // From idle each sample takes 13 ms: at most 2000 of them.
    const int outputCount = std::min(latencyCount, 2000);
    Note("output latency from idle: " + std::to_string(outputCount) + " lone F8s");
    std::map<std::string, int> outputStates;
    Samples output = MeasureOutput(ports[1], outputCount, &outputStates);
    Note("the merger: a clock beside a dump of " + std::to_string(dumpBytes) + " bytes, " + std::to_string(aheadCount) +
         " packets stamped ahead");
    const json clock = MeasureClockBesideDump(ports[2].box, ports[2].port, ports[2].name, dumpBytes);
    const json ahead = MeasureStampedAhead(ports[3].box, ports[3].port, ports[3].name, aheadCount);

    // Through shared memory, as midiclient receives; at the largest size
    // through the socket too, beside it.
    json scale = json::array();
    const size_t largest = *std::max_element(counts.begin(), counts.end());
    for (size_t n : counts)
        for (Transport transport : {Transport::kShared, Transport::kSocket})
            for (bool one : {true, false}) {
                if (n == 1 && !one) continue;  // one source: the same either way
                if (transport == Transport::kSocket && n != largest) continue;
                Note("scale: " + std::to_string(n) + " ports, " +
                     (one ? "one receiving connection" : "one per source") + " (" + Describe(transport) + "), " +
                     std::to_string(seconds) + " s");
                scale.push_back(MeasureScale(ports, n, one, transport, seconds, sim, server));
            }
    json soak;
    if (soakSeconds > 0) {
        Note("soak: 160 ports, one receiving connection (shared memory), " + std::to_string(soakSeconds) + " s");
        soak = MeasureScale(ports, ports.size(), true, Transport::kShared, soakSeconds, sim, server, true);
    }

    wakeUp.write(out + "/wakeup-us.txt");
    wakeUpQuiet.write(out + "/wakeup-quiet-us.txt");
    input.write(out + "/input-latency-us.txt");
    output.write(out + "/output-latency-us.txt");
    json quiet = wakeUpQuiet.summary();
    quiet["quiet_ms"] = (kQuietMicros + kQuietSpreadMicros / 2) / 1000.0;
    const json result = {{"wakeup", wakeUp.summary()},
                         {"wakeup_quiet", quiet},
                         {"input", input.summary()},
                         {"input_receive_mode", inputMode},
                         {"completion_interval_max", moderation},
                         {"output", output.summary()},
                         {"output_engine_states", outputStates},
                         {"clock_beside_dump", clock},
                         {"stamped_ahead", ahead},
                         {"idle", idle},
                         {"soak", soak},
                         {"scale", scale},
                         {"scale_seconds", seconds},
                         {"sim_pid_alive", sim.running()},
                         {"server_pid_alive", server.running()}};
    WriteResult(out, "process-bench.json", result);
    return 0;
}
