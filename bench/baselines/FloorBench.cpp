// The floor under the stack's CPU at full size: the least two processes can
// spend to carry 160 ports each way at the wire rate the way olmar-sim and
// midiserver do. One process is woken by a timer every K bus cycles (125 µs
// each), as olmar-sim's engine is; each pass it writes the bytes due into 160
// input rings, takes the bytes due out of 160 output rings and wakes the
// second process, which copies the input rings out and fills the output
// rings, as the plug-in's input pass and midiserver's senders do. The wake-up
// is the stack's own: a message on a SOCK_SEQPACKET socket (olmar-sim's
// completion) or a futex in shared memory (midiserver's doorbell).
// The CPU of each process over the run goes to OUT/floor-bench.json, one run
// per interval and primitive; scripts/bench.sh divides the stack's CPU by it.
//
//   midi_floor_bench [--seconds S] [--intervals 6,12] [--primitives socket,futex] [--out DIR]
#include "BenchSupport.h"

#include <atomic>
#include <climits>
#include <new>
#include <csignal>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/wait.h>

namespace {

using namespace olmar::bench;
using nlohmann::json;

constexpr uint64_t kCycleNanos = 125000;
constexpr uint32_t kRingBytes = 1024;  // the size of the stack's rings

struct Ring {
    std::atomic<uint32_t> head{0}, tail{0};  // written by the producer, the consumer
    uint8_t data[kRingBytes];
};

// What both processes map.
struct Shared {
    Ring in[kFullSizePorts], out[kFullSizePorts];
    std::atomic<uint32_t> bell{0};
    std::atomic<uint64_t> passes{0}, wakes{0}, bytesIn{0}, bytesOut{0};
    uint64_t start = 0;  // the clock both count the bytes due from
};

// The bytes of one port due by NOW at the wire rate.
uint64_t Due(const Shared& s, uint64_t now) { return (now - s.start) * kWireBytesPerSecond / 1000000000u; }

void Put(Ring& r, uint64_t count, uint8_t value) {
    uint32_t head = r.head.load(std::memory_order_relaxed);
    const uint32_t tail = r.tail.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < count && head - tail < kRingBytes; ++i) r.data[head++ % kRingBytes] = value;
    r.head.store(head, std::memory_order_release);
}

uint64_t Take(Ring& r, uint8_t* to) {
    const uint32_t head = r.head.load(std::memory_order_acquire);
    uint32_t tail = r.tail.load(std::memory_order_relaxed);
    uint64_t n = 0;
    for (; tail != head; ++n) to[n] = r.data[tail++ % kRingBytes];
    r.tail.store(tail, std::memory_order_release);
    return n;
}

// The timer's side: olmar-sim's engine pass and its completion.
[[noreturn]] void RunTimed(Shared& s, uint64_t interval, bool futex, int fd) {
    uint8_t copy[kRingBytes];
    uint64_t written = 0;
    const uint8_t completion[36] = {};  // about the size of an async completion
    const uint64_t period = interval * kCycleNanos;
    for (uint64_t pass = 1;; ++pass) {
        // A pass woken late skips the cycles it missed, as the engine does.
        pass = std::max(pass, (NowNanos() - s.start) / period + 1);
        SleepUntil(s.start + pass * period);
        const uint64_t due = Due(s, NowNanos());
        uint64_t moved = 0;
        for (int p = 0; p < kFullSizePorts; ++p) {
            Put(s.in[p], due - written, uint8_t(pass));
            moved += Take(s.out[p], copy);
        }
        s.bytesIn.fetch_add(uint64_t(kFullSizePorts) * (due - written), std::memory_order_relaxed);
        s.bytesOut.fetch_add(moved, std::memory_order_relaxed);
        written = due;
        s.passes.fetch_add(1, std::memory_order_relaxed);
        if (futex) {
            s.bell.fetch_add(1, std::memory_order_release);
            syscall(SYS_futex, &s.bell, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        } else if (send(fd, completion, sizeof completion, MSG_NOSIGNAL) < 0) {
            _exit(1);
        }
    }
}

// The woken side: the input pass, and the senders' stores into the output rings.
[[noreturn]] void RunWoken(Shared& s, bool futex, int fd) {
    uint8_t copy[kRingBytes] = {}, message[256];
    uint64_t written = 0;
    uint32_t seen = 0;
    for (;;) {
        if (futex) {
            while (s.bell.load(std::memory_order_acquire) == seen)
                syscall(SYS_futex, &s.bell, FUTEX_WAIT, seen, nullptr, nullptr, 0);
            seen = s.bell.load(std::memory_order_acquire);
        } else {
            iovec io{message, sizeof message};
            msghdr m{};
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            if (recvmsg(fd, &m, 0) <= 0) _exit(0);
        }
        const uint64_t due = Due(s, NowNanos());
        for (int p = 0; p < kFullSizePorts; ++p) {
            Take(s.in[p], copy);
            Put(s.out[p], due - written, copy[0]);
        }
        written = due;
        s.wakes.fetch_add(1, std::memory_order_relaxed);
    }
}

json MeasureOne(double seconds, uint64_t interval, bool futex) {
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) Fail(std::string("mmap: ") + std::strerror(errno));
    Shared& s = *new (memory) Shared;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        Fail(std::string("socketpair: ") + std::strerror(errno));
    s.start = NowNanos();
    const pid_t woken = fork();
    if (woken == 0) RunWoken(s, futex, ends[1]);
    const pid_t timed = fork();
    if (timed == 0) RunTimed(s, interval, futex, ends[0]);
    if (woken < 0 || timed < 0) Fail(std::string("fork: ") + std::strerror(errno));
    SleepMicros(200000);  // past the start-up
    const double timed0 = CpuSeconds(timed), woken0 = CpuSeconds(woken);
    const uint64_t passes0 = s.passes.load(), wakes0 = s.wakes.load(), in0 = s.bytesIn.load(), out0 = s.bytesOut.load(),
                   begin = NowNanos();
    SleepMicros(uint64_t(seconds * 1e6));
    const double wall = double(NowNanos() - begin) / 1e9;
    const double timedCpu = CpuSeconds(timed) - timed0, wokenCpu = CpuSeconds(woken) - woken0;
    const json run = {{"interval_cycles", interval},
                      {"primitive", futex ? "futex" : "socket"},
                      {"ports", kFullSizePorts},
                      {"seconds", wall},
                      {"passes_per_second", double(s.passes.load() - passes0) / wall},
                      {"wakes_per_second", double(s.wakes.load() - wakes0) / wall},
                      {"bytes_in_per_second", double(s.bytesIn.load() - in0) / wall},
                      {"bytes_out_per_second", double(s.bytesOut.load() - out0) / wall},
                      {"cpu_timed_percent", 100.0 * timedCpu / wall},
                      {"cpu_woken_percent", 100.0 * wokenCpu / wall},
                      {"cpu_percent", 100.0 * (timedCpu + wokenCpu) / wall}};
    kill(timed, SIGKILL);
    kill(woken, SIGKILL);
    waitpid(timed, nullptr, 0);
    waitpid(woken, nullptr, 0);
    close(ends[0]);
    close(ends[1]);
    munmap(memory, sizeof(Shared));
    Note(run.dump());
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    gProgram = "midi_floor_bench";
    std::string seconds = "10", intervals = "6", primitives = "socket,futex", out = ".";
    ReadOptions(argc, argv,
                {{"--seconds", &seconds}, {"--intervals", &intervals}, {"--primitives", &primitives}, {"--out", &out}},
                "usage: midi_floor_bench [--seconds S] [--intervals K,...] [--primitives socket,futex] [--out DIR]");
    const double runSeconds = std::atof(seconds.c_str());
    if (!(runSeconds > 0)) Fail("--seconds must be more than 0");
    MakeOutFolder(out);
    json runs = json::array();
    for (const std::string& k : SplitList(intervals)) {
        const long interval = std::atol(k.c_str());
        if (interval < 1 || interval > 64) Fail("an interval is 1 to 64 cycles, not " + k);
        for (const std::string& p : SplitList(primitives)) {
            if (p != "socket" && p != "futex") Fail("a primitive is socket or futex, not " + p);
            runs.push_back(MeasureOne(runSeconds, uint64_t(interval), p == "futex"));
        }
    }
    WriteResult(out, "floor-bench.json", {{"runs", runs}});
    return 0;
}
