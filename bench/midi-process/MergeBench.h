// The merger at a destination, timed at the wire: a MIDI clock from one
// connection beside a dump from another (the clock's gaps), and packets
// stamped ahead of their time (how close to it they leave). Each runs on one
// port of box 1 with its loopback off, so that nothing waits in an input
// ring that nobody reads.
#pragma once

#include "BenchSupport.h"
#include "Control.h"
#include "MIDIWire.h"
#include "WireMonitor.h"

#include <CoreAudio/HostTime.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace olmar::bench {

// A list of one packet stamped `stamp` (host time; 0: now) as a send request.
inline std::vector<uint8_t> OnePacketRequest(const std::string& destination, uint64_t stamp, const uint8_t* data,
                                             size_t size) {
    std::vector<uint8_t> list(4 + midi::wire::kPacketHeader);
    const uint32_t one = 1;
    const uint16_t length = uint16_t(size);
    std::memcpy(list.data(), &one, 4);
    std::memcpy(list.data() + 4, &stamp, 8);
    std::memcpy(list.data() + 12, &length, 2);
    list.insert(list.end(), data, data + size);
    std::vector<uint8_t> request;
    midi::wire::SendRequest(destination, list.data(), list.size(), &request);
    return request;
}

inline void Loopback(int box, bool on) {
    std::string reply;
    if (sim::AskSim({"loopback", std::to_string(box), on ? "on" : "off"}, &reply) != 0)
        Fail("loopback " + std::string(on ? "on" : "off") + " failed: " + reply);
}

// 24 clocks a quarter note at 120 BPM.
constexpr uint64_t kClockNanos = 20833333;

// F8 every 20.83 ms from one connection, each stamped with its time and sent
// 5 ms before it, from half a second before a dump of `dumpBytes` bytes (one
// list from another connection) until half a second after the dump's F7 left.
// The gaps between the clocks' starts on the wire, against 20.83 ms.
inline nlohmann::json MeasureClockBesideDump(int box, int port, const std::string& name, size_t dumpBytes) {
    Loopback(box, false);
    WireMonitor monitor(box, port);
    std::atomic<bool> ticking{true};
    std::atomic<uint64_t> sent{0};
    const uint64_t start = NowNanos() + 50000000;
    std::thread clock([&] {
        const int fd = DialServer();
        const uint8_t f8 = 0xF8;
        std::string reply;
        for (uint64_t due = start; ticking.load(); due += kClockNanos) {
            SleepUntil(due - 5000000);
            const std::vector<uint8_t> request = OnePacketRequest(name, AudioConvertNanosToHostTime(due), &f8, 1);
            if (!Ask(fd, midi::wire::kSend, request.data(), request.size(), &reply)) Fail("clock refused: " + reply);
            sent.fetch_add(1);
        }
        close(fd);
    });
    SleepUntil(start + 500000000);
    std::vector<uint8_t> dump(dumpBytes, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    const int fd = DialServer();
    const std::vector<uint8_t> request = OnePacketRequest(name, 0, dump.data(), dump.size());
    std::string reply;
    if (!Ask(fd, midi::wire::kSend, request.data(), request.size(), &reply)) Fail("the dump was refused: " + reply);

    std::vector<uint64_t> clocks;
    size_t dumped = 0;
    // Half a second after the dump, or three times its time on the wire and
    // 10 s when it does not all come.
    uint64_t stopAt = NowNanos() + uint64_t(dumpBytes) * 3 * 320000 + 10000000000u;
    int byte;
    uint64_t nanos;
    // Until the clock has stopped and its last F8 had time to leave.
    while (monitor.next(ticking ? 60000 : 1000, &byte, &nanos)) {
        if (byte == 0xF8)
            clocks.push_back(nanos);
        else if (++dumped == dumpBytes)
            stopAt = NowNanos() + 500000000;
        if (NowNanos() >= stopAt && ticking.exchange(false)) clock.join();
    }
    if (ticking.exchange(false)) clock.join();
    close(fd);
    Loopback(box, true);
    Samples error;
    for (size_t i = 1; i < clocks.size(); ++i) {
        const int64_t gap = int64_t(clocks[i] - clocks[i - 1]);
        error.add(uint64_t(std::abs(gap - int64_t(kClockNanos))));
    }
    nlohmann::json result = error.summary();
    result["clocks_sent"] = sent.load();
    result["clocks_missing"] = sent.load() - std::min<uint64_t>(sent.load(), clocks.size());
    result["dump_bytes"] = dumpBytes;
    result["dump_bytes_seen"] = dumped;
    Note("clock beside a dump " + result.dump());
    return result;
}

// `count` numbered messages stamped 20 ms apart from one connection, each
// sent 10 to 500 ms before its stamp: the lead wanders up and down by at
// most 15 ms a message, so that they go in the order of their stamps (one
// sender's packets keep their order). Each one's start on the wire against
// its stamp.
inline nlohmann::json MeasureStampedAhead(int box, int port, const std::string& name, int count) {
    Loopback(box, false);
    WireMonitor monitor(box, port, 3L * count);
    std::mt19937 random(4);
    const uint64_t first = NowNanos() + 600000000;
    std::vector<std::pair<uint64_t, uint64_t>> sends;  // (when sent, stamp)
    int64_t lead = 10000000 + int64_t(random() % 490000001);
    for (int i = 0; i < count; ++i) {
        const uint64_t stamp = first + uint64_t(i) * 20000000;
        lead = std::clamp<int64_t>(lead + int64_t(random() % 30000001) - 15000000, 10000000, 500000000);
        sends.push_back({stamp - uint64_t(lead), stamp});
    }
    std::thread sender([&] {
        const int fd = DialServer();
        std::string reply;
        for (const auto& [when, stamp] : sends) {
            SleepUntil(when);
            uint8_t m[3];
            NumberedMessage(m, (stamp - first) / 20000000);
            const std::vector<uint8_t> request = OnePacketRequest(name, AudioConvertNanosToHostTime(stamp), m, 3);
            if (!Ask(fd, midi::wire::kSend, request.data(), request.size(), &reply)) Fail("refused: " + reply);
        }
        close(fd);
    });
    Samples early, late;
    int within = 0, seen = 0, byte;
    uint64_t nanos, startOf = 0;
    std::vector<int> message;
    while (seen < count && monitor.next(5000, &byte, &nanos)) {
        if (byte >= 0x80) startOf = nanos, message.clear();
        message.push_back(byte);
        if (message.size() != 3) continue;
        ++seen;
        const uint64_t stamp = first + uint64_t(message[1] << 7 | message[2]) * 20000000;
        (startOf >= stamp ? late : early).add(startOf >= stamp ? startOf - stamp : stamp - startOf);
        within += (startOf >= stamp ? startOf - stamp : stamp - startOf) <= 1000000;
    }
    sender.join();
    Loopback(box, true);
    const nlohmann::json result = {{"count", count},
                                   {"missing", count - seen},
                                   {"within_1ms", count ? double(within) / count : 0.0},
                                   {"early", early.summary()},
                                   {"late", late.summary()}};
    Note("stamped ahead " + result.dump());
    return result;
}

}  // namespace olmar::bench
