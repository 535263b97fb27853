// A JACK MIDI client for the tests.
//
//   olmar-jack-probe receive PORT [--count N]
//     connects PORT ("-": none) to its input, prints "olmar-jack-probe: receiving, events
//     up to N bytes" (the largest event a port buffer takes), then one line
//     per event: its absolute frame, the CLOCK_MONOTONIC nanoseconds of that
//     frame and its bytes in hex ("1234 5678 903c40"); ends after N events.
//   olmar-jack-probe send PORT [--per-cycle N] FRAME:HEX...
//     connects its output to PORT and writes the events, in one cycle, at
//     those frames of it; prints "olmar-jack-probe: sent at frame F" (the
//     first cycle's). What does not fit that cycle's buffer (or passes N
//     events) goes in the next ones, in order, and an event longer than a
//     buffer takes in pieces of what it takes, one a cycle.
#include "FrameClock.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Event {
    jack_nframes_t frame;
    std::vector<uint8_t> bytes;
};

jack_client_t* gClient;
jack_port_t* gIn;
jack_port_t* gOut;
jack_ringbuffer_t* gRing;  // receive: [frame][size][bytes]
std::vector<Event> gEvents;
std::atomic<bool> gArmed{false};
std::atomic<int64_t> gSentAt{-1};
std::atomic<bool> gAllSent{false};
size_t gNext = 0, gNextByte = 0;  // the process thread's: the event and byte to write next
size_t gPerCycle = SIZE_MAX;
std::atomic<size_t> gMaxEvent{0};
std::atomic<bool> gQuit{false};
std::atomic<uint64_t> gCycles{0};  // process calls so far

int Process(jack_nframes_t frames, void*) {
    gCycles.fetch_add(1, std::memory_order_relaxed);
    const jack_nframes_t start = jack_last_frame_time(gClient);
    void* out = jack_port_get_buffer(gOut, frames);
    jack_midi_clear_buffer(out);
    gMaxEvent = jack_midi_max_event_size(out);
    if (gArmed.load() && !gAllSent.load()) {
        const bool first = gSentAt.load() < 0;
        // PipeWire's JACK loses an event that fills its buffer to the last few bytes.
        constexpr size_t kSlack = 256;
        for (size_t written = 0; gNext < gEvents.size() && written < gPerCycle; ++written) {
            const Event& e = gEvents[gNext];
            const size_t free = jack_midi_max_event_size(out);
            const size_t room = free > kSlack ? free - kSlack : 0;
            const size_t left = e.bytes.size() - gNextByte;
            const bool whole = left <= room;
            // A piece only into a buffer that holds nothing else this cycle.
            if (!whole && jack_midi_get_event_count(out) != 0) break;
            const size_t take = whole ? left : room;
            if (take == 0) break;
            const jack_nframes_t frame = first ? e.frame : 0;
            if (jack_midi_event_write(out, frame, e.bytes.data() + gNextByte, take) != 0) break;
            gNextByte += take;
            if (gNextByte < e.bytes.size()) break;  // the rest in the next cycle
            gNextByte = 0;
            ++gNext;
        }
        if (first) gSentAt = start;
        if (gNext == gEvents.size()) gAllSent = true;
    }
    if (gIn) {
        void* in = jack_port_get_buffer(gIn, frames);
        const uint32_t count = jack_midi_get_event_count(in);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, in, i) != 0) continue;
            const jack_nframes_t frame = start + e.time;
            const uint32_t size = uint32_t(e.size);
            if (jack_ringbuffer_write_space(gRing) < sizeof frame + sizeof size + size) std::abort();
            jack_ringbuffer_write(gRing, reinterpret_cast<const char*>(&frame), sizeof frame);
            jack_ringbuffer_write(gRing, reinterpret_cast<const char*>(&size), sizeof size);
            jack_ringbuffer_write(gRing, reinterpret_cast<const char*>(e.buffer), size);
        }
    }
    return 0;
}

std::vector<uint8_t> ParseHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Leaves the server once the work is done and said. PipeWire's
// jack_client_close has been seen to hang after everything was received:
// the probe's exit must not depend on it, since the server notices a client
// that goes away in any case.
int Close() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::fprintf(stderr, "olmar-jack-probe: the JACK server did not let go within 2 s; leaving anyway\n");
        _exit(0);
    }).detach();
    jack_client_close(gClient);
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: olmar-jack-probe receive PORT [--count N] | send PORT [--per-cycle N] FRAME:HEX...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1], port = argv[2];
    long count = -1;
    if (mode == "receive") {
        if (argc == 5 && std::string(argv[3]) == "--count")
            count = std::atol(argv[4]);
        else if (argc != 3)
            return Usage();
    } else if (mode == "send") {
        int i = 3;
        if (argc > 4 && std::string(argv[3]) == "--per-cycle") {
            gPerCycle = size_t(std::atol(argv[4]));
            i = 5;
        }
        for (; i < argc; ++i) {
            const char* colon = std::strchr(argv[i], ':');
            if (!colon) return Usage();
            gEvents.push_back({jack_nframes_t(std::atol(argv[i])), ParseHex(colon + 1)});
        }
    } else {
        return Usage();
    }
    std::signal(SIGTERM, [](int) { gQuit = true; });
    std::signal(SIGINT, [](int) { gQuit = true; });

    jack_status_t status;
    gClient = jack_client_open("olmar-jack-probe", JackNoStartServer, &status);
    if (!gClient) {
        std::fprintf(stderr, "olmar-jack-probe: no JACK server\n");
        return 1;
    }
    gOut = jack_port_register(gClient, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (mode == "receive") {
        gIn = jack_port_register(gClient, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        gRing = jack_ringbuffer_create(1 << 20);
    }
    jack_set_process_callback(gClient, Process, nullptr);
    // A cycle the JACK server missed loses what the buffers held: said, so
    // that a test can tell such a loss from one of ours.
    jack_set_xrun_callback(
        gClient,
        [](void*) {
            std::fprintf(stderr, "olmar-jack-probe: xrun\n");
            return 0;
        },
        nullptr);
    if (jack_activate(gClient) != 0) return 1;
    const std::string mine = std::string(jack_get_client_name(gClient)) + (gIn ? ":in" : ":out");
    const bool connect = port != "-";
    const int connected = !connect ? 0
                          : gIn    ? jack_connect(gClient, port.c_str(), mine.c_str())
                                   : jack_connect(gClient, mine.c_str(), port.c_str());
    if (connected != 0) {
        std::fprintf(stderr, "olmar-jack-probe: cannot connect to %s\n", port.c_str());
        return 1;
    }
    jack_port_t* self = gIn ? gIn : gOut;
    // PipeWire's jack_port_connected does not count the connections a
    // client made itself: a look at the connection's other end does.
    const auto linked = [&] { return jack_port_connected(self) > 0 || jack_port_connected_to(self, port.c_str()); };
    while (!gQuit && ((connect && !linked()) || gMaxEvent == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t offset = olmar::midi::JackClockOffset(jack_get_time);

    if (!gIn) {
        // Some cycles for the connection to reach the graph, and after the
        // last write for the graph to carry it to the other end: counted in
        // cycles as well as in time, since a busy machine delays both.
        const auto settle = [] {
            const uint64_t from = gCycles.load();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            while (!gQuit && (gCycles.load() < from + 8 || std::chrono::steady_clock::now() < until))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        settle();
        gArmed = true;
        while (!gAllSent && !gQuit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::printf("olmar-jack-probe: sent at frame %lld\n", static_cast<long long>(gSentAt.load()));
        settle();
        return Close();
    }

    // Both ends see the connection a little after jack_connect returns:
    // a cycle or two before saying so.
    if (connect) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("olmar-jack-probe: receiving, events up to %zu bytes\n", gMaxEvent.load());
    std::fflush(stdout);
    std::vector<uint8_t> bytes;
    while (!gQuit && count != 0) {
        jack_nframes_t frame;
        uint32_t size;
        // A record is taken whole: the callback writes its header before
        // its bytes, so the header alone may be there yet.
        char header[sizeof frame + sizeof size];
        const size_t space = jack_ringbuffer_read_space(gRing);
        if (space >= sizeof header) {
            jack_ringbuffer_peek(gRing, header, sizeof header);
            std::memcpy(&size, header + sizeof frame, sizeof size);
        }
        if (space < sizeof header || space < sizeof header + size) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::memcpy(&frame, header, sizeof frame);
        jack_ringbuffer_read_advance(gRing, sizeof header);
        bytes.resize(size);
        jack_ringbuffer_read(gRing, reinterpret_cast<char*>(bytes.data()), size);
        const int64_t nanos = (int64_t(jack_frames_to_time(gClient, frame)) - offset) * 1000;
        std::string hex;
        char two[3];
        for (uint8_t b : bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        std::printf("%u %lld %s\n", frame, static_cast<long long>(nanos), hex.c_str());
        std::fflush(stdout);
        if (count > 0) --count;
    }
    return Close();
}
