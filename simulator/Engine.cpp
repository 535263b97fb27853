// olmar-sim's engine as its server runs it: the shared MIDI memory it is
// made on, its passes and their pacing (each cycle, polling while quiet, or
// asleep on the write watches until a client writes).
#include "Engine.h"

#include "OlmarClock.h"
#include "WriteWatch.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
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

Engine::~Engine() {
    if (mMemory) munmap(mMemory, kSharedMemorySize);
    if (mMemoryFd >= 0) close(mMemoryFd);
}

bool Engine::Start(const Device& device, const EngineOptions& options, std::string* error) {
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
    mMidi = std::make_unique<MidiEngine>(mMemory, device);
    mMidi->unlimitedRate = options.unlimitedRate;
    mMidi->loopbackDefault = options.loopback;
    mModerator = CompletionModerator(options.completionIntervalMax);
    for (int b = 0; b < kMaxBoxes; ++b)
        if (device.boxes[b].attached) mMidi->ResetBox(b);
    return true;
}

// While a unit is attached or bytes are on their way in, the engine passes
// on a cycle boundary: every cycle, once per completion interval under a
// steady stream, every kIdlePollCycles when quiet and polling; otherwise,
// and while it sleeps on the write watches, nothing wakes olmar-sim but its
// sockets and the watches (no timeout).
timespec* Engine::PassTimeout(timespec* timeout) {
    if (!(mMidi->Busy() || mModerator.Pending()) || mState == State::kSleeping) {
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

bool Engine::PassDue(uint64_t* now) const {
    if (!mNextPass) return false;
    *now = MonotonicNanos();
    return *now >= mNextPass;
}

bool Engine::Pass(bool gatherSent) {
    mSent.clear();
    ++mPasses;
    const bool wrote = mMidi->Pass(MonotonicNanos, gatherSent ? &mSent : nullptr);
    return mModerator.Pass(mMidi->LastPassNanos() / kNanosPerCycle, wrote);
}

// A late pass makes up for the cycles it missed by itself; a steady input
// stream needs a pass only per completion.
void Engine::PlanNext(uint64_t now) {
    const uint64_t cycle = now / kNanosPerCycle;
    const uint64_t next = mState == State::kPolling ? cycle + kIdlePollCycles
                                                    : mModerator.NextPass(mMidi->LastPassNanos() / kNanosPerCycle);
    mNextPass = (next > cycle ? next : cycle + 1) * kNanosPerCycle;
    if (mState == State::kSleeping) mNextPass = 0;
}

void Engine::AfterPass(Watches& watches) {
    if (!mMidi->Idle() || mModerator.Pending()) {
        mQuietSince = 0;
        if (mState != State::kRunning) Wake();
        return;
    }
    const uint64_t now = mMidi->LastPassNanos();
    if (!mQuietSince) mQuietSince = now;
    // Polling, it sleeps as soon as every mapping has its watch (one that
    // had none may have gone).
    if (mState == State::kPolling) {
        if (Sleep(watches)) mState = State::kSleeping;
        return;
    }
    if (mState != State::kRunning || now - mQuietSince < kQuietNanosBeforeIdle) return;
    mState = Sleep(watches) ? State::kSleeping : State::kPolling;
}

// A store that met a client's protection brings back a pass every cycle,
// at once rather than at the next cycle boundary: its byte is seen as soon
// as its index lands (waited for up to 200 µs; the client lifts the
// protection just after it rings). Only once per quiet spell: a ring while
// the engine runs wakes nothing.
void Engine::Rung(bool written, Watches& watches) {
    if (written && mState != State::kRunning) {
        Wake();
        mMidi->AwaitOutput(MonotonicNanos, 200000);
        mNextPass = MonotonicNanos();
    } else if (mState == State::kPolling && mArming && Sleep(watches)) {
        mNextPass = MonotonicNanos();
    }
}

bool Engine::Sleep(Watches& watches) {
    // A mapping without a watch could be written unseen.
    if (!mWatchRefused.empty() || !watches.EveryMappingWatched()) return false;
    if (!mArming) {
        if (++mLastArming == 0) mLastArming = 1;  // 0 is no arming
        mArming = mLastArming;
        watches.Arm(mArming);
    }
    return watches.Armed(mArming);
}

void Engine::Wake() {
    mQuietSince = 0;
    mArming = 0;
    if (mState == State::kRunning) return;
    mState = State::kRunning;
    mNextPass = 0;
}

const char* Engine::StateName() const {
    switch (mState) {
    case State::kRunning: return "running";
    case State::kPolling: return "polling";
    case State::kSleeping: return "sleeping";
    }
    return "running";
}

}  // namespace olmar::sim
