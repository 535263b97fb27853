// `olmar-sim monitor` of one port as a pipe: each byte leaving the unit's
// MIDI out with its start on the wire.
#pragma once

#include "BenchSupport.h"
#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace olmar::bench {

class WireMonitor {
public:
    // Until `count` bytes have left, or it is stopped.
    WireMonitor(int box, int port, long count = 1L << 40) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) Fail("pipe failed");
        mPid = fork();
        if (mPid == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);  // its "monitoring" notice, before any line
            const std::string sim = test::BinPath("olmar-sim");
            execl(sim.c_str(), sim.c_str(), "monitor", "--box", std::to_string(box).c_str(), "--port",
                  std::to_string(port).c_str(), "--count", std::to_string(count).c_str(), nullptr);
            _exit(127);
        }
        close(p[1]);
        mFd = p[0];
        std::string line;
        if (!nextLine(10000, &line) || line.find("monitoring") == std::string::npos)
            Fail("olmar-sim monitor did not start");
    }
    ~WireMonitor() {
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
        close(mFd);
    }
    WireMonitor(const WireMonitor&) = delete;
    WireMonitor& operator=(const WireMonitor&) = delete;

    // The next byte and its start on the wire (CLOCK_MONOTONIC ns); false
    // when none comes within timeoutMs (-1: no bound) or the monitor ends.
    bool next(int timeoutMs, int* byte, uint64_t* nanos) {
        std::string line;
        if (!nextLine(timeoutMs, &line)) return false;
        const char* b = std::strstr(line.c_str(), "\"byte\": ");
        const char* n = std::strstr(line.c_str(), "\"nanos\": ");
        if (!b || !n) return false;
        *byte = std::atoi(b + 8);
        *nanos = std::strtoull(n + 9, nullptr, 10);
        return true;
    }

    // The next byte's start, 0 when the monitor ends.
    uint64_t next() {
        int byte;
        uint64_t nanos;
        return next(-1, &byte, &nanos) ? nanos : 0;
    }

private:
    bool nextLine(int timeoutMs, std::string* line) {
        const uint64_t deadline = NowNanos() + uint64_t(timeoutMs < 0 ? 0 : timeoutMs) * 1000000;
        for (size_t end; (end = mBuffer.find('\n', mBegin)) == std::string::npos;) {
            const int left = timeoutMs < 0 ? -1 : int(std::max<int64_t>(0, int64_t(deadline - NowNanos()) / 1000000));
            pollfd ready{mFd, POLLIN, 0};
            if (poll(&ready, 1, left) <= 0 && (timeoutMs >= 0 || errno != EINTR)) return false;
            char chunk[65536];
            const ssize_t got = read(mFd, chunk, sizeof chunk);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return false;
            if (got > 0) {
                mBuffer.erase(0, mBegin);
                mBegin = 0;
                mBuffer.append(chunk, size_t(got));
            }
        }
        const size_t end = mBuffer.find('\n', mBegin);
        line->assign(mBuffer, mBegin, end - mBegin);
        mBegin = end + 1;
        return true;
    }

    pid_t mPid = -1;
    int mFd = -1;
    std::string mBuffer;
    size_t mBegin = 0;
};

}  // namespace olmar::bench
