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
#include <initializer_list>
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
    // A JACK cycle: its length in frames, and when it began and how long it
    // lasts in CLOCK_MONOTONIC nanoseconds.
    struct Cycle {
        jack_nframes_t frames = 0;
        int64_t start = 0, length = 0;
    };

    // What a port of either direction has: its endpoint, the JACK port and a
    // ring of [32-bit length][64-bit host time][bytes] records between the
    // JACK thread and the thread on the endpoint's side.
    struct PortBase {
        explicit PortBase(MIDIEndpointRef of);
        virtual ~PortBase();
        PortBase(const PortBase&) = delete;
        PortBase& operator=(const PortBase&) = delete;

        const MIDIEndpointRef endpoint;
        std::string name;  // the JACK port's short name
        jack_port_t* port = nullptr;
        jack_ringbuffer_t* const ring;
        // Made with the JACK port, said by the service's reporter.
        std::unique_ptr<DropCounter> ringFull;
    };

    // A source's port: the driver thread writes its ring, the JACK thread
    // reads it into the port's buffer.
    struct OutPort final : PortBase, Sink {
        static constexpr bool kSources = true;
        static constexpr const char* kDirection = "out";
        static constexpr unsigned long kFlags = JackPortIsOutput;

        explicit OutPort(MIDIEndpointRef of);
        // The source's packet lists, on the thread that received them, one
        // list at a time (the source's route keeps them apart).
        void Take(const MIDIPacketList* list) override;
        void Emit(const uint8_t* bytes, size_t length, uint64_t hostTime);
        // The JACK thread's.
        void Process(const Cycle& cycle);
        bool NextPending();

        bool listened = false;  // connected: its source has a receiver
        MessageAssembler assembler;  // the driver thread's
        // The JACK thread's: an event read from the ring that has not
        // (wholly) gone out yet.
        std::unique_ptr<uint8_t[]> pending;
        uint32_t pendingLength = 0, pendingSent = 0;
        uint64_t pendingTime = 0;
        bool pendingLate = false;
    };

    // A destination's port: the JACK thread writes its ring, the bridge's
    // thread hands what it holds to the hub.
    struct InPort final : PortBase {
        static constexpr bool kSources = false;
        static constexpr const char* kDirection = "in";
        static constexpr unsigned long kFlags = JackPortIsInput;

        using PortBase::PortBase;
        // The JACK thread's: true when it put anything in the ring.
        bool Process(const Cycle& cycle);
        // The bridge's thread's (the first of a run waits): whether the
        // event at the head of the ring may go to the driver now. The
        // caller takes the event when this says yes.
        bool Due(uint64_t hostTime);

        std::unique_ptr<DropCounter> tooLarge;  // an event larger than a packet takes
        std::unique_ptr<DropCounter> queueFull;  // past the bound of the destination's queue
        // The port's lane at its destination (the bridge's thread's), whose
        // notes are let go of when the last connection goes, and which
        // closes when the port goes or the server goes.
        Merger* merger = nullptr;
        Lane* lane = nullptr;
        bool connected = false, sendersGone = false;
        // For Due: the CLOCK_MONOTONIC time of the last event handed to the
        // driver, and when the one waiting at the head of the ring may go
        // (0: none waits).
        bool handed = false;
        uint64_t lastTime = 0, heldUntil = 0;
    };

    template <typename P>
    using Ports = std::map<MIDIEndpointRef, std::unique_ptr<P>>;
    template <typename P>
    using Gone = std::vector<std::unique_ptr<P>>;

    // What the JACK thread sees; never changed once published.
    struct Table {
        std::vector<OutPort*> outs;
        std::vector<InPort*> ins;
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
    template <typename P>
    bool SyncPorts(Ports<P>* ports, Gone<P>* gone);
    template <typename P>
    std::unique_ptr<P> Register(MIDIEndpointRef endpoint, const EndpointTarget& target, bool withID);
    // Joins a new port to the hub, and lets it go (a port that goes, or
    // every port when the client closes).
    void Hook(OutPort* out);
    void Hook(InPort* in);
    void Release(OutPort* out);
    void Release(InPort* in);
    template <typename P>
    void Retire(Gone<P>* gone, bool free);
    std::string PortName(const EndpointTarget& target, const char* direction, bool withID) const;
    void SetLatencies(bool portsChanged);
    void SetPriority();
    uint64_t FirstHeld() const;
    void UpdateConnections();
    void LetGoOfGoneSenders();
    bool Publish();
    bool WaitForCycle();
    void Send();
    void SendFrom(MIDIEndpointRef destination, InPort* in);
    // A drop counter of the port, counted on its endpoint and said by the hub.
    std::unique_ptr<DropCounter> Counter(const PortBase& port, std::string why);
    void StopCounting(std::initializer_list<DropCounter*> counters);
    std::string Summary() const;

    Hub* mHub;
    jack_client_t* mClient = nullptr;
    uint64_t mGeneration = 0;
    jack_nframes_t mCaptureLatency = 0;  // what the out ports were last given
    uint64_t mJoins = 0, mPriorityJoin = 0;  // joins made, and the one SetPriority last ran for
    bool mSaidPriority = false;
    std::string mLastRefusal;  // the last reason a join failed, as said
    Ports<OutPort> mOuts;
    Ports<InPort> mIns;
    std::atomic<Table*> mTable{nullptr};
    std::unique_ptr<Table> mTableStore;
    // Kept until the client is closed: the server went away before a cycle
    // showed them free.
    std::vector<std::unique_ptr<Table>> mOldTables;
    std::vector<std::unique_ptr<PortBase>> mOldPorts;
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
