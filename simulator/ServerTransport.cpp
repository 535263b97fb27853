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

// Takes every waiting connection until accept4 fails. The listening socket must be non-blocking,
// or the last accept4 would hold up the whole poll loop.
void Server::Accept() {
    for (;;) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto s = std::make_unique<Session>();
        s->fd = fd;
        // The check comes before the session joins mSessions, so a refused peer has no packet
        // read. It also fills in the pid and uid that the message prints.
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
    // At most 64 packets are taken in one call, so a busy client cannot keep the others waiting;
    // what is left stays in the socket for the next turn. Handle may set `closing`, which ends the
    // loop as well.
    for (int i = 0; i < 64 && !s.closing; ++i) {
        // No request takes a descriptor: whatever a client sends along is
        // never taken in (the kernel closes it), and its packet is dropped.
        long n = ReceivePacket(s.fd, &packet, nullptr, 0);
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
            if (errno == EBADMSG) {
                ++mRejectedMessages;
                SayRefusal(s, kRefusedDescriptors, "a message with descriptors, which no request takes (dropped)");
                continue;
            }
            s.closing = true;
            return;
        }
        Handle(s, packet);
    }
}

// Each kind of refusal is one bit of `said`, so a client that repeats a mistake fills the counter
// but not stderr. The caller does the counting.
void Server::SayRefusal(Session& s, Refusal kind, const std::string& what) {
    if (s.said & kind) return;
    s.said |= kind;
    fprintf(stderr, "olmar-sim: refused %s from pid %d (said once a connection; rejectedMessages counts them all)\n",
            what.c_str(), int(s.pid));
}

// Frees the descriptors the session still owns, including those in queued packets that never went
// out. Descriptors queued without ownership are left to their holder.
void Server::CloseSession(Session& s) {
    for (Doorbell& d : s.doorbells)
        if (d.fd >= 0) close(d.fd);
    s.doorbells.clear();
    for (Session::Queued& q : s.outbox)
        if (q.owned) close(q.fd);
    s.outbox.clear();
    close(s.fd);
    s.fd = -1;
}

void Server::Handle(Session& s, const std::vector<uint8_t>& packet) {
    Reader r(packet.data(), packet.size());
    if (!r.ok()) {
        ++mRejectedMessages;
        return;
    }
    // This value stands for a type that no case matches, so an unknown request is still answered.
    IOReturn refused = kIOReturnUnsupported;
    switch (r.header().type) {
    case kMsgMatch: refused = HandleMatch(s, r); break;
    case kMsgSubscribe: refused = HandleSubscribe(s, r); break;
    case kMsgOpen: refused = HandleOpen(s, r); break;
    case kMsgPortCreate: refused = HandlePortCreate(s, r); break;
    case kMsgCall: refused = HandleCall(s, r); break;
    case kMsgMapMemory: refused = HandleMapMemory(s, r); break;
    case kMsgWatchMemory: refused = HandleWatchMemory(s, r); break;
    case kMsgSetNotificationPort: refused = HandleSetNotificationPort(s, r); break;
    case kMsgControl: refused = HandleControl(s, r); break;
    }
    // Success means the handler has sent its own reply. A handler that replies and also returns an
    // error would have the client answered twice.
    if (refused == kIOReturnSuccess) return;
    ++mRejectedMessages;
    Reply(s, Writer(r.header().type, r.header().seq, refused));
}

// An owned descriptor passes to this call and is closed on every path, at once or after sending.
// If the reply could not be built, the session is closed.
void Server::Reply(Session& s, const Writer& w, int fdToPass, bool owned) {
    if (!w.ok()) {
        if (owned) close(fdToPass);
        s.closing = true;
        return;
    }
    Queue(s, w.data(), fdToPass, owned);
}

void Server::Queue(Session& s, const std::vector<uint8_t>& packet, int fdToPass, bool owned) {
    // A packet is sent directly only when nothing is queued, otherwise it would overtake earlier
    // ones. Closing an owned descriptor after the send is fine, as the kernel keeps its own
    // reference for the receiver.
    const bool sent = s.outbox.empty() && SendPacket(s.fd, packet, fdToPass);
    if (!sent && s.outbox.empty() && errno != EAGAIN && errno != EWOULDBLOCK) s.closing = true;
    if (sent || s.closing) {
        if (owned) close(fdToPass);
        return;
    }
    s.outbox.push_back({packet, fdToPass, owned});
    s.outboxBytes += packet.size();
}

void Server::Flush(Session& s) {
    while (!s.outbox.empty()) {
        Session::Queued& q = s.outbox.front();
        // A packet that does not fit stays at the front with its descriptor open, to be tried
        // again.
        if (!SendPacket(s.fd, q.packet, q.fd)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) s.closing = true;
            return;
        }
        if (q.owned) close(q.fd);
        s.outboxBytes -= q.packet.size();
        s.outbox.pop_front();
    }
}

void Server::Post(Session& s, const Writer& w) {
    // Only events are dropped; replies go through Queue without this limit. The test comes before
    // adding, so with exactly 1048576 bytes waiting one more event is still queued.
    if (s.outboxBytes > (1u << 20)) {
        ++mDroppedEvents;
        return;
    }
    Queue(s, w.data(), -1);
}

}  // namespace olmar::sim
