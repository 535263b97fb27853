// olmar-sim's server: its start, its run loop, and each packet handed to the
// part that answers it.
#include "Server.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

Server::Server() = default;

Server::~Server() = default;

// Units are attached and published before the socket listens, so the first client already finds
// them. If the engine fails to start, Listen is not tried.
bool Server::Start(const ServerOptions& options, std::string* error) {
    mDevice.settings = options.settings;
    for (auto [out, in] : options.units) {
        int box = mDevice.Attach(-1, out, in);
        if (box < 0) {
            *error = "cannot attach a unit with " + std::to_string(out) + " out and " + std::to_string(in) +
                     " in ports (at most 5 units of 32 ports each)";
            return false;
        }
        PublishUnit(box);
    }
    const EngineOptions engine{options.loopback, options.unlimitedRate, options.completionIntervalMax};
    return mEngine.Start(mDevice, engine, error) && mTransport.Listen(error);
}

int Server::Run(int signalFd) {
    // Cycle wake-ups must land on the boundary, not up to 50 µs after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!mStop)
        if (!Turn(signalFd, true)) return 1;
    return 0;
}

// One turn: poll, take doorbells, make the pass that is due, then serve clients. The pass comes
// before the client work so that a long queue of messages does not delay it, and it is also tried
// when the poll timed out or was interrupted.
bool Server::Turn(int signalFd, bool wait) {
    mTransport.PollSet(signalFd, mClients.Sessions());
    timespec timeout{}, now{};
    timespec* until = mEngine.PassTimeout(&timeout);
    // Without wait, the zeroed timespec makes the poll return at once instead of sleeping until
    // the next pass.
    const int n = mTransport.Poll(wait ? until : &now);
    if (n < 0 && errno != EINTR) {
        perror("olmar-sim: poll");
        return false;
    }
    if (n > 0) TakeDoorbells();
    PassIfDue();
    if (n <= 0) return true;
    if (mTransport.SignalReady()) {
        // Reading takes the signal off the descriptor. The rest of this turn still runs, and Run
        // ends before the next one.
        signalfd_siginfo info;
        if (read(signalFd, &info, sizeof info) > 0) mStop = true;
    }
    if (mTransport.ListenReady()) Accept();
    ServePolled();
    // Sessions are closed last because ServePolled pairs each session with its poll events by
    // position in the list.
    mClients.CloseEnded();
    return true;
}

// Takes connections until none is left. The pid and uid stored here are what HandleSubscribe later
// compares.
void Server::Accept() {
    pid_t pid = 0;
    uid_t uid = 0;
    for (int fd; (fd = mTransport.Accept(&pid, &uid)) >= 0;) mClients.Add(fd, pid, uid);
}

// Sessions added by Accept were not polled; they have no events yet.
void Server::ServePolled() {
    const SessionList& sessions = mClients.Sessions();
    for (size_t i = 0; i < sessions.size(); ++i)
        if (const short events = mTransport.SessionEvents(i)) {
            // Output held back earlier goes out before Serve can add new replies.
            if (events & POLLOUT) mTransport.Flush(*sessions[i]);
            Serve(*sessions[i]);
        }
}

void Server::Serve(Session& s) {
    std::vector<uint8_t> packet;
    // At most 64 receives a turn, so that one busy client cannot hold up the passes and the other
    // sessions. The rest waits for a later turn.
    for (int i = 0; i < 64 && !s.closing; ++i) {
        const Transport::Received got = mTransport.Receive(s, &packet);
        if (got == Transport::Received::kNone) return;
        if (got == Transport::Received::kPacket) Handle(s, packet);
    }
}

void Server::Handle(Session& s, const std::vector<uint8_t>& packet) {
    Reader r(packet.data(), packet.size());
    if (!r.ok()) {
        // Without a readable header there is no type or sequence number to answer with, so the
        // packet is only counted.
        mTransport.CountRejected();
        return;
    }
    // This value stands when no case takes the type, so unknown messages are answered as
    // unsupported.
    IOReturn refused = kIOReturnUnsupported;
    switch (r.header().type) {
    case kMsgMatch: refused = mRegistry.HandleMatch(s, r); break;
    case kMsgSubscribe: refused = mRegistry.HandleSubscribe(s, r); break;
    case kMsgOpen: refused = mRegistry.HandleOpen(s, r); break;
    case kMsgPortCreate: refused = mClients.HandlePortCreate(s, r); break;
    case kMsgCall: refused = mClients.HandleCall(s, r); break;
    case kMsgMapMemory: refused = mClients.HandleMapMemory(s, r); break;
    case kMsgWatchMemory: refused = mClients.HandleWatchMemory(s, r); break;
    case kMsgSetNotificationPort: refused = mClients.HandleSetNotificationPort(s, r); break;
    case kMsgControl: refused = HandleControl(s, r); break;
    }
    // On success the handler has answered already; a reply here would be a second one. Only
    // refusals are answered below.
    if (refused == kIOReturnSuccess) return;
    mTransport.CountRejected();
    mTransport.Reply(s, Writer(r.header().type, r.header().seq, refused));
}

void Server::TakeDoorbells() {
    bool written = false;
    if (mTransport.ReadDoorbells(mEngine.Arming(), &written)) {
        mClients.DropClosedWatches();
        mEngine.Wake();
    }
    // Rung is told on every call, also when ReadDoorbells returned false and the engine was not
    // woken.
    mEngine.Rung(written, mClients);
}

void Server::PassIfDue() {
    uint64_t now = 0;
    if (!mEngine.PassDue(&now)) return;
    // The pass that puts the engine to sleep comes after every watch said
    // it was armed: it sees whatever was written before. The bytes sent are
    // gathered only for someone to show them to.
    if (mEngine.Pass(mClients.Monitored())) mClients.PostCompletions(kIOReturnSuccess);
    mEngine.AfterPass(mClients);
    mClients.ShowSent(mEngine.Sent());
    // The next pass is planned from the value PassDue filled in before this pass, not from a time
    // read after it.
    mEngine.PlanNext(now);
}

// The entry id is kept with the box, as Registry::Terminate needs it to withdraw the service.
void Server::PublishUnit(int box) { mDevice.boxes[box].entryId = mRegistry.PublishUnit(); }

}  // namespace olmar::sim
