// One peer of olmar-sim's iokit.sock: its socket and what waits to go out on
// it (the transport's), what it became (a user client, a notification port or
// a monitor) and what it holds as that: memory maps and their write watches'
// doorbells, callbacks, subscriptions.
#pragma once

#include "IOKitWire.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace olmar::sim {

// What a notification port asked to hear of: services matching, published
// or terminated.
struct Subscription {
    uint32_t id;
    uint32_t kind;
    iokit::Dictionary matching;
};

// Our end of a write watch's doorbell (WriteWatch.h) and the arming its
// client last said it holds.
struct Doorbell {
    int fd = -1;
    uint32_t armed = 0;
};

// What a client did that is refused and said once per connection.
enum Refusal : uint32_t { kRefusedDescriptors = 1, kRefusedWatch = 2, kRefusedDoorbell = 4 };

struct Session {
    // The transport's: the socket and its peer, the packets waiting for room
    // in it (each with a descriptor to pass or -1, and whether that is to be
    // closed once sent), and the refusals (Refusal bits) already said on
    // standard error.
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
    bool closing = false;
    struct Queued {
        std::vector<uint8_t> packet;
        int fd;
        bool owned;
    };
    std::deque<Queued> outbox;
    size_t outboxBytes = 0;
    uint32_t said = 0;

    // What it became, and its connection id or port name.
    enum Role { kFree, kUserClient, kPort, kMonitor } role = kFree;
    uint32_t id = 0;
    // A user client's: the port it bound and the reference its completions
    // carry, its data-received callback, its maps of the MIDI block that
    // reach the output rings and our ends of the doorbells of the write
    // watches it keeps on them.
    uint32_t boundPort = 0;
    uint64_t reference = 0;
    std::set<std::pair<uint64_t, uint64_t>> callbacks;
    uint32_t mapped = 0;
    std::vector<Doorbell> doorbells;
    // A notification port's: what it hears of from the registry.
    std::vector<Subscription> subscriptions;
    // A monitor's: the bytes of which box and port it shows (-1: all).
    int monitorBox = -1, monitorPort = -1;

    // Whether it is live in that role (not on its way out).
    bool Is(Role r) const { return role == r && !closing; }
};

// In the order they connected; each stays where it is until it has ended.
using SessionList = std::vector<std::unique_ptr<Session>>;

}  // namespace olmar::sim
