#include "JackBridge.h"

#include "JackPortName.h"

#include <CoreAudio/HostTime.h>
#include "MIDIServer.h"

#include <jack/midiport.h>
#include <jack/thread.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/resource.h>

namespace olmar::midi {

namespace {

// Room for one event of the largest size and many small ones.
constexpr size_t kRingSize = 1 << 17;
constexpr size_t kHeader = sizeof(uint32_t) + sizeof(uint64_t);
// What one MIDIPacket carries (its length is 16 bits).
constexpr size_t kMaxPacket = 0xFFFF;
constexpr size_t kListBytes = 1 << 20;
// A packet reaches the bridge some 100-500 µs after its time stamp (the
// unit's bus cycle, the driver's wake-up): the window of times that a cycle
// sends lies this much earlier, so that such a packet is not late.
constexpr int64_t kArrivalMicros = 1000;
// The other way: an event from JACK is handed to the driver by the bridge's
// thread, woken by the process callback. The driver's timing hint keeps each
// packet's spacing from the one before it, so an event handed over early
// leaves at its time; only the first of a run (nothing before it on the port
// within kRunGap) sets where the run lies at the wire. That one is held until
// kPlaybackMicros after its frame's time, which leaves every event of the run
// as much time for the bridge's wake-up: the in ports' playback latency.
constexpr int64_t kPlaybackMicros = 1000;
// Well inside the second over which the plug-in keeps a packet's spacing.
constexpr uint64_t kRunGapNanos = 250000000;
// Left free in a port buffer: PipeWire's JACK (0.3.65) loses what fills its
// buffer to the last few bytes (an event of jack_midi_max_event_size never
// arrives; one 36 bytes shorter does).
constexpr size_t kSlack = 256;
constexpr auto kWatchPeriod = std::chrono::milliseconds(200);
// How long, and how often, connections are looked at after JACK said one
// changed.
constexpr auto kSettlePeriod = std::chrono::milliseconds(250);
constexpr auto kSettleLook = std::chrono::milliseconds(2);
constexpr auto kJoinPeriod = std::chrono::seconds(1);
constexpr auto kReportPeriod = std::chrono::seconds(1);

void Quiet(const char*) {}

uint64_t MonotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void WriteRecord(jack_ringbuffer_t* ring, const uint8_t* bytes, uint32_t length, uint64_t time) {
    char header[kHeader];
    std::memcpy(header, &length, sizeof length);
    std::memcpy(header + sizeof length, &time, sizeof time);
    jack_ringbuffer_write(ring, header, kHeader);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes), length);
}

// The header of the record at the head of the ring, when the whole record is
// there (its writer puts it in with two writes).
bool PeekRecord(jack_ringbuffer_t* ring, uint32_t* length, uint64_t* time) {
    const size_t waiting = jack_ringbuffer_read_space(ring);
    if (waiting < kHeader) return false;
    char header[kHeader];
    jack_ringbuffer_peek(ring, header, kHeader);
    std::memcpy(length, header, sizeof *length);
    std::memcpy(time, header + sizeof *length, sizeof *time);
    return waiting >= kHeader + *length;
}

}  // namespace

JackBridge::PortBase::PortBase(MIDIEndpointRef of) : endpoint(of), ring(jack_ringbuffer_create(kRingSize)) {}

JackBridge::PortBase::~PortBase() { jack_ringbuffer_free(ring); }

JackBridge::OutPort::OutPort(MIDIEndpointRef of)
    : PortBase(of), assembler(kMaxEvent), pending(new uint8_t[kMaxEvent]) {}

JackBridge::JackBridge(Hub* hub) : mHub(hub) {
    sem_init(&mWake, 0, 0);
    mList.reserve(kListBytes + kHeader + kMaxPacket);
}

JackBridge::~JackBridge() {
    Close();
    sem_destroy(&mWake);
}

void JackBridge::Open(std::string* note) {
    // libjack reports a missing server at length; no server is the usual case.
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    if (!Join(note) && note->empty()) {
        *note = "no JACK server is running; JACK MIDI ports once one starts";
    }
    const auto now = std::chrono::steady_clock::now();
    mNextJoin = now + kJoinPeriod;
    mNextReport = now + kReportPeriod;
    mThread = std::thread([this] { Run(); });
}

void JackBridge::Close() {
    if (mThread.joinable()) {
        mQuit = true;
        sem_post(&mWake);
        mThread.join();
    }
    Leave();
}

std::string JackBridge::Summary() const {
    return std::string("JACK MIDI ports as client \"") + jack_get_client_name(mClient) +
           "\": " + std::to_string(mOuts.size()) + " sources out, " + std::to_string(mIns.size()) + " destinations in";
}

bool JackBridge::Join(std::string* note) {
    jack_status_t status;
    jack_client_t* client = jack_client_open("midiserver", JackNoStartServer, &status);
    if (!client) return false;
    mClient = client;
    ++mJoins;
    mServerGone = false;

    MeasureClock();
    mFrameClock.Reset();
    jack_set_process_callback(mClient, Process, this);
    jack_set_port_connect_callback(mClient, OnConnect, this);
    jack_set_latency_callback(mClient, OnLatency, this);
    // Both: PipeWire's JACK calls only the plain one when its server goes.
    jack_set_xrun_callback(mClient, OnXrun, this);
    jack_on_shutdown(mClient, OnPlainShutdown, this);
    jack_on_info_shutdown(mClient, OnShutdown, this);
    if (jack_activate(mClient) != 0) {
        jack_client_close(mClient);
        mClient = nullptr;
        *note = "the JACK server refused to activate midiserver's client; no JACK MIDI ports";
        return false;
    }
    Sync(false);
    UpdateConnections();
    *note = Summary();
    if (const int64_t offset = mClockOffset.load())
        *note += "\nmidiserver: JACK's clock runs " + std::to_string(offset) +
                 " µs off CLOCK_MONOTONIC; JACK times are converted by that, measured again every second";
    return true;
}

// The two clocks part by the clock's slewing since boot, which keeps
// changing a little; the offset is 0 within 100 µs (then the clocks are one).
void JackBridge::MeasureClock() {
    int64_t offset = JackClockOffset(jack_get_time);
    if (offset >= -100 && offset <= 100) offset = 0;
    mClockOffset = offset;
}

void JackBridge::Leave() {
    if (!mClient) return;
    if (!mServerGone) jack_deactivate(mClient);
    jack_client_close(mClient);  // frees the ports; no callback runs after it
    mClient = nullptr;
    mTable = nullptr;
    mTableStore.reset();
    mOldTables.clear();
    mOldPorts.clear();
    for (auto& [source, out] : mOuts) {
        mHub->RemoveSink(source, out.get());
        Release(out.get());
    }
    for (auto& [destination, in] : mIns) Release(in.get());
    mOuts.clear();
    mIns.clear();
}

void JackBridge::Run() {
    while (!mQuit) {
        const auto period = std::chrono::steady_clock::now() < mSettleUntil ? kSettleLook : kWatchPeriod;
        const uint64_t wake =
            std::min(MonotonicNanos() + uint64_t(std::chrono::nanoseconds(period).count()), FirstHeld());
        const timespec deadline{time_t(wake / 1000000000u), long(wake % 1000000000u)};
        while (sem_clockwait(&mWake, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {}
        while (sem_trywait(&mWake) == 0) {}
        if (mQuit) break;
        const auto now = std::chrono::steady_clock::now();
        if (mClient && mServerGone) {
            Leave();
            std::fprintf(stderr, "midiserver: the JACK server went away; its MIDI ports come back when it does\n");
            mNextJoin = now + kJoinPeriod;
        }
        if (!mClient) {
            if (now < mNextJoin) continue;
            mNextJoin = now + kJoinPeriod;
            std::string note;
            if (Join(&note)) {
                std::fprintf(stderr, "midiserver: %s\n", note.c_str());
                mLastRefusal.clear();
            } else if (!note.empty() && note != mLastRefusal) {  // once, not every second
                std::fprintf(stderr, "midiserver: %s\n", note.c_str());
                mLastRefusal = note;
            }
            if (!mClient) continue;
        }
        if (mPriorityJoin != mJoins) SetPriority();
        Send();
        if (SetupGeneration() != mGeneration) Sync(true);
        SetLatencies(false);
        // A connection may show in jack_port_connected only a little after
        // its callback (PipeWire's JACK; jackd2 on a busy machine), and what
        // the unit sends meanwhile reaches no one: after a callback, look
        // often for a while, then every watch period.
        if (mConnectionsChanged.exchange(false)) {
            mSettleUntil = now + kSettlePeriod;
            mNextConnectionLook = now;
        }
        if (now >= mNextConnectionLook) {
            mNextConnectionLook = now + (now < mSettleUntil ? kSettleLook : kWatchPeriod);
            UpdateConnections();
        }
        LetGoOfGoneSenders();
        if (now >= mNextReport) {
            mNextReport = now + kReportPeriod;
            MeasureClock();
            SayXruns();
        }
    }
}

// Makes the ports of endpoints that came online and removes those of
// endpoints that went offline (or away, or were renamed).
void JackBridge::Sync(bool say) {
    mGeneration = SetupGeneration();
    Gone<OutPort> goneOuts;
    Gone<InPort> goneIns;
    const bool outsChanged = SyncPorts(&mOuts, &goneOuts);
    if (!SyncPorts(&mIns, &goneIns) && !outsChanged) return;
    SetLatencies(true);
    // Off the table first: the JACK thread may be in the old one until its cycle ends.
    for (auto& out : goneOuts) mHub->RemoveSink(out->endpoint, out.get());
    const bool free = Publish();
    Retire(&goneOuts, free);
    Retire(&goneIns, free);
    if (say) std::fprintf(stderr, "midiserver: %s\n", Summary().c_str());
}

// One direction's ports: true when any came or went (those gone in *gone).
template <typename P>
bool JackBridge::SyncPorts(Ports<P>* ports, Gone<P>* gone) {
    // Whether a name needs the unique ID is decided over the whole setup,
    // online or not, so that a port's name does not depend on what else is
    // attached now.
    std::map<MIDIEndpointRef, EndpointTarget> online;
    std::map<std::string, int> named;
    for (MIDIEndpointRef endpoint : SetupEndpoints(P::kSources)) {
        EndpointTarget target;
        if (!GetEndpointTarget(endpoint, &target)) continue;
        ++named[PortName(target, P::kDirection, false)];
        if (!target.offline && target.driver) online.emplace(endpoint, std::move(target));
    }
    bool changed = false;
    for (auto it = ports->begin(); it != ports->end();) {
        auto found = online.find(it->first);
        // A port keeps its name while its endpoint keeps its own, even when
        // another endpoint of that name came in meanwhile.
        const bool keep = found != online.end() && (it->second->name == PortName(found->second, P::kDirection, false) ||
                                                    it->second->name == PortName(found->second, P::kDirection, true));
        if (keep) {
            ++it;
            continue;
        }
        gone->push_back(std::move(it->second));
        it = ports->erase(it);
        changed = true;
    }
    for (auto& [endpoint, target] : online) {
        if (ports->count(endpoint)) continue;
        auto port = Register<P>(endpoint, target, named[PortName(target, P::kDirection, false)] > 1);
        if (!port) continue;
        Hook(port.get());
        ports->emplace(endpoint, std::move(port));
        changed = true;
    }
    return changed;
}

// The endpoint's JACK port, under its name with the unique ID when withID
// or when the name without it is taken; null when JACK refuses it.
template <typename P>
std::unique_ptr<P> JackBridge::Register(MIDIEndpointRef endpoint, const EndpointTarget& target, bool withID) {
    auto port = std::make_unique<P>(endpoint);
    port->name = PortName(target, P::kDirection, withID);
    port->port = jack_port_register(mClient, port->name.c_str(), JACK_DEFAULT_MIDI_TYPE, P::kFlags, 0);
    if (!port->port) {  // a name some other endpoint's port took, in the odd case
        port->name = PortName(target, P::kDirection, true);
        port->port = jack_port_register(mClient, port->name.c_str(), JACK_DEFAULT_MIDI_TYPE, P::kFlags, 0);
    }
    if (port->port) return port;
    std::fprintf(stderr, "midiserver: JACK refused a port for %s\n", Describe(target).c_str());
    return nullptr;
}

void JackBridge::Hook(OutPort* out) {
    out->ringFull = Counter(*out, "its ring is full");
    mHub->AddSink(out->endpoint, out);
}

void JackBridge::Hook(InPort* in) {
    in->ringFull = Counter(*in, "its ring is full");
    in->tooLarge = Counter(*in, "each longer than the " + std::to_string(kMaxPacket) + " bytes a packet holds");
    in->queueFull =
        Counter(*in, "more than " + std::to_string(Merger::kBound >> 10) + " KiB waited for its destination's output");
    in->merger = mHub->OutputOf(in->endpoint);
    in->lane = mHub->OpenLane(in->merger, true);
}

// An out port is off its source's sinks before this.
void JackBridge::Release(OutPort* out) {
    if (out->listened) mHub->RemoveReceiver(out->endpoint);
    StopCounting({out->ringFull.get()});
}

void JackBridge::Release(InPort* in) {
    mHub->CloseLane(in->merger, in->lane);
    StopCounting({in->ringFull.get(), in->tooLarge.get(), in->queueFull.get()});
}

// Ports gone from a published table: their JACK ports are unregistered once
// no cycle can be in them (free), else kept until the client closes.
template <typename P>
void JackBridge::Retire(Gone<P>* gone, bool free) {
    for (auto& port : *gone) {
        Release(port.get());
        if (free)
            jack_port_unregister(mClient, port->port);
        else
            mOldPorts.push_back(std::move(port));
    }
    gone->clear();
}

std::string JackBridge::PortName(const EndpointTarget& target, const char* direction, bool withID) const {
    const size_t full = std::min<size_t>(size_t(std::max(jack_port_name_size(), 1)) - 1, kJackFullNameLimit);
    const size_t client = std::strlen(jack_get_client_name(mClient)) + 1;  // and ':'
    return JackPortName(target.name, target.uniqueID, direction, withID, full > client ? full - client : 0);
}

bool JackBridge::Publish() {
    auto table = std::make_unique<Table>();
    for (auto& [endpoint, port] : mOuts) table->outs.push_back(port.get());
    for (auto& [endpoint, port] : mIns) table->ins.push_back(port.get());
    mTable.store(table.get());
    if (!WaitForCycle()) {
        mOldTables.push_back(std::move(mTableStore));
        mTableStore = std::move(table);
        return false;
    }
    mTableStore = std::move(table);
    return true;
}

// Returns once the JACK thread can no longer be in what was published
// before: every cycle that had begun has ended. False when the server went
// away meanwhile: then no cycle may come to end it, and what the old table
// holds stays until the client is closed.
bool JackBridge::WaitForCycle() {
    const uint64_t begun = mCyclesBegun.load();
    while (mCyclesEnded.load() < begun) {
        if (mServerGone) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An in port whose senders went lets go of their notes once what they sent
// has been handed on (the first event of a run may still be held): the
// note-offs then join the destination's queue behind it.
void JackBridge::LetGoOfGoneSenders() {
    for (auto& [destination, in] : mIns) {
        if (!in->sendersGone || jack_ringbuffer_read_space(in->ring) != 0) continue;
        in->sendersGone = false;
        mHub->ReleaseNotes(in->merger, in->lane);
    }
}

void JackBridge::UpdateConnections() {
    for (auto& [destination, in] : mIns) {
        const bool connected = jack_port_connected(in->port) > 0;
        if (in->connected && !connected) in->sendersGone = true;
        in->connected = connected;
    }
    for (auto& [source, out] : mOuts) {
        const bool connected = jack_port_connected(out->port) > 0;
        if (connected && !out->listened) {
            out->listened = true;
            mHub->AddReceiver(source);
        } else if (!connected && out->listened) {
            out->listened = false;
            mHub->RemoveReceiver(source);
        }
    }
}

std::unique_ptr<DropCounter> JackBridge::Counter(const PortBase& port, std::string why) {
    auto counter =
        std::make_unique<DropCounter>(port.endpoint, "JACK port \"" + port.name + "\"", std::move(why), "events");
    mHub->drops().Add(counter.get());
    return counter;
}

void JackBridge::StopCounting(std::initializer_list<DropCounter*> counters) {
    for (DropCounter* counter : counters)
        if (counter) mHub->drops().Remove(counter);
}

// The JACK thread: no locks, no allocation, no driver calls.
int JackBridge::Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackBridge*>(arg);
    const uint64_t cycle = self->mCyclesBegun.fetch_add(1) + 1;
    const Table* table = self->mTable.load();
    // Frames and times from the cycle's own start (JACK's time for it made
    // smooth by the frame clock) and the nominal rate, rather than
    // jack_time_to_frames, which PipeWire's JACK (0.3.65) gets wrong for
    // times before the cycle.
    jack_nframes_t cycleFrame;
    jack_time_t cycleStart, nextStart;
    float period;
    if (table) {
        const jack_nframes_t rate = std::max<jack_nframes_t>(jack_get_sample_rate(self->mClient), 1);
        if (jack_get_cycle_times(self->mClient, &cycleFrame, &cycleStart, &nextStart, &period) != 0) {
            cycleFrame = jack_last_frame_time(self->mClient);
            cycleStart = jack_frames_to_time(self->mClient, cycleFrame);
        }
        const int64_t jackNanos = (int64_t(cycleStart) - self->mClockOffset.load(std::memory_order_relaxed)) * 1000;
        Cycle timing;
        timing.frames = frames;
        timing.start = self->mFrameClock.Start(cycleFrame, jackNanos, rate);
        timing.length = std::max<int64_t>(int64_t(frames) * 1000000000 / int64_t(rate), 1);
        for (OutPort* out : table->outs) out->Process(timing);
        bool any = false;
        for (InPort* in : table->ins)
            if (in->Process(timing)) any = true;
        if (any) sem_post(&self->mWake);
    }
    self->mCyclesEnded.store(cycle);
    return 0;
}

// What arrived in the time of the cycle before this one (moved back by
// kArrivalMicros) goes out at the same place in this one.
void JackBridge::OutPort::Process(const Cycle& cycle) {
    void* buffer = jack_port_get_buffer(port, cycle.frames);
    jack_midi_clear_buffer(buffer);
    const int64_t windowStart = cycle.start - cycle.length - kArrivalMicros * 1000;
    jack_nframes_t last = 0;
    bool wrote = false;
    while (pendingLength != 0 || NextPending()) {
        jack_nframes_t frame = 0;
        if (!pendingLate) {
            const int64_t nanos = int64_t(AudioConvertHostTimeToNanos(pendingTime)) - windowStart;
            const int64_t at = nanos * int64_t(cycle.frames) / cycle.length;
            if (at >= int64_t(cycle.frames)) break;  // the next cycle's, with what follows it
            frame = at < 0 ? 0 : jack_nframes_t(at);
        }
        if (frame < last) frame = last;
        const size_t free = jack_midi_max_event_size(buffer);
        const size_t room = free > kSlack ? free - kSlack : 0;
        const size_t left = pendingLength - pendingSent;
        // A whole event when it fits; a piece as large as the buffer takes
        // when it never would; otherwise it waits for the next cycle.
        const size_t take = left <= room ? left : wrote ? 0 : room;
        if (take == 0 || jack_midi_event_write(buffer, frame, pending.get() + pendingSent, take) != 0) {
            pendingLate = true;
            break;
        }
        wrote = true;
        last = frame;
        pendingSent += uint32_t(take);
        if (pendingSent < pendingLength) {
            pendingLate = true;
            break;
        }
        pendingLength = 0;
    }
}

// Reads the record at the head of the ring into pending; false when no
// whole record is there.
bool JackBridge::OutPort::NextPending() {
    uint32_t length;
    uint64_t time;
    if (!PeekRecord(ring, &length, &time)) return false;
    jack_ringbuffer_read_advance(ring, kHeader);
    jack_ringbuffer_read(ring, reinterpret_cast<char*>(pending.get()), length);
    pendingLength = length;
    pendingSent = 0;
    pendingTime = time;
    pendingLate = false;
    return true;
}

bool JackBridge::InPort::Process(const Cycle& cycle) {
    void* buffer = jack_port_get_buffer(port, cycle.frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
        if (event.size > kMaxPacket) {
            tooLarge->Add(1);
            continue;
        }
        if (jack_ringbuffer_write_space(ring) < kHeader + event.size) {
            ringFull->Add(1);  // the bridge's thread fell behind
            continue;
        }
        const int64_t nanos = cycle.start + int64_t(event.time) * cycle.length / int64_t(cycle.frames);
        const uint64_t hostTime = AudioConvertNanosToHostTime(uint64_t(nanos > 0 ? nanos : 0));
        WriteRecord(ring, event.buffer, uint32_t(event.size), hostTime);
        any = true;
    }
    return any;
}

void JackBridge::OnConnect(jack_port_id_t, jack_port_id_t, int, void* arg) {
    auto* self = static_cast<JackBridge*>(arg);
    self->mConnectionsChanged = true;
    sem_post(&self->mWake);
}

// Left empty on purpose: without a latency callback, JACK (jackd2) gives the
// out ports the largest capture latency of the client's in ports (0) and so
// overwrites what SetCaptureLatency set. The ranges are not set in here:
// PipeWire's JACK runs this on its own thread during our jack_port_register
// and deadlocks in jack_port_set_latency_range.
void JackBridge::OnLatency(jack_latency_callback_mode_t, void*) {}

// What the unit sends reaches JACK a cycle and kArrivalMicros after it
// arrived (OutPort::Process): the capture latency of every out port, so that
// applications that record it can put it back in place. Events from JACK
// leave kPlaybackMicros after their frames' times (Due): the playback
// latency of every in port, so that applications can play them that much
// early. Set again when ports come or the cycle's length changes.
void JackBridge::SetLatencies(bool portsChanged) {
    const jack_nframes_t rate = jack_get_sample_rate(mClient);
    const jack_nframes_t capture =
        jack_get_buffer_size(mClient) + jack_nframes_t(int64_t(rate) * kArrivalMicros / 1000000);
    if (!portsChanged && capture == mCaptureLatency) return;
    mCaptureLatency = capture;
    const jack_nframes_t playback = jack_nframes_t(int64_t(rate) * kPlaybackMicros / 1000000);
    jack_latency_range_t range{capture, capture};
    for (auto& [source, out] : mOuts) jack_port_set_latency_range(out->port, JackCaptureLatency, &range);
    range = {playback, playback};
    for (auto& [destination, in] : mIns) jack_port_set_latency_range(in->port, JackPlaybackLatency, &range);
    jack_recompute_total_latencies(mClient);
}

// The bridge's thread runs just below JACK's own process threads where the
// system allows it, so that events from JACK reach the drivers within
// kPlaybackMicros of the cycle that brought them; ordinary priority when
// JACK itself does not run in real time. A fall-back is said once.
void JackBridge::SetPriority() {
    mPriorityJoin = mJoins;
    const int jack = jack_client_real_time_priority(mClient);
    std::string why;
    if (jack < 0) {
        why = "the JACK server does not run in real time";
    } else {
        sched_param param{};
        param.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), jack - 1);
        const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (error == 0) return;
        why = "real-time scheduling was refused: " + std::string(std::strerror(error));
        rlimit limit{};
        if (error == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur < rlim_t(param.sched_priority))
            why += " (RLIMIT_RTPRIO is " + std::to_string(limit.rlim_cur) + ", JACK's threads run at " +
                   std::to_string(jack) + ")";
    }
    sched_param ordinary{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    if (mSaidPriority) return;
    mSaidPriority = true;
    std::fprintf(stderr,
                 "midiserver: the thread that hands events from JACK to the drivers runs at ordinary priority: %s; "
                 "they may leave late when the machine is busy\n",
                 why.c_str());
}

// The first of a run waits until kPlaybackMicros after its time; the others
// go at once, their spacing kept by the driver.
bool JackBridge::InPort::Due(uint64_t hostTime) {
    const uint64_t time = AudioConvertHostTimeToNanos(hostTime);
    if (handed && time < lastTime + kRunGapNanos) {
        lastTime = time;
        return true;
    }
    const uint64_t at = time + uint64_t(kPlaybackMicros) * 1000;
    if (MonotonicNanos() < at) {
        heldUntil = at;
        return false;
    }
    heldUntil = 0;
    handed = true;
    lastTime = time;
    return true;
}

// When the bridge's thread must wake for an event held by Due.
uint64_t JackBridge::FirstHeld() const {
    uint64_t first = UINT64_MAX;
    for (const auto& [destination, in] : mIns)
        if (in->heldUntil) first = std::min(first, in->heldUntil);
    return first;
}

int JackBridge::OnXrun(void* arg) {
    static_cast<JackBridge*>(arg)->mXruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// What a JACK port buffer held in a cycle the JACK server missed never
// arrives, and JACK does not say which events those were: at most once a
// second, how many cycles.
void JackBridge::SayXruns() {
    const uint64_t xruns = mXruns.load(std::memory_order_relaxed);
    if (xruns == mXrunsSaid) return;
    std::fprintf(stderr,
                 "midiserver: the JACK server missed %llu cycles (xruns); events JACK ports carried in them may be "
                 "lost\n",
                 static_cast<unsigned long long>(xruns - mXrunsSaid));
    mXrunsSaid = xruns;
}

void JackBridge::OnPlainShutdown(void* arg) { OnShutdown(JackServerError, nullptr, arg); }

void JackBridge::OnShutdown(jack_status_t, const char*, void* arg) {
    auto* self = static_cast<JackBridge*>(arg);
    self->mServerGone = true;
    sem_post(&self->mWake);
}

void JackBridge::OutPort::Emit(const uint8_t* bytes, size_t length, uint64_t hostTime) {
    if (jack_ringbuffer_write_space(ring) < kHeader + length) {
        ringFull->Add(1);
        return;
    }
    WriteRecord(ring, bytes, uint32_t(length), hostTime);
}

void JackBridge::OutPort::Take(const MIDIPacketList* list) {
    assembler.Take(list, [this](const uint8_t* bytes, size_t length, uint64_t time) { Emit(bytes, length, time); });
}

// Hands what came in through JACK to the drivers, stamped with the host
// time of its frame, in lists of up to kListBytes per destination.
void JackBridge::Send() {
    for (auto& [destination, in] : mIns) SendFrom(destination, in.get());
}

void JackBridge::SendFrom(MIDIEndpointRef destination, InPort* in) {
    for (;;) {
        mList.assign(sizeof(UInt32), 0);
        uint32_t count = 0;
        uint32_t length;
        uint64_t time;
        while (mList.size() < kListBytes && PeekRecord(in->ring, &length, &time) && in->Due(time)) {
            jack_ringbuffer_read_advance(in->ring, kHeader);
            const size_t at = mList.size();
            const uint16_t packetLength = uint16_t(length);
            mList.resize(at + kMIDIPacketHeaderSize + length);
            std::memcpy(mList.data() + at + offsetof(MIDIPacket, timeStamp), &time, sizeof time);
            std::memcpy(mList.data() + at + offsetof(MIDIPacket, length), &packetLength, sizeof packetLength);
            jack_ringbuffer_read(in->ring, reinterpret_cast<char*>(mList.data() + at + kMIDIPacketHeaderSize), length);
            ++count;
        }
        if (count == 0) return;
        in->connected = true;  // whatever JACK said of it so far, something sends through it
        std::memcpy(mList.data(), &count, sizeof count);
        std::string error;
        const auto* list = reinterpret_cast<const MIDIPacketList*>(mList.data());
        uint32_t taken = 0;
        if (mHub->SendTo(destination, in->merger, in->lane, list, &taken, &error)) in->queueFull->Add(count - taken);
    }
}

}  // namespace olmar::midi
