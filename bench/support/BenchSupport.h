// What the process benchmarks share: the unit's full size, the clock, failing
// and logging, options and results, latency samples, a client connection to
// midiserver's socket, notes numbered so that loss, duplicates and
// reordering show, a process's CPU time and a thread's scheduler slice.
#pragma once

#include "MIDIWire.h"
#include "OlmarClock.h"
#include "OlmarRuntime.h"

#include <MIDIStatus.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace olmar::bench {

// The unit's full size: five boxes of 32 ports each way, each port at the
// MIDI wire rate (31250 baud, ten bits a byte).
constexpr int kFullSizeUnits = 5;
constexpr int kPortsPerUnit = 32;
constexpr int kFullSizePorts = kFullSizeUnits * kPortsPerUnit;
constexpr uint64_t kWireBytesPerSecond = 3125;

inline uint64_t NowNanos() { return olmar::MonotonicNanos(); }

inline void SleepUntil(uint64_t nanos) { olmar::SleepUntilNanos(nanos); }

inline void SleepMicros(uint64_t micros) { SleepUntil(NowNanos() + micros * 1000); }

// Asks for scheduler slices of `nanos` for the calling thread, its policy
// and nice value kept: a thread that is woken for a deadline and then runs
// briefly (a receiver beside the processes it measures). Under Linux's EEVDF
// scheduler (6.12 and later) a woken thread with a shorter slice than the
// running one's takes the processor at once; with the default slice it may
// wait out the running one's, a few milliseconds on a machine of many cores.
// No privilege is needed; older kernels take the call and keep their
// default. Empty when the kernel took it (or the thread is not SCHED_OTHER),
// else the refusal.
inline std::string AskShortSlice(uint64_t nanos) {
    // struct sched_attr of <linux/sched/types.h>, which clashes with <sched.h>.
    struct {
        uint32_t size, policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0u) != 0) return std::strerror(errno);
    if (attr.policy != 0) return {};  // real time, batch or idle: not ours to change
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = nanos;  // the kernel keeps it within 0.1 to 100 ms
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return std::strerror(errno);
    return {};
}

// The program's name in its messages; set by main.
inline const char* gProgram = "bench";

[[noreturn]] inline void Fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", gProgram, why.c_str());
    std::exit(1);
}

inline void Note(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", gProgram, what.c_str());
    std::fflush(stderr);
}

// One "--NAME VALUE" option of a program and the string its value goes to.
struct Option {
    const char* name;
    std::string* value;
};

// Reads a command line of such options only: an option without its value
// fails with the usage, one not among them as unknown.
inline void ReadOptions(int argc, char** argv, std::initializer_list<Option> options, const char* usage) {
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) Fail(usage);
        const Option* o = std::find_if(options.begin(), options.end(), [&](const Option& x) { return name == x.name; });
        if (o == options.end()) Fail("unknown option " + name);
        *o->value = argv[i + 1];
    }
}

// The words of a comma-separated list, empty ones left out.
inline std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> words;
    for (size_t at = 0; at <= text.size();) {
        size_t end = std::min(text.find(',', at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Makes the folder the results go to, or fails.
inline void MakeOutFolder(const std::string& out) {
    std::error_code made;
    std::filesystem::create_directories(out, made);
    if (made) Fail("cannot make " + out + ": " + made.message());
}

// A run's result, to OUT/NAME and to the standard output.
inline void WriteResult(const std::string& out, const std::string& name, const nlohmann::json& result) {
    std::ofstream(out + "/" + name) << result.dump(2) << "\n";
    std::printf("%s\n", result.dump(2).c_str());
}

// Nanosecond samples; percentiles by rank.
struct Samples {
    std::vector<uint64_t> values;
    void add(uint64_t v) { values.push_back(v); }
    double percentileMicros(double p) {
        if (values.empty()) return -1;
        std::sort(values.begin(), values.end());
        size_t rank = size_t(p / 100.0 * double(values.size() - 1) + 0.5);
        return double(values[std::min(rank, values.size() - 1)]) / 1000.0;
    }
    nlohmann::json summary() {
        return {{"count", values.size()},
                {"p50_us", percentileMicros(50)},
                {"p99_us", percentileMicros(99)},
                {"max_us", values.empty() ? -1.0 : percentileMicros(100)}};
    }
    void write(const std::string& path) {
        std::sort(values.begin(), values.end());
        std::ofstream out(path);
        for (uint64_t v : values) out << double(v) / 1000.0 << "\n";
    }
};

// A connection to midiserver's socket in the runtime folder.
inline int DialServer() {
    const std::string path = olmar::RuntimePath(midi::wire::SocketName());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("cannot reach midiserver at " + path + ": " + std::strerror(errno));
    return fd;
}

// One request and its reply; true for 'O'. The reply's text in *reply.
inline bool Ask(int fd, char type, const void* payload, size_t size, std::string* reply) {
    char kind = 0;
    std::vector<uint8_t> answer;
    std::string error;
    if (!midi::wire::WriteFrame(fd, type, payload, size) || !midi::wire::ReadFrame(fd, &kind, &answer, &error)) {
        *reply = error.empty() ? "the connection closed" : error;
        return false;
    }
    reply->assign(answer.begin(), answer.end());
    return kind == midi::wire::kDone;
}

inline std::string PortName(int box, int port) {
    char name[64];
    std::snprintf(name, sizeof name, "Kestrane1394 MIDI Device %02d Port %d", box + 1, port + 1);
    return name;
}

// The numbered messages are polyphonic key pressure (An): three bytes like a
// note, but nothing on the way follows them as held notes or turns them off.
constexpr uint8_t kNumberedStatus = 0xA0;

// A message's sequence number on its port, 14 bits of it in the two data bytes.
inline void NumberedMessage(uint8_t out[3], uint64_t seq) {
    out[0] = kNumberedStatus;
    out[1] = uint8_t((seq >> 7) & 0x7F);
    out[2] = uint8_t(seq & 0x7F);
}

inline void AppendNote(std::vector<uint8_t>* notes, uint64_t seq) {
    uint8_t m[3];
    NumberedMessage(m, seq);
    notes->insert(notes->end(), m, m + 3);
}

// What came back on one port, by sequence number: each note once, in order,
// is what must hold; anything else is counted.
struct SequenceCheck {
    uint64_t next = 0;  // one past the highest sequence number seen
    uint64_t unique = 0, duplicated = 0, reordered = 0, malformed = 0;
    std::vector<bool> seen;
    uint8_t data[2] = {};
    int have = -1;  // data bytes of the current note so far; -1 outside a note

    // Room for this many notes, so that checking them allocates nothing
    // (in a JACK process callback, say).
    void Reserve(uint64_t notes) { seen.assign(size_t(notes), false); }

    void Byte(uint8_t b) {
        if (midi::IsRealTime(b)) return;  // not ours
        if (midi::IsStatus(b)) {
            if (have > 0) ++malformed;
            have = b == kNumberedStatus ? 0 : -1;
            if (b != kNumberedStatus) ++malformed;
            return;
        }
        if (have < 0) {
            ++malformed;
            return;
        }
        data[have++] = b;
        if (have < 2) return;
        have = 0;  // running status: the next two data bytes are another note
        Note(uint64_t(data[0]) << 7 | data[1]);
    }
    void Note(uint64_t low) {
        // The full number nearest to what is expected with these low 14 bits.
        uint64_t full = (next & ~uint64_t(0x3FFF)) | low;
        if (full > next + 0x2000 && full >= 0x4000)
            full -= 0x4000;
        else if (full + 0x2000 < next)
            full += 0x4000;
        if (full >= seen.size()) seen.resize(std::max<size_t>(size_t(full) + 1, seen.size() * 2));
        if (seen[full]) {
            ++duplicated;
            return;
        }
        seen[full] = true;
        ++unique;
        if (full + 1 < next) ++reordered;  // a later one came first
        next = std::max(next, full + 1);
    }
};

// utime + stime of a process, in seconds.
inline double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // After the command's ")": state is field 3, utime 14 and stime 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (fields.size() < 13) return 0;
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace olmar::bench
