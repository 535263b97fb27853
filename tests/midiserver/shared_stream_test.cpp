// The shared ring between midiserver and a receiving client, both halves in
// one process with a thread each, as two processes use it: frames come out
// exactly as they went in and in order, across every wrap, every jump back
// to the start and every wait for room, with the client asleep on its
// doorbell or busy; and its end reaches a client that sleeps.
#include "MIDIWire.h"
#include "SharedStream.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace wire = olmar::midi::wire;

// midiserver's side of one stream: the handshake, then frames numbered
// from 0, each `Write` of a few of them, in pieces cut anywhere.
struct Server {
    int fd;
    wire::Doorbell doorbell;
    wire::RingWriter ring;
    int waits = 0;  // for room

    void Answer() {
        char type = 0;
        std::vector<uint8_t> request;
        int passed = -1;
        std::string error;
        ASSERT_TRUE(wire::ReadFrameWith(fd, &type, &request, &passed, &error)) << error;
        ASSERT_EQ(type, wire::kReceiveShared);
        ASSERT_TRUE(doorbell.Map(passed, &error)) << error;
        close(passed);
        const int ringFd = ring.Make(&error);
        ASSERT_GE(ringFd, 0) << error;
        const std::string said = "receiving";
        ASSERT_TRUE(wire::WriteFrameWith(fd, wire::kDone, said.data(), said.size(), ringFd));
        close(ringFd);
    }

    // Everything of `bytes` into the ring, waiting for the client's nudge when it is full.
    void Put(const std::vector<uint8_t>& bytes, std::mt19937& random) {
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t cut = at + random() % (bytes.size() - at + 1);
            iovec pieces[2] = {{const_cast<uint8_t*>(bytes.data()) + at, cut - at},
                               {const_cast<uint8_t*>(bytes.data()) + cut, bytes.size() - cut}};
            const ssize_t n = ring.Write(pieces, 2);
            ASSERT_GE(n, 0);
            at += size_t(n);
            doorbell.Ring();
            if (at < bytes.size()) {
                ++waits;
                pollfd nudge{fd, POLLIN, 0};
                ASSERT_EQ(poll(&nudge, 1, 30000), 1) << "no room came back";
                char scratch[64];
                ASSERT_GT(recv(fd, scratch, sizeof scratch, 0), 0);
            }
        }
    }
};

// A frame of type 'P' carrying its number and `extra` bytes of filler.
void AppendFrame(std::vector<uint8_t>* out, uint32_t number, size_t extra) {
    std::vector<uint8_t> payload(sizeof number + extra, uint8_t(number));
    std::memcpy(payload.data(), &number, sizeof number);
    wire::AppendFrame(out, wire::kPacket, payload.data(), payload.size());
}

TEST(SharedStream, TwoThreadsPassEveryFrameInOrderThroughWrapsJumpsAndWaitsForRoom) {
    struct Case {
        const char* what;
        uint32_t frames;
        size_t largest;  // filler of a frame, at most
        int readerPauseEvery;  // frames between the client's pauses (0: never)
    };
    const Case cases[] = {
        {"a client that keeps up: jumps back to the start", 200000, 40, 0},
        {"large frames, a client that pauses: the ring fills", 4000, 60000, 97},
        {"small frames, a client that pauses: wraps and waits", 300000, 24, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        Server server{pair[0], {}, {}, 0};
        std::thread answer([&] { server.Answer(); });
        wire::Doorbell doorbell;
        wire::SharedStream stream;
        std::string said, error;
        ASSERT_TRUE(doorbell.Open(&error)) << error;
        ASSERT_TRUE(stream.Open(pair[1], doorbell, wire::kReceive, {'x'}, &said, &error)) << error;
        answer.join();
        ASSERT_EQ(said, "receiving");

        std::thread producer([&] {
            std::mt19937 random(7);
            std::vector<uint8_t> batch;
            for (uint32_t n = 0; n < c.frames;) {
                batch.clear();
                for (int k = 1 + int(random() % 8); k > 0 && n < c.frames; --k)
                    AppendFrame(&batch, n++, random() % (c.largest + 1));
                server.Put(batch, random);
            }
            server.ring.Close();
            server.doorbell.RingAlways();
        });

        uint32_t next = 0;
        std::string wrong, why;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (wrong.empty()) {
            char type;
            const uint8_t* payload;
            size_t size;
            if (stream.Next(&type, &payload, &size)) {
                uint32_t number = ~0u;
                if (size >= sizeof number) std::memcpy(&number, payload, sizeof number);
                bool filler = true;
                for (size_t i = sizeof number; i < size; ++i) filler = filler && payload[i] == uint8_t(number);
                if (type != wire::kPacket || number != next || !filler)
                    wrong = "frame " + std::to_string(next) + " came as " + std::to_string(number);
                ++next;
                // A pause on purpose, for the producer to fill the ring and wait for room.
                if (c.readerPauseEvery && next % uint32_t(c.readerPauseEvery) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            ASSERT_TRUE(stream.Release());
            if (stream.ended(&why)) break;
            if (std::chrono::steady_clock::now() > deadline) wrong = "nothing more came";
            doorbell.Wait(100, [&] { return stream.Ready(); });
        }
        producer.join();
        EXPECT_EQ(wrong, "");
        EXPECT_EQ(why, "");
        EXPECT_EQ(next, c.frames);
        if (c.largest > 1000) {
            EXPECT_GT(server.waits, 0) << "the ring never filled";
        }
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace
