/*
 * Carries MIDI between the drivers and JACK ports registered for endpoints that are online and
 * have a driver. Packets from a source enter a port's ring in OutPort::Take and leave in Process
 * on the JACK thread; events from JACK go the other way, from Process through a second kind of
 * ring to SendLoop, which calls the drivers. A ring record is a two-byte length and then the data.
 * Open fills the port lists before it starts anything that walks them, and Close stops those users
 * before it frees the rings, so the lists need no lock.
 */
#include "JackBridge.h"

#include <CoreMIDI/MIDIServer.h>

#include <jack/midiport.h>

#include <cstring>

namespace olmar::midi {

namespace {

// A JACK ring keeps one byte unused: 65536 gives room for 65535, so the longest record that fits
// has 65533 data bytes.
constexpr size_t kRingSize = 1 << 16;
// The largest value the uint16_t length of a record can hold.
constexpr size_t kMaxEvent = 0xFFFF;

void Quiet(const char*) {}

// With the ID, "Synth:A", 42 and "out" give "Synth-A [42] out".
std::string PortName(const std::string& name, SInt32 uniqueID, const char* direction, bool withID) {
    std::string out = name.empty() ? "endpoint" : name;
    for (char& c : out)
        if (c == ':') c = '-';  // ':' separates client and port in JACK names
    if (withID) out += " [" + std::to_string(uniqueID) + "]";
    return out + " " + direction;
}

// The ID is added only after a refusal, so of two endpoints called "Synth" the first registered
// stays "Synth out" and the second carries its ID. Null when both tries fail.
jack_port_t* Register(jack_client_t* client, const EndpointTarget& target, const char* direction, unsigned long flags) {
    jack_port_t* port = jack_port_register(client, PortName(target.name, target.uniqueID, direction, false).c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (!port)  // a name two endpoints share
        port = jack_port_register(client, PortName(target.name, target.uniqueID, direction, true).c_str(),
                                  JACK_DEFAULT_MIDI_TYPE, flags, 0);
    return port;
}

}  // namespace

// mScratch takes the longest possible record from the start, so Process never has to grow it.
JackBridge::JackBridge(ClientService* service) : mService(service), mScratch(kMaxEvent) { sem_init(&mWake, 0, 0); }

JackBridge::~JackBridge() {
    Close();
    sem_destroy(&mWake);
}

bool JackBridge::Open(std::string* note) {
    // libjack reports a missing server at length; no server is the usual case.
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    jack_status_t status;
    mClient = jack_client_open("midiserver", JackNoStartServer, &status);
    if (!mClient) {
        *note = "no JACK server is running; no JACK MIDI ports";
        return false;
    }
    for (MIDIEndpointRef source : SetupEndpoints(true)) {
        EndpointTarget target;
        if (!GetEndpointTarget(source, &target) || target.offline || !target.driver) continue;
        auto out = std::make_unique<OutPort>();
        out->source = source;
        // The port comes before the ring, so a refused port is skipped with no ring to free.
        out->port = Register(mClient, target, "out", JackPortIsOutput);
        if (!out->port) continue;
        out->ring = jack_ringbuffer_create(kRingSize);
        mOuts.push_back(std::move(out));
    }
    for (MIDIEndpointRef destination : SetupEndpoints(false)) {
        EndpointTarget target;
        if (!GetEndpointTarget(destination, &target) || target.offline || !target.driver) continue;
        auto in = std::make_unique<InPort>();
        in->destination = destination;
        in->port = Register(mClient, target, "in", JackPortIsInput);
        if (!in->port) continue;
        in->ring = jack_ringbuffer_create(kRingSize);
        mIns.push_back(std::move(in));
    }
    jack_set_process_callback(mClient, Process, this);
    jack_set_port_connect_callback(mClient, OnConnect, this);
    // Take may run as soon as the sink is added, so the ring must already exist.
    for (auto& out : mOuts) mService->AddSink(out->source, out.get());
    mSender = std::thread([this] { SendLoop(); });
    if (jack_activate(mClient) != 0) {
        *note = "the JACK server refused to activate midiserver's client; no JACK MIDI ports";
        // Undoes the sinks, the thread and the ports set up above.
        Close();
        return false;
    }
    *note = std::string("JACK MIDI ports as client \"") + jack_get_client_name(mClient) + "\": " +
            std::to_string(mOuts.size()) + " sources out, " + std::to_string(mIns.size()) + " destinations in";
    return true;
}

void JackBridge::Close() {
    // Lets the destructor call Close again after an explicit Close or a failed Open.
    if (!mClient) return;
    {
        // The lock is let go before jack_deactivate, so a connect callback waiting for it can
        // finish. Later callbacks see mClosing and leave mClient and the retain flags alone.
        std::lock_guard<std::mutex> lock(mConnectLock);
        mClosing = true;
    }
    jack_deactivate(mClient);
    jack_client_close(mClient);
    mClient = nullptr;
    // Drivers can still call Take until its sink is removed, so the rings are freed further down.
    for (auto& out : mOuts) mService->RemoveSink(out->source, out.get());
    mQuit = true;
    // SendLoop sleeps in sem_wait and sees mQuit only once woken.
    sem_post(&mWake);
    if (mSender.joinable()) mSender.join();
    for (auto& out : mOuts) {
        if (out->retained) mService->ReleaseSource(out->source);
        jack_ringbuffer_free(out->ring);
    }
    for (auto& in : mIns) jack_ringbuffer_free(in->ring);
    mOuts.clear();
    mIns.clear();
}

// The JACK thread: no locks, no allocation, no driver calls.
int JackBridge::Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackBridge*>(arg);
    for (auto& out : self->mOuts) {
        void* buffer = jack_port_get_buffer(out->port, frames);
        // A JACK output buffer must be cleared in each cycle, even when nothing is waiting.
        jack_midi_clear_buffer(buffer);
        for (;;) {
            uint16_t length;
            const size_t waiting = jack_ringbuffer_read_space(out->ring);
            if (waiting < sizeof length) break;
            // Peeking leaves the length in place, so a record whose data is still being written
            // stays whole for the next cycle. A 3-byte message needs 5 bytes waiting.
            jack_ringbuffer_peek(out->ring, reinterpret_cast<char*>(&length), sizeof length);
            if (waiting < sizeof length + length) break;
            jack_ringbuffer_read_advance(out->ring, sizeof length);
            jack_ringbuffer_read(out->ring, reinterpret_cast<char*>(self->mScratch.data()), length);
            jack_midi_event_write(buffer, 0, self->mScratch.data(), length);  // a full buffer drops the event
        }
    }
    bool any = false;
    for (auto& in : self->mIns) {
        void* buffer = jack_port_get_buffer(in->port, frames);
        const uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0 || event.size > kMaxEvent) continue;
            const uint16_t length = static_cast<uint16_t>(event.size);
            if (jack_ringbuffer_write_space(in->ring) < sizeof length + length) continue;  // the sender fell behind
            jack_ringbuffer_write(in->ring, reinterpret_cast<const char*>(&length), sizeof length);
            jack_ringbuffer_write(in->ring, reinterpret_cast<const char*>(event.buffer), length);
            any = true;
        }
    }
    // One post per cycle, however many events came in on however many ports.
    if (any) sem_post(&self->mWake);
    return 0;
}

void JackBridge::OutPort::Take(const MIDIPacketList* list) {
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        const uint16_t length = packet->length;
        // A packet that does not fit is dropped whole; a shorter one later in the list may still
        // go in. Time stamps are not kept.
        if (length == 0 || jack_ringbuffer_write_space(ring) < sizeof length + length) continue;
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&length), sizeof length);
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(packet->data), length);
    }
}

void JackBridge::OnConnect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
    auto* self = static_cast<JackBridge*>(arg);
    self->Connected(a, connect != 0);
    // Both ends are looked up, as either may be one of the out ports.
    if (b != a) self->Connected(b, connect != 0);
}

void JackBridge::Connected(jack_port_id_t id, bool connect) {
    std::lock_guard<std::mutex> lock(mConnectLock);
    if (mClosing) return;
    jack_port_t* port = jack_port_by_id(mClient, id);
    for (auto& out : mOuts) {
        if (out->port != port) continue;
        out->connections += connect ? 1 : -1;
        // Connections going 0, 1, 2, 1, 0 retain the source at the first 1 and release it at the
        // last 0. The flag keeps the calls paired and tells Close what is still held.
        if (out->connections > 0 && !out->retained) {
            out->retained = true;
            mService->RetainSource(out->source);
        } else if (out->connections <= 0 && out->retained) {
            out->retained = false;
            mService->ReleaseSource(out->source);
        }
    }
}

// Hands what came in through JACK to the drivers, one packet list per
// destination and wake-up.
void JackBridge::SendLoop() {
    std::vector<uint8_t> list;
    while (!mQuit) {
        if (sem_wait(&mWake) != 0) continue;
        for (auto& in : mIns) {
            // Four bytes are kept free for the packet count, known only after the ring is drained.
            list.assign(4, 0);
            uint32_t count = 0;
            uint16_t length;
            // Bounds a pass while JACK keeps refilling the ring. It is tested before a packet is
            // added, so the last one may cross 1 MiB.
            while (list.size() < (1u << 20)) {
                // The JACK thread writes a record in two steps: take only whole ones.
                const size_t waiting = jack_ringbuffer_read_space(in->ring);
                if (waiting < sizeof length) break;
                jack_ringbuffer_peek(in->ring, reinterpret_cast<char*>(&length), sizeof length);
                if (waiting < sizeof length + length) break;
                jack_ringbuffer_read_advance(in->ring, sizeof length);
                const size_t at = list.size();
                // Eight bytes of time stamp, two of length, then the data, unpadded: a 3-byte
                // message takes the list from 4 bytes to 17.
                list.resize(at + 10 + length);
                const MIDITimeStamp now = 0;
                std::memcpy(list.data() + at, &now, sizeof now);
                std::memcpy(list.data() + at + 8, &length, sizeof length);
                jack_ringbuffer_read(in->ring, reinterpret_cast<char*>(list.data() + at + 10), length);
                ++count;
            }
            // One pass can drain what several posts announced, so a later wake-up may find
            // nothing.
            if (count == 0) continue;
            std::memcpy(list.data(), &count, sizeof count);
            std::string error;
            // This may wait for another sender to the same destination, which the JACK thread must
            // not do.
            mService->SendToDestination(in->destination, reinterpret_cast<const MIDIPacketList*>(list.data()), &error);
        }
    }
}

}  // namespace olmar::midi
