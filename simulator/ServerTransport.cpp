// olmar-sim's transport: accepting the peers of iokit.sock, reading their
// packets and handing each to what answers its type, and queueing what goes
// back while a socket is full.
#include "Server.h"

#include "OlmarRuntime.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace olmar::iokit;

namespace olmar::sim {

// Takes every waiting peer until accept4 fails. The listening socket has to be non-blocking, or
// the last turn of the loop would stall the server.
void Server::Accept() {
    for (;;) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto s = std::make_unique<Session>();
        s->fd = fd;
        // The check also fills in pid and uid, which HandleSetNotificationPort later compares to
        // keep a client to ports of its own process.
        if (!olmar::PeerIsTrusted(fd, &s->pid, &s->uid)) {
            ++mRefusedPeers;
            fprintf(stderr, "olmar-sim: refused a client of uid %u (pid %d)\n", unsigned(s->uid), int(s->pid));
            close(fd);
            continue;
        }
        mSessions.push_back(std::move(s));
    }
}

void Server::Serve(Session& s) {
    std::vector<uint8_t> packet;
    // At most 64 packets a turn, so that one busy peer cannot hold up the others. Closing is
    // tested each time because a failed reply inside Handle can set it.
    for (int i = 0; i < 64 && !s.closing; ++i) {
        int fd = -1;
        long n = ReceivePacket(s.fd, &packet, &fd, 0);
        if (n == 0) {
            s.closing = true;
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EMSGSIZE) {
                ++mRejectedMessages;  // longer than any message: dropped, the socket stays
                continue;
            }
            s.closing = true;
            return;
        }
        Handle(s, packet, fd);
        // The descriptor lives only as long as the Handle call; a handler that keeps it must
        // duplicate it, as HandleWatchMemory does.
        if (fd >= 0) close(fd);
    }
}

// A handler that returns success must have sent its own reply; any other code is counted and
// answered here. HandleCall returns success even when the device call failed, because that result
// travels inside its reply.
void Server::Handle(Session& s, const std::vector<uint8_t>& packet, int fdReceived) {
    Reader r(packet.data(), packet.size());
    // Without a readable header there is no type or seq to answer with, so the packet is only
    // counted.
    if (!r.ok()) {
        ++mRejectedMessages;
        return;
    }
    // Stays in force for a type that no case matches.
    IOReturn refused = kIOReturnUnsupported;
    switch (r.header().type) {
    case kMsgMatch: refused = HandleMatch(s, r); break;
    case kMsgSubscribe: refused = HandleSubscribe(s, r); break;
    case kMsgOpen: refused = HandleOpen(s, r); break;
    case kMsgPortCreate: refused = HandlePortCreate(s, r); break;
    case kMsgCall: refused = HandleCall(s, r); break;
    case kMsgMapMemory: refused = HandleMapMemory(s, r); break;
    case kMsgWatchMemory: refused = HandleWatchMemory(s, r, fdReceived); break;
    case kMsgSetNotificationPort: refused = HandleSetNotificationPort(s, r); break;
    case kMsgControl: refused = HandleControl(s, r); break;
    }
    if (refused == kIOReturnSuccess) return;
    ++mRejectedMessages;
    Reply(s, Writer(r.header().type, r.header().seq, refused));
}

void Server::Reply(Session& s, const Writer& w, int fdToPass) {
    if (!w.ok()) {
        s.closing = true;
        return;
    }
    Queue(s, w.data(), fdToPass);
}

// Sends at once only if nothing is waiting, since a packet sent past a filled outbox would
// overtake older ones. The errno test is valid because, with the outbox empty, SendPacket has just
// failed.
void Server::Queue(Session& s, const std::vector<uint8_t>& packet, int fdToPass) {
    if (s.outbox.empty() && SendPacket(s.fd, packet, fdToPass)) return;
    if (s.outbox.empty() && errno != EAGAIN && errno != EWOULDBLOCK) {
        s.closing = true;
        return;
    }
    s.outbox.emplace_back(packet, fdToPass);
    s.outboxBytes += packet.size();
}

void Server::Flush(Session& s) {
    while (!s.outbox.empty()) {
        auto& [packet, fd] = s.outbox.front();
        if (!SendPacket(s.fd, packet, fd)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) s.closing = true;
            return;
        }
        // Must come before pop_front, which destroys the element that packet refers to.
        s.outboxBytes -= packet.size();
        s.outbox.pop_front();
    }
}

// Only events are limited; replies go through Reply and are queued regardless. The test precedes
// the append, so the outbox can pass 1 MiB by one packet.
void Server::Post(Session& s, const Writer& w) {
    if (s.outboxBytes > (1u << 20)) {
        ++mDroppedEvents;
        return;
    }
    Queue(s, w.data(), -1);
}

}  // namespace olmar::sim
