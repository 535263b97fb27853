// olmar-sim's server: its start, its run loop and the engine's pacing. The
// rest of the class has a file per job (Server.h names them).
#include "Server.h"

#include "Json.h"
#include "OlmarClock.h"
#include "OlmarRuntime.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

// How long the engine finds nothing to do before it stops passing every
// cycle (8 ms, 64 cycles), and how often it looks at the rings then when it
// cannot sleep on write watches (every 2 ms: a first byte waits that long at
// most).
constexpr uint64_t kQuietNanosBeforeIdle = 8000000;
constexpr uint64_t kIdlePollCycles = 16;

}  // namespace

Server::Server() {}

Server::~Server() {
    for (auto& s : mSessions) CloseSession(*s);
    if (mListenFd >= 0) {
        close(mListenFd);
        unlink(mSocketPath.c_str());
    }
    if (mMemory) munmap(mMemory, kSharedMemorySize);
    if (mMemoryFd >= 0) close(mMemoryFd);
}

bool Server::Start(const ServerOptions& options, std::string* error) {
    mDevice.settings = options.settings;
    mServices.push_back({mNextEntryId++, kServiceClassName, {}});
    for (auto [out, in] : options.units) {
        int box = mDevice.Attach(-1, out, in);
        if (box < 0) {
            *error = "cannot attach a unit with " + std::to_string(out) + " out and " + std::to_string(in) +
                     " in ports (at most 5 units of 32 ports each)";
            return false;
        }
        PublishUnit(box);
    }

    mMemoryFd = memfd_create("olmar-midi", MFD_CLOEXEC);
    if (mMemoryFd < 0 || ftruncate(mMemoryFd, off_t(kSharedMemorySize)) != 0) {
        *error = std::string("cannot make the shared MIDI memory: ") + strerror(errno);
        return false;
    }
    void* p = mmap(nullptr, kSharedMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, mMemoryFd, 0);
    if (p == MAP_FAILED) {
        *error = std::string("cannot map the shared MIDI memory: ") + strerror(errno);
        return false;
    }
    mMemory = static_cast<uint8_t*>(p);
    mWatchRefused = ProbeWriteWatch(mMemoryFd);
    mEngine = std::make_unique<MidiEngine>(mMemory, mDevice);
    mEngine->unlimitedRate = options.unlimitedRate;
    mEngine->loopbackDefault = options.loopback;
    mModerator = CompletionModerator(options.completionIntervalMax);
    for (int b = 0; b < kMaxBoxes; ++b)
        if (mDevice.boxes[b].attached) mEngine->ResetBox(b);

    mSocketPath = olmar::RuntimePath(kSocketName);
    sockaddr_un addr{};
    if (mSocketPath.empty() || mSocketPath.size() >= sizeof addr.sun_path) {
        *error = "no usable runtime folder (it must be ours and mode 0700)";
        return false;
    }
    // A socket left by a process that died is replaced; a live one is not,
    // even one that lets nobody in (stopped, its backlog full).
    if (int other = ConnectToRegistry(); other >= 0 || errno == ETIMEDOUT) {
        if (other >= 0) close(other);
        *error = "another olmar-sim is already serving " + mSocketPath;
        return false;
    }
    unlink(mSocketPath.c_str());
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, mSocketPath.c_str(), mSocketPath.size() + 1);
    mListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mListenFd < 0 || bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mListenFd, 64) != 0) {
        *error = "cannot listen on " + mSocketPath + ": " + strerror(errno);
        if (mListenFd >= 0) close(mListenFd);
        mListenFd = -1;
        return false;
    }
    chmod(mSocketPath.c_str(), 0600);
    return true;
}

int Server::Run(int signalFd) {
    // Cycle wake-ups must land on the boundary, not up to 50 µs after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!mStop)
        if (!Turn(signalFd, true)) return 1;
    return 0;
}

bool Server::Turn(int signalFd, bool wait) {
    const size_t sessionsPolled = PollSet(signalFd);
    timespec timeout{}, now{};
    timespec* until = PassTimeout(&timeout);
    int n = ppoll(mFds.data(), mFds.size(), wait ? until : &now, nullptr);
    if (n < 0 && errno != EINTR) {
        perror("olmar-sim: poll");
        return false;
    }
    if (n > 0) TakeDoorbells(sessionsPolled);
    PassIfDue();
    if (n <= 0) return true;
    if (mFds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signalFd, &info, sizeof info) > 0) mStop = true;
    }
    if (mFds[1].revents & POLLIN) Accept();
    // Sessions added by Accept are not in mFds; serve the ones polled.
    for (size_t i = 0; i < sessionsPolled && i < mSessions.size(); ++i)
        if (mFds[i + 2].revents) {
            if (mFds[i + 2].revents & POLLOUT) Flush(*mSessions[i]);
            Serve(*mSessions[i]);
        }
    CloseEnded();
    return true;
}

size_t Server::PollSet(int signalFd) {
    mFds.clear();
    mFds.push_back({signalFd, POLLIN, 0});
    mFds.push_back({mListenFd, POLLIN, 0});
    for (auto& s : mSessions) mFds.push_back({s->fd, short(POLLIN | (s->outbox.empty() ? 0 : POLLOUT)), 0});
    // Doorbells always: an arming is said on them while the engine polls.
    mPolledDoorbells.clear();
    for (auto& s : mSessions)
        for (size_t k = 0; k < s->doorbells.size(); ++k) {
            mFds.push_back({s->doorbells[k].fd, POLLIN, 0});
            mPolledDoorbells.emplace_back(s.get(), k);
        }
    return mSessions.size();
}

// While a unit is attached or bytes are on their way in, the engine passes
// on a cycle boundary: every cycle, once per completion interval under a
// steady stream, every kIdlePollCycles when quiet and polling; otherwise,
// and while it sleeps on the write watches, nothing wakes olmar-sim but its
// sockets and the watches (no timeout).
timespec* Server::PassTimeout(timespec* timeout) {
    if (!(mEngine->Busy() || mModerator.Pending()) || mState == EngineState::kSleeping) {
        mNextPass = 0;
        return nullptr;
    }
    const uint64_t now = MonotonicNanos();
    if (!mNextPass) mNextPass = (now / kNanosPerCycle + 1) * kNanosPerCycle;
    const uint64_t left = mNextPass > now ? mNextPass - now : 0;
    timeout->tv_sec = time_t(left / 1000000000u);
    timeout->tv_nsec = long(left % 1000000000u);
    return timeout;
}

// A store that met a client's protection brings back a pass every cycle,
// at once rather than at the next cycle boundary: its byte is seen as soon
// as its index lands (waited for up to 200 µs; the client lifts the
// protection just after it rings). Only once per quiet spell: a ring while
// the engine runs wakes nothing. The last watch armed brings the pass that
// puts the engine to sleep.
void Server::TakeDoorbells(size_t sessionsPolled) {
    bool written = false, gone = false;
    for (size_t i = 0; i < mPolledDoorbells.size(); ++i) {
        if (!mFds[2 + sessionsPolled + i].revents) continue;
        auto [s, k] = mPolledDoorbells[i];
        Doorbell& d = s->doorbells[k];
        if (d.fd >= 0 && !ReadDoorbell(*s, d, &written)) {
            close(d.fd);
            d.fd = -1;
            gone = true;
        }
    }
    if (gone) {
        // That mapping is not watched any more: polled from now on.
        for (auto& s : mSessions)
            s->doorbells.erase(
                std::remove_if(s->doorbells.begin(), s->doorbells.end(), [](const Doorbell& d) { return d.fd < 0; }),
                s->doorbells.end());
        Wake();
    }
    if (written && mState != EngineState::kRunning) {
        Wake();
        mEngine->AwaitOutput(MonotonicNanos, 200000);
        mNextPass = MonotonicNanos();
    } else if (mState == EngineState::kPolling && mArming && Sleep()) {
        mNextPass = MonotonicNanos();
    }
}

bool Server::ReadDoorbell(Session& s, Doorbell& d, bool* written) {
    uint8_t packet[64];
    for (int i = 0; i < 16; ++i) {
        const long n = ReceivePacketInto(d.fd, packet, sizeof packet, nullptr);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno != EMSGSIZE && errno != EBADMSG) return false;
            ++mRejectedMessages;
            SayRefusal(s, kRefusedDoorbell,
                       errno == EBADMSG ? "a doorbell packet with descriptors" : "a doorbell packet longer than any");
            continue;
        }
        Reader r(packet, size_t(n));
        if (!r.ok() || !r.atEnd()) {
            ++mRejectedMessages;
            SayRefusal(s, kRefusedDoorbell, "a doorbell packet that is not one");
            continue;
        }
        if (r.header().type == kMsgWatchArmed && r.header().seq == mArming && mArming) d.armed = mArming;
        if (r.header().type == kMsgWatchWritten) *written = true;
    }
    return true;
}

void Server::PassIfDue() {
    if (!mNextPass) return;
    const uint64_t now = MonotonicNanos();
    if (now < mNextPass) return;
    // The pass that puts the engine to sleep comes after every watch said
    // it was armed: it sees whatever was written before.
    RunEngine();
    // A late pass makes up for the cycles it missed by itself; a steady
    // input stream needs a pass only per completion.
    const uint64_t cycle = now / kNanosPerCycle;
    const uint64_t next = mState == EngineState::kPolling
                              ? cycle + kIdlePollCycles
                              : mModerator.NextPass(mEngine->LastPassNanos() / kNanosPerCycle);
    mNextPass = (next > cycle ? next : cycle + 1) * kNanosPerCycle;
    if (mState == EngineState::kSleeping) mNextPass = 0;
}

void Server::CloseEnded() {
    for (size_t i = 0; i < mSessions.size();) {
        if (mSessions[i]->closing) {
            CloseSession(*mSessions[i]);
            mSessions.erase(mSessions.begin() + long(i));
        } else {
            ++i;
        }
    }
}

void Server::RunEngine() {
    mSent.clear();
    ++mPasses;
    // The bytes sent are gathered only for someone to show them to.
    bool monitored = false;
    for (auto& s : mSessions) monitored = monitored || (s->role == Session::kMonitor && !s->closing);
    const bool wrote = mEngine->Pass(MonotonicNanos, monitored ? &mSent : nullptr);
    if (mModerator.Pass(mEngine->LastPassNanos() / kNanosPerCycle, wrote)) PostCompletions(kIOReturnSuccess);
    AfterPass();
    if (mSent.empty()) return;
    // Each monitor gets this pass's lines in as few packets as they fit.
    constexpr size_t kBatchText = kMaxMessage / 2;
    for (auto& s : mSessions) {
        if (s->role != Session::kMonitor || s->closing) continue;
        mMonitorText.clear();
        for (const SentByte& b : mSent) {
            if ((s->monitorBox >= 0 && s->monitorBox != b.box) || (s->monitorPort >= 0 && s->monitorPort != b.port))
                continue;
            char hex[3] = {};
            PutHex(b.byte, hex);
            mMonitorText += JsonLine(Json{{"box", b.box},
                                          {"port", b.port},
                                          {"byte", b.byte},
                                          {"hex", hex},
                                          {"delay", b.delay},
                                          {"tick", b.startNanos / kNanosPerTick},
                                          {"nanos", b.startNanos}});
            if (mMonitorText.size() >= kBatchText) {
                PostMonitorText(*s);
                mMonitorText.clear();
            }
        }
        if (!mMonitorText.empty()) PostMonitorText(*s);
    }
}

void Server::AfterPass() {
    if (!mEngine->Idle() || mModerator.Pending()) {
        mQuietSince = 0;
        if (mState != EngineState::kRunning) Wake();
        return;
    }
    const uint64_t now = mEngine->LastPassNanos();
    if (!mQuietSince) mQuietSince = now;
    // Polling, it sleeps as soon as every mapping has its watch (one that
    // had none may have gone).
    if (mState == EngineState::kPolling) {
        if (Sleep()) mState = EngineState::kSleeping;
        return;
    }
    if (mState != EngineState::kRunning || now - mQuietSince < kQuietNanosBeforeIdle) return;
    mState = Sleep() ? EngineState::kSleeping : EngineState::kPolling;
}

bool Server::Sleep() {
    if (!mWatchRefused.empty()) return false;
    // A mapping without a watch could be written unseen.
    for (auto& s : mSessions)
        if (s->mapped > s->doorbells.size()) return false;
    if (!mArming) {
        if (++mLastArming == 0) mLastArming = 1;  // 0 is no arming
        mArming = mLastArming;
        // A client whose end is full is not reading: it never says it is
        // armed, and the engine polls.
        for (auto& s : mSessions)
            for (Doorbell& d : s->doorbells) RingDoorbell(d.fd, kMsgWatchArm, mArming);
    }
    for (auto& s : mSessions)
        for (const Doorbell& d : s->doorbells)
            if (d.armed != mArming) return false;
    return true;
}

void Server::Wake() {
    mQuietSince = 0;
    mArming = 0;
    if (mState == EngineState::kRunning) return;
    mState = EngineState::kRunning;
    mNextPass = 0;
}

void Server::PostMonitorText(Session& s) {
    Writer w(kMsgControlEvent, 0);
    w.str(mMonitorText);
    Post(s, w);
}

}  // namespace olmar::sim
