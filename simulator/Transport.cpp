// olmar-sim's transport: listening on iokit.sock, accepting its peers,
// reading their packets and doorbells, and queueing what goes back while a
// socket is full.
#include "Transport.h"

#include "OlmarRuntime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace olmar::iokit;

namespace olmar::sim {

// A failed Listen leaves mListenFd at -1, so a process that lost the path to a running olmar-sim
// does not unlink that one's socket here.
Transport::~Transport() {
    if (mListenFd < 0) return;
    close(mListenFd);
    unlink(mSocketPath.c_str());
}

bool Transport::Listen(std::string* error) {
    mSocketPath = olmar::RuntimePath(kSocketName);
    sockaddr_un addr{};
    // The path must leave room in sun_path for its terminating zero, which the memcpy below copies
    // too: with 108 bytes there, the longest path taken is 107 characters.
    if (mSocketPath.empty() || mSocketPath.size() >= sizeof addr.sun_path) {
        *error = "no usable runtime folder (it must be ours and mode 0700)";
        return false;
    }
    // A socket left by a process that died is replaced; a live one is not,
    // even one that lets nobody in (stopped, its backlog full).
    if (int other = ConnectToRegistry(); other >= 0 || errno == ETIMEDOUT) {
        if (other >= 0) close(other);
        *error = "another olmar-sim is already serving " + mSocketPath;
        return false;
    }
    // bind fails on a path that already exists, so the stale socket goes first; this is reached
    // only once the connection attempt above has found nobody serving.
    unlink(mSocketPath.c_str());
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, mSocketPath.c_str(), mSocketPath.size() + 1);
    mListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mListenFd < 0 || bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mListenFd, 64) != 0) {
        *error = "cannot listen on " + mSocketPath + ": " + strerror(errno);
        if (mListenFd >= 0) close(mListenFd);
        // Back to -1 so that the destructor neither closes this descriptor again nor unlinks the
        // path.
        mListenFd = -1;
        return false;
    }
    chmod(mSocketPath.c_str(), 0600);
    return true;
}

// The order in mFds is a contract with the readers: signal at 0, listener at 1, sessions from 2,
// then doorbells. With 3 sessions and 2 doorbells, the sessions are at 2 to 4 and the doorbells at
// 5 and 6.
void Transport::PollSet(int signalFd, const SessionList& sessions) {
    mFds.clear();
    mFds.push_back({signalFd, POLLIN, 0});
    mFds.push_back({mListenFd, POLLIN, 0});
    // POLLOUT is asked for only while packets wait: a socket with room is always writable and
    // would make every poll return at once.
    for (auto& s : sessions) mFds.push_back({s->fd, short(POLLIN | (s->outbox.empty() ? 0 : POLLOUT)), 0});
    mPolledSessions = sessions.size();
    // Doorbells always: an arming is said on them while the engine polls.
    mPolledDoorbells.clear();
    for (auto& s : sessions)
        for (size_t k = 0; k < s->doorbells.size(); ++k) {
            mFds.push_back({s->doorbells[k].fd, POLLIN, 0});
            // Holds a raw pointer and an index, so ReadDoorbells must run before sessions are
            // erased or their doorbells removed.
            mPolledDoorbells.emplace_back(s.get(), k);
        }
}

int Transport::Poll(const timespec* timeout) { return ppoll(mFds.data(), mFds.size(), timeout, nullptr); }

int Transport::Accept(pid_t* pid, uid_t* uid) {
    // A refused peer does not end the call: the loop goes on to the next one waiting.
    for (;;) {
        const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return -1;
        *pid = 0;
        *uid = 0;
        if (olmar::PeerIsTrusted(fd, pid, uid)) return fd;
        ++mCounters.refusedPeers;
        fprintf(stderr, "olmar-sim: refused a client of uid %u (pid %d)\n", unsigned(*uid), int(*pid));
        close(fd);
    }
}

Transport::Received Transport::Receive(Session& s, std::vector<uint8_t>* packet) {
    // No request takes a descriptor: whatever a client sends along is never
    // taken in (the kernel closes it), and its packet is dropped.
    const long n = ReceivePacket(s.fd, packet, nullptr, 0);
    if (n > 0) return Received::kPacket;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::kNone;
    if (n < 0 && errno == EMSGSIZE) {
        ++mCounters.rejectedMessages;  // longer than any message: dropped, the socket stays
        return Received::kDropped;
    }
    if (n < 0 && errno == EBADMSG) {
        ++mCounters.rejectedMessages;
        SayRefusal(s, kRefusedDescriptors, "a message with descriptors, which no request takes (dropped)");
        return Received::kDropped;
    }
    // Reached when the peer has gone (0) or on an error not handled above. The session is only
    // marked; CloseEnded closes and erases it later.
    s.closing = true;
    return Received::kNone;
}

bool Transport::ReadDoorbells(uint32_t arming, bool* written) {
    bool gone = false;
    for (size_t i = 0; i < mPolledDoorbells.size(); ++i) {
        // Uses the session count PollSet saved, so sessions accepted since do not shift the
        // doorbells' places.
        if (!mFds[2 + mPolledSessions + i].revents) continue;
        auto [s, k] = mPolledDoorbells[i];
        Doorbell& d = s->doorbells[k];
        if (d.fd >= 0 && !ReadDoorbell(*s, d, arming, written)) {
            close(d.fd);
            // The entry stays, with -1, so that the indexes in mPolledDoorbells still hold;
            // DropClosedWatches erases it afterwards.
            d.fd = -1;
            gone = true;
        }
    }
    return gone;
}

bool Transport::ReadDoorbell(Session& s, Doorbell& d, uint32_t arming, bool* written) {
    uint8_t packet[64];
    // At most 16 packets a turn, so one busy client cannot hold up the others; what is left makes
    // the next poll return at once.
    for (int i = 0; i < 16; ++i) {
        const long n = ReceivePacketInto(d.fd, packet, sizeof packet, nullptr);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno != EMSGSIZE && errno != EBADMSG) return false;
            ++mCounters.rejectedMessages;
            SayRefusal(s, kRefusedDoorbell,
                       errno == EBADMSG ? "a doorbell packet with descriptors" : "a doorbell packet longer than any");
            continue;
        }
        Reader r(packet, size_t(n));
        if (!r.ok() || !r.atEnd()) {
            ++mCounters.rejectedMessages;
            SayRefusal(s, kRefusedDoorbell, "a doorbell packet that is not one");
            continue;
        }
        // An answer to an earlier arming is ignored: with arming 5, a packet with seq 4 changes
        // nothing. An arming of 0 matches no packet.
        if (r.header().type == kMsgWatchArmed && r.header().seq == arming && arming) d.armed = arming;
        // Set whatever the packet's seq, and never cleared here: the caller must start it at
        // false.
        if (r.header().type == kMsgWatchWritten) *written = true;
    }
    return true;
}

void Transport::SayRefusal(Session& s, Refusal kind, const std::string& what) {
    // Each kind is one bit: with said at 1, kind 4 is still printed and said becomes 5.
    if (s.said & kind) return;
    s.said |= kind;
    fprintf(stderr, "olmar-sim: refused %s from pid %d (said once a connection; rejectedMessages counts them all)\n",
            what.c_str(), int(s.pid));
}

void Transport::Close(Session& s) {
    for (Doorbell& d : s.doorbells)
        if (d.fd >= 0) close(d.fd);
    s.doorbells.clear();
    for (Session::Queued& q : s.outbox)
        if (q.owned) close(q.fd);
    s.outbox.clear();
    close(s.fd);
    s.fd = -1;
}

void Transport::Reply(Session& s, const Writer& w, int fdToPass, bool owned) {
    if (!w.ok()) {
        if (owned) close(fdToPass);
        s.closing = true;
        return;
    }
    Queue(s, w.data(), fdToPass, owned);
}

void Transport::Queue(Session& s, const std::vector<uint8_t>& packet, int fdToPass, bool owned) {
    // Sends directly only when nothing waits, or this packet would overtake the queued ones. errno
    // below is this send's only in that same case.
    const bool sent = s.outbox.empty() && SendPacket(s.fd, packet, fdToPass);
    if (!sent && s.outbox.empty() && errno != EAGAIN && errno != EWOULDBLOCK) s.closing = true;
    if (sent || s.closing) {
        // The descriptor can be closed once sent, as the socket carries its own reference to it;
        // on a closing session the packet is dropped, and this keeps the descriptor from leaking.
        if (owned) close(fdToPass);
        return;
    }
    s.outbox.push_back({packet, fdToPass, owned});
    s.outboxBytes += packet.size();
}

void Transport::Flush(Session& s) {
    while (!s.outbox.empty()) {
        Session::Queued& q = s.outbox.front();
        // A packet that finds the socket full stays at the front, descriptor still open, to be
        // tried again on a later Flush.
        if (!SendPacket(s.fd, q.packet, q.fd)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) s.closing = true;
            return;
        }
        if (q.owned) close(q.fd);
        s.outboxBytes -= q.packet.size();
        s.outbox.pop_front();
    }
}

void Transport::Post(Session& s, const Writer& w) {
    // Tested before the packet is added, so the outbox may pass 1 MiB (1048576 bytes) by one
    // packet. Queued replies count towards the limit but are not dropped by it.
    if (s.outboxBytes > (1u << 20)) {
        ++mCounters.droppedEvents;
        return;
    }
    Queue(s, w.data(), -1);
}

}  // namespace olmar::sim
