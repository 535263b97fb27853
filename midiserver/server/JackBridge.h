// JACK MIDI ports for the setup's endpoints: each online source gets an
// output port ("NAME out") and each online destination an input port
// ("NAME in"). The bridge's thread joins the JACK server whenever one runs
// (and again after it went away), makes and removes ports as devices come
// online and go offline, enables a source while its port has a connection,
// hands what comes in through JACK to the hub (each in port a sender with a
// lane at its destination, Hub.h) and reports drops.
//
// Times: a packet from a driver leaves in the cycle after the one in whose
// time it arrived, at the frame of its time stamp within that cycle (a period
// and 1 ms of latency, so the spacing of the packets survives); what is later
// than that leaves at frame 0, in order. A JACK event reaches the driver
// stamped with the host time of its frame (from a smooth line through JACK's
// cycle times: FrameClock), handed over by the bridge's thread at real-time
// priority; the first of a run waits until kPlaybackMicros after that time,
// and the driver's timing hints place the others after it (Due).
//
// Messages: each event leaving through JACK is one whole message. A sysex
// message that the driver delivers in pieces is put together first, up to
// kMaxEvent bytes and up to what one port buffer takes in a cycle
// (jack_midi_max_event_size, less a little slack: about 32 KiB with jackd2
// and PipeWire); a longer one leaves in order, in pieces of that size. Real-time bytes inside it leave as their own events, at their own time.
//
// The JACK thread takes no lock, allocates nothing and never calls a driver:
// it reads the port table through an atomic pointer, and an old table is
// freed only after a cycle has passed since the new one was published.
#pragma once

#include "Hub.h"
#include "FrameClock.h"
#include "MessageAssembler.h"

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

namespace olmar::midi {

class JackBridge {
public:
    // The largest event put together from a driver's packets.
    static constexpr size_t kMaxEvent = 64 << 10;

    explicit JackBridge(Hub* hub);
    ~JackBridge();
    JackBridge(const JackBridge&) = delete;
    JackBridge& operator=(const JackBridge&) = delete;

    // Tries to join the JACK server now (*note says what came of it) and
    // starts the thread that keeps trying and keeps the ports in step.
    void Open(std::string* note);
    void Close();

private:
    struct Port final : Sink {
        explicit Port(bool isOutput);
        ~Port();
        // Out ports: the source's packet lists, on the thread that received
        // them, one list at a time (the source's route keeps them apart).
        void Take(const MIDIPacketList* list) override;
        void Emit(const uint8_t* bytes, size_t length, uint64_t hostTime);

        const bool output;
        MIDIEndpointRef endpoint = 0;
        std::string name;  // the JACK port's short name
        jack_port_t* port = nullptr;
        // [32-bit length][64-bit host time][bytes] records: driver thread to
        // JACK thread (out), JACK thread to the bridge's thread (in).
        jack_ringbuffer_t* ring = nullptr;
        // Made with the JACK port, said by the service's reporter.
        std::unique_ptr<DropCounter> ringFull;  // a full ring
        std::unique_ptr<DropCounter> tooLarge;  // in: an event larger than a packet takes
        std::unique_ptr<DropCounter> queueFull;  // in: past the bound of the destination's queue
        bool listened = false;  // an out port connected: its source has a receiver
        // In ports: the port's lane at its destination (the bridge's
        // thread's), whose notes are let go of when the last connection
        // goes, and which closes when the port goes or the server goes.
        Merger* merger = nullptr;
        Lane* lane = nullptr;
        bool connected = false, sendersGone = false;
        // In ports, the bridge's thread's (Due): the CLOCK_MONOTONIC time of
        // the last event handed to the driver, and when the one waiting at
        // the head of the ring may go (0: none waits).
        bool handed = false;
        uint64_t lastTime = 0, heldUntil = 0;

        std::unique_ptr<MessageAssembler> assembler;  // the driver thread's

        // The JACK thread's: an event read from the ring that has not
        // (wholly) gone out yet.
        std::unique_ptr<uint8_t[]> pending;
        uint32_t pendingLength = 0, pendingSent = 0;
        uint64_t pendingTime = 0;
        bool pendingLate = false;
    };
    // What the JACK thread sees; never changed once published.
    struct Table {
        std::vector<Port*> outs, ins;
    };

    // A JACK cycle: its length in frames, and when it began and how long it
    // lasts in CLOCK_MONOTONIC nanoseconds.
    struct Cycle {
        jack_nframes_t frames = 0;
        int64_t start = 0, length = 0;
    };

    static int Process(jack_nframes_t frames, void* arg);
    static void OnConnect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
    static void OnLatency(jack_latency_callback_mode_t mode, void* arg);
    static void OnShutdown(jack_status_t code, const char* reason, void* arg);
    static void OnPlainShutdown(void* arg);
    static int OnXrun(void* arg);
    void SayXruns();
    void Run();
    bool Join(std::string* note);
    void Leave();
    void MeasureClock();
    void Sync(bool say);
    std::string PortName(const EndpointTarget& target, const char* direction, bool withID) const;
    void SetLatencies(bool portsChanged);
    void SetPriority();
    bool Due(Port* in, uint64_t hostTime);
    uint64_t FirstHeld() const;
    void UpdateConnections();
    void LetGoOfGoneSenders();
    bool Publish();
    bool WaitForCycle();
    void Send();
    // The port's drop counters, counted on its endpoint and said by the hub.
    void CountDrops(Port* port);
    void StopCounting(Port* port);
    static void ProcessOut(Port* out, const Cycle& cycle);
    static void ProcessIn(Port* in, const Cycle& cycle, bool* any);
    std::string Summary() const;

    Hub* mHub;
    jack_client_t* mClient = nullptr;
    uint64_t mGeneration = 0;
    jack_nframes_t mCaptureLatency = 0;  // what the out ports were last given
    uint64_t mJoins = 0, mPriorityJoin = 0;  // joins made, and the one SetPriority last ran for
    bool mSaidPriority = false;
    std::string mLastRefusal;  // the last reason a join failed, as said
    std::map<MIDIEndpointRef, std::unique_ptr<Port>> mOuts, mIns;
    std::atomic<Table*> mTable{nullptr};
    std::unique_ptr<Table> mTableStore;
    // Kept until the client is closed: the server went away before a cycle
    // showed them free.
    std::vector<std::unique_ptr<Table>> mOldTables;
    std::vector<std::unique_ptr<Port>> mOldPorts;
    // Cycles begun and ended, for knowing when an old table is free.
    std::atomic<uint64_t> mCyclesBegun{0}, mCyclesEnded{0};
    // JACK's clock minus CLOCK_MONOTONIC, in microseconds (0 when they agree).
    std::atomic<int64_t> mClockOffset{0};
    FrameClock mFrameClock;  // the JACK thread's, reset at each join
    std::atomic<bool> mServerGone{false};
    // Cycles the JACK server said it missed (xruns), and how many were said.
    std::atomic<uint64_t> mXruns{0};
    uint64_t mXrunsSaid = 0;
    std::atomic<bool> mConnectionsChanged{false};
    std::atomic<bool> mQuit{false};
    std::chrono::steady_clock::time_point mNextJoin, mNextReport, mNextConnectionLook, mSettleUntil;
    std::vector<uint8_t> mList;  // the bridge thread's packet list
    std::thread mThread;
    sem_t mWake;
};

}  // namespace olmar::midi
