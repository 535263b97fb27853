// What the process benchmarks share: the clock, failing and logging, latency
// samples, and a client connection to midiserver's socket.
#pragma once

#include "MIDIWire.h"
#include "OlmarClock.h"
#include "OlmarRuntime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace olmar::bench {

inline uint64_t NowNanos() { return olmar::MonotonicNanos(); }

inline void SleepUntil(uint64_t nanos) { olmar::SleepUntilNanos(nanos); }

inline void SleepMicros(uint64_t micros) { SleepUntil(NowNanos() + micros * 1000); }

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

// An endpoint's name as requests carry it: u16 length, then the bytes.
inline void AppendName(std::vector<uint8_t>* out, const std::string& name) {
    const uint16_t n = uint16_t(name.size());
    out->push_back(uint8_t(n));
    out->push_back(uint8_t(n >> 8));
    out->insert(out->end(), name.begin(), name.end());
}

inline std::string PortName(int box, int port) {
    char name[64];
    std::snprintf(name, sizeof name, "Kestrane1394 MIDI Device %02d Port %d", box + 1, port + 1);
    return name;
}

}  // namespace olmar::bench
