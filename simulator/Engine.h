// olmar-sim's engine as its server runs it: the shared MIDI memory, the
// MidiEngine on its rings, the completions' moderation, and when it passes:
// every cycle, slowly while quiet, or not at all while it sleeps on the
// clients' write watches.
#pragma once

#include "Device.h"
#include "MidiEngine.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace olmar::sim {

// The clients' write watches on their mappings, which a quiet engine sleeps on.
class Watches {
public:
    // Whether every mapping of the output rings has its watch.
    virtual bool EveryMappingWatched() const = 0;
    // Asks every watch to arm for this generation of arming.
    virtual void Arm(uint32_t generation) = 0;
    // Whether every watch has said it is armed for it.
    virtual bool Armed(uint32_t generation) const = 0;

protected:
    ~Watches() = default;
};

struct EngineOptions {
    bool loopback = false;
    bool unlimitedRate = false;
    uint64_t completionIntervalMax = CompletionModerator::kMaxInterval;
};

class Engine {
public:
    ~Engine();

    // Makes the shared memory and the engine on it for these units; false
    // with a reason when it cannot.
    bool Start(const Device& device, const EngineOptions& options, std::string* error);

    MidiEngine& Midi() { return *mMidi; }
    const MidiEngine& Midi() const { return *mMidi; }
    int MemoryFd() const { return mMemoryFd; }
    const uint8_t* Memory() const { return mMemory; }
    // Why the kernel gives no write watches; empty when it does.
    const std::string& WatchRefused() const { return mWatchRefused; }

    // How long until the next pass; null when none is due.
    timespec* PassTimeout(timespec* timeout);
    // Whether a pass is due now (*now: the time looked at).
    bool PassDue(uint64_t* now) const;
    // One pass, the bytes sent gathered into Sent() only when asked for;
    // true when it brings the data-received completion.
    bool Pass(bool gatherSent);
    const std::vector<SentByte>& Sent() const { return mSent; }
    // After a pass: a quiet engine stops passing every cycle, sleeping on
    // the write watches when every mapping has one, else polling slowly.
    void AfterPass(Watches& watches);
    // The cycle boundary of the pass after the one due at `now`.
    void PlanNext(uint64_t now);

    // What the doorbells brought: a store that met a protection wakes a
    // quiet engine; the last watch armed brings the pass that sleeps.
    void Rung(bool written, Watches& watches);
    // Back to a pass every cycle. An arming asked for no longer counts; a
    // client lifts its protection itself at its first store.
    void Wake();
    // The generation of the arming asked for this quiet spell; 0: none.
    uint32_t Arming() const { return mArming; }

    uint64_t Passes() const { return mPasses; }
    uint64_t MaxInterval() const { return mModerator.MaxInterval(); }
    const char* StateName() const;

private:
    // Whether every mapping's watch is armed for this quiet spell: asks each
    // (once a spell), and holds only once each has said it is.
    bool Sleep(Watches& watches);

    int mMemoryFd = -1;
    uint8_t* mMemory = nullptr;
    std::string mWatchRefused;
    std::unique_ptr<MidiEngine> mMidi;
    CompletionModerator mModerator;
    // What the engine does between passes: one every cycle, one every
    // kIdlePollCycles while quiet, or none until a watched page is written.
    enum class State { kRunning, kPolling, kSleeping } mState = State::kRunning;
    uint64_t mQuietSince = 0;  // the first of the passes in a row that found nothing to do; 0: none
    uint64_t mNextPass = 0;  // the cycle boundary of the next pass; 0 while none is due
    uint64_t mPasses = 0;
    uint32_t mArming = 0;
    uint32_t mLastArming = 0;
    // Kept from pass to pass so that the data path allocates nothing.
    std::vector<SentByte> mSent;
};

}  // namespace olmar::sim
