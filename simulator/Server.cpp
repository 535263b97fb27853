#include "Server.h"

#include "Commands.h"
#include "Json.h"
#include "OlmarClock.h"
#include "OlmarParse.h"
#include "OlmarRuntime.h"

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

constexpr size_t kCallLogSize = 64;
// How long the engine finds nothing to do before it stops passing every
// cycle (8 ms, 64 cycles), and how often it looks at the rings then when it
// cannot sleep on write watches (every 2 ms: a first byte waits that long at
// most).
constexpr uint64_t kQuietNanosBeforeIdle = 8000000;
constexpr uint64_t kIdlePollCycles = 16;
constexpr const char* kFireWireClass = "IOFireWireDevice";
constexpr const char* kVendorKey = "FireWire Vendor Name";
constexpr const char* kProductKey = "FireWire Product Name";

const char* FormName(uint32_t form) {
    switch (form) {
    case kFormScalarIScalarO: return "ScalarIScalarO";
    case kFormScalarIStructureO: return "ScalarIStructureO";
    case kFormStructureIStructureO: return "StructureIStructureO";
    default: return "unknown";
    }
}

template <typename T>
bool ParseNumber(const std::string& text, T* out) {
    std::optional<T> v = olmar::ParseNumber<T>(text);
    if (v) *out = *v;
    return v.has_value();
}

bool ParseInt(const std::string& text, int64_t* out) { return ParseNumber(text, out); }

}  // namespace

Server::Server() {}

Server::~Server() {
    for (auto& s : mSessions) close(s->fd);
    if (mListenFd >= 0) {
        close(mListenFd);
        unlink(mSocketPath.c_str());
    }
    if (mMemory) munmap(mMemory, kSharedMemorySize);
    if (mMemoryFd >= 0) close(mMemoryFd);
}

bool Server::Start(const ServerOptions& options, std::string* error) {
    mDevice.settings = options.settings;
    mServices.push_back({mNextEntryId++, kServiceClassName, {}});
    for (auto [out, in] : options.units) {
        int box = mDevice.Attach(-1, out, in);
        if (box < 0) {
            *error = "cannot attach a unit with " + std::to_string(out) + " out and " + std::to_string(in) +
                     " in ports (at most 5 units of 32 ports each)";
            return false;
        }
        PublishUnit(box);
    }

    mMemoryFd = memfd_create("olmar-midi", MFD_CLOEXEC);
    if (mMemoryFd < 0 || ftruncate(mMemoryFd, off_t(kSharedMemorySize)) != 0) {
        *error = std::string("cannot make the shared MIDI memory: ") + strerror(errno);
        return false;
    }
    void* p = mmap(nullptr, kSharedMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, mMemoryFd, 0);
    if (p == MAP_FAILED) {
        *error = std::string("cannot map the shared MIDI memory: ") + strerror(errno);
        return false;
    }
    mMemory = static_cast<uint8_t*>(p);
    mWatchRefused = ProbeWriteWatch(mMemoryFd);
    mEngine = std::make_unique<MidiEngine>(mMemory, mDevice);
    mEngine->unlimitedRate = options.unlimitedRate;
    mEngine->loopbackDefault = options.loopback;
    for (int b = 0; b < kMaxBoxes; ++b)
        if (mDevice.boxes[b].attached) mEngine->ResetBox(b);

    mSocketPath = olmar::RuntimePath(kSocketName);
    sockaddr_un addr{};
    if (mSocketPath.empty() || mSocketPath.size() >= sizeof addr.sun_path) {
        *error = "no usable runtime folder (it must be ours and mode 0700)";
        return false;
    }
    // A socket left by a process that died is replaced; a live one is not.
    if (int other = ConnectToRegistry(); other >= 0) {
        close(other);
        *error = "another olmar-sim is already serving " + mSocketPath;
        return false;
    }
    unlink(mSocketPath.c_str());
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, mSocketPath.c_str(), mSocketPath.size() + 1);
    mListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mListenFd < 0 || bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mListenFd, 64) != 0) {
        *error = "cannot listen on " + mSocketPath + ": " + strerror(errno);
        if (mListenFd >= 0) close(mListenFd);
        mListenFd = -1;
        return false;
    }
    chmod(mSocketPath.c_str(), 0600);
    return true;
}

int Server::Run(int signalFd) {
    // Cycle wake-ups must land on the boundary, not up to 50 µs after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!mStop) {
        mFds.clear();
        mFds.push_back({signalFd, POLLIN, 0});
        mFds.push_back({mListenFd, POLLIN, 0});
        for (auto& s : mSessions) mFds.push_back({s->fd, short(POLLIN | (s->outbox.empty() ? 0 : POLLOUT)), 0});
        const size_t sessionsPolled = mSessions.size();
        mPolledWatches.clear();
        if (mState == EngineState::kSleeping)
            for (auto& s : mSessions)
                for (auto& watch : s->watches) {
                    mFds.push_back({watch->fd(), POLLIN, 0});
                    mPolledWatches.push_back(watch.get());
                }
        // While a unit is attached or bytes are on their way in, the engine
        // passes once every bus cycle, on the cycle boundary (every
        // kIdlePollCycles when quiet and polling); otherwise, and while it
        // sleeps on the write watches, nothing wakes olmar-sim but its
        // sockets and the watches.
        timespec timeout{};
        timespec* wait = nullptr;
        if ((mEngine->Busy() || mModerator.Pending()) && mState != EngineState::kSleeping) {
            uint64_t now = MonotonicNanos();
            if (!mNextPass) mNextPass = (now / kNanosPerCycle + 1) * kNanosPerCycle;
            uint64_t left = mNextPass > now ? mNextPass - now : 0;
            timeout.tv_sec = time_t(left / 1000000000u);
            timeout.tv_nsec = long(left % 1000000000u);
            wait = &timeout;
        } else {
            mNextPass = 0;
        }
        int n = ppoll(mFds.data(), mFds.size(), wait, nullptr);
        if (n < 0 && errno != EINTR) {
            perror("olmar-sim: poll");
            return 1;
        }
        // A store to a watched page brings back a pass every cycle. The
        // pages of the ring it went to are lifted first, so that the store
        // goes on while the protection of the others is being lifted.
        for (size_t i = 0; n > 0 && i < mPolledWatches.size(); ++i)
            if (mFds[2 + sessionsPolled + i].revents) {
                uint64_t at = 0;
                if (mPolledWatches[i]->Drain(&at) && at) {
                    const uint64_t ring = sizeof(MIDIRingBuffer);
                    mPolledWatches[i]->Unprotect(at > ring ? at - ring : 0, 2 * ring);
                }
                Wake();
                // The store goes on now: its byte is seen by a pass as soon
                // as its index lands (waited for up to 200 µs), not at the
                // next cycle boundary.
                mEngine->AwaitOutput(MonotonicNanos, 200000);
                mNextPass = MonotonicNanos();
            }
        if (mNextPass) {
            uint64_t now = MonotonicNanos();
            if (now >= mNextPass) {
                const bool wasSleeping = mState == EngineState::kSleeping;
                RunEngine();
                // Once the pages are protected, one more look for what was written before.
                if (!wasSleeping && mState == EngineState::kSleeping) RunEngine();
                // A late pass makes up for the cycles it missed by itself;
                // a steady input stream needs a pass only per completion.
                const uint64_t cycle = now / kNanosPerCycle;
                const uint64_t next = mState == EngineState::kPolling
                                          ? cycle + kIdlePollCycles
                                          : mModerator.NextPass(mEngine->LastPassNanos() / kNanosPerCycle);
                mNextPass = (next > cycle ? next : cycle + 1) * kNanosPerCycle;
                if (mState == EngineState::kSleeping) mNextPass = 0;
            }
        }
        if (n <= 0) continue;
        if (mFds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signalFd, &info, sizeof info) > 0) mStop = true;
        }
        if (mFds[1].revents & POLLIN) Accept();
        // Sessions added by Accept are not in mFds; serve the ones polled.
        for (size_t i = 0; i < sessionsPolled && i < mSessions.size(); ++i)
            if (mFds[i + 2].revents) {
                if (mFds[i + 2].revents & POLLOUT) Flush(*mSessions[i]);
                Serve(*mSessions[i]);
            }
        for (size_t i = 0; i < mSessions.size();) {
            if (mSessions[i]->closing) {
                close(mSessions[i]->fd);
                mSessions.erase(mSessions.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    return 0;
}

void Server::RunEngine() {
    mSent.clear();
    ++mPasses;
    // The bytes sent are gathered only for someone to show them to.
    bool monitored = false;
    for (auto& s : mSessions) monitored = monitored || (s->role == Session::kMonitor && !s->closing);
    const bool wrote = mEngine->Pass(MonotonicNanos, monitored ? &mSent : nullptr);
    if (mModerator.Pass(mEngine->LastPassNanos() / kNanosPerCycle, wrote)) PostCompletions(kIOReturnSuccess);
    AfterPass();
    if (mSent.empty()) return;
    // Each monitor gets this pass's lines in as few packets as they fit.
    constexpr size_t kBatchText = kMaxMessage / 2;
    for (auto& s : mSessions) {
        if (s->role != Session::kMonitor || s->closing) continue;
        mMonitorText.clear();
        for (const SentByte& b : mSent) {
            if ((s->monitorBox >= 0 && s->monitorBox != b.box) || (s->monitorPort >= 0 && s->monitorPort != b.port))
                continue;
            static const char digits[] = "0123456789ABCDEF";
            const char hex[3] = {digits[b.byte >> 4], digits[b.byte & 15], 0};
            mMonitorText += JsonLine(Json{{"box", b.box},
                                          {"port", b.port},
                                          {"byte", b.byte},
                                          {"hex", hex},
                                          {"delay", b.delay},
                                          {"tick", b.startNanos / kNanosPerTick},
                                          {"nanos", b.startNanos}});
            if (mMonitorText.size() >= kBatchText) {
                PostMonitorText(*s);
                mMonitorText.clear();
            }
        }
        if (!mMonitorText.empty()) PostMonitorText(*s);
    }
}

void Server::AfterPass() {
    if (!mEngine->Idle() || mModerator.Pending()) {
        mQuietSince = 0;
        if (mState != EngineState::kRunning) Wake();
        return;
    }
    const uint64_t now = mEngine->LastPassNanos();
    if (!mQuietSince) mQuietSince = now;
    // Polling, it sleeps as soon as every mapping has its watch (one that
    // had none may have gone).
    if (mState == EngineState::kPolling) {
        if (Sleep()) mState = EngineState::kSleeping;
        return;
    }
    if (mState != EngineState::kRunning || now - mQuietSince < kQuietNanosBeforeIdle) return;
    mState = Sleep() ? EngineState::kSleeping : EngineState::kPolling;
}

bool Server::Sleep() {
    if (!mWatchRefused.empty()) return false;
    // A mapping without a watch could be written unseen.
    for (auto& s : mSessions)
        if (s->mapped > s->watches.size()) return false;
    bool ok = true;
    for (auto& s : mSessions)
        for (auto it = s->watches.begin(); it != s->watches.end();) {
            if ((*it)->Protect(true)) {
                ++it;
                continue;
            }
            // The kernel refused this one (its process may be going): its
            // connection is polled from now on.
            it = s->watches.erase(it);
            ok = false;
        }
    if (!ok)
        for (auto& s : mSessions)
            for (auto& watch : s->watches)
                if (watch->armed()) watch->Protect(false);
    return ok;
}

void Server::Wake() {
    mQuietSince = 0;
    if (mState == EngineState::kRunning) return;
    for (auto& s : mSessions)
        for (auto& watch : s->watches)
            if (watch->armed()) watch->Protect(false);
    mState = EngineState::kRunning;
    mNextPass = 0;
}

void Server::PostMonitorText(Session& s) {
    Writer w(kMsgControlEvent, 0);
    w.str(mMonitorText);
    Post(s, w);
}

void Server::Accept() {
    for (;;) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto s = std::make_unique<Session>();
        s->fd = fd;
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
        if (fd >= 0) close(fd);
    }
}

void Server::Reply(Session& s, const Writer& w, int fdToPass) {
    if (!w.ok()) {
        s.closing = true;
        return;
    }
    Queue(s, w.data(), fdToPass);
}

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
        s.outboxBytes -= packet.size();
        s.outbox.pop_front();
    }
}

void Server::Post(Session& s, const Writer& w) {
    if (s.outboxBytes > (1u << 20)) {
        ++mDroppedEvents;
        return;
    }
    Queue(s, w.data(), -1);
}

void Server::Handle(Session& s, const std::vector<uint8_t>& packet, int fdReceived) {
    Reader r(packet.data(), packet.size());
    if (!r.ok()) {
        ++mRejectedMessages;
        return;
    }
    const Header h = r.header();
    auto refuse = [&](IOReturn code) {
        ++mRejectedMessages;
        Reply(s, Writer(h.type, h.seq, code));
    };
    switch (h.type) {
    case kMsgMatch: {
        Dictionary dict;
        if (!r.dict(&dict) || !r.atEnd()) return refuse(kIOReturnBadArgument);
        Writer w(h.type, h.seq);
        std::vector<uint32_t> ids = Matching(dict);
        w.u32(uint32_t(ids.size()));
        for (uint32_t id : ids) w.u32(id);
        return Reply(s, w);
    }
    case kMsgSubscribe: {
        uint32_t port = 0, id = 0, kind = 0;
        Dictionary dict;
        if (!r.u32(&port) || !r.u32(&id) || !r.u32(&kind) || !r.dict(&dict) || !r.atEnd() || kind > kSubscribeTerminate)
            return refuse(kIOReturnBadArgument);
        Session* p = PortSession(port);
        if (!p || p->pid != s.pid || p->uid != s.uid) return refuse(kIOReturnNotPermitted);
        if (p->subscriptions.size() >= 256) return refuse(kIOReturnNoResources);
        p->subscriptions.push_back({id, kind, dict});
        Writer w(h.type, h.seq);
        std::vector<uint32_t> ids;
        if (kind != kSubscribeTerminate) ids = Matching(dict);
        w.u32(uint32_t(ids.size()));
        for (uint32_t e : ids) w.u32(e);
        return Reply(s, w);
    }
    case kMsgOpen: {
        uint32_t entry = 0, type = 0;
        if (!r.u32(&entry) || !r.u32(&type) || !r.atEnd() || s.role != Session::kFree)
            return refuse(kIOReturnBadArgument);
        const Service* service = nullptr;
        for (const Service& sv : mServices)
            if (sv.entryId == entry) service = &sv;
        if (!service) return refuse(kIOReturnNoDevice);
        if (service->className != kServiceClassName) return refuse(kIOReturnUnsupported);
        if (type != kUserClientType) return refuse(kIOReturnBadArgument);
        s.role = Session::kUserClient;
        s.id = mNextId++;
        Writer w(h.type, h.seq);
        w.u32(s.id);
        return Reply(s, w);
    }
    case kMsgCall:
        if (s.role != Session::kUserClient) return refuse(kIOReturnNotOpen);
        Wake();
        return HandleCall(s, r);
    case kMsgMapMemory: {
        uint32_t type = 0, options = 0;
        if (!r.u32(&type) || !r.u32(&options) || !r.atEnd()) return refuse(kIOReturnBadArgument);
        if (s.role != Session::kUserClient) return refuse(kIOReturnNotOpen);
        if (type != kMIDIMemoryType) return refuse(kIOReturnBadArgument);
        Wake();  // a new mapping has no watch yet
        uint64_t size = mDevice.faults.mapSize ? *mDevice.faults.mapSize : kSharedMemorySize;
        if (size == 0 || size > kSharedMemorySize) size = kSharedMemorySize;
        // The whole pages that hold output rings, for the client to watch.
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        const uint64_t watchStart = RingOffset(kDirectionOutput, 0, 0) / page * page;
        const uint64_t watchEnd = (size + page - 1) / page * page;
        const uint64_t watchLength = watchEnd > watchStart ? watchEnd - watchStart : 0;
        if (watchLength) ++s.mapped;
        Writer w(h.type, h.seq);
        w.u64(size);
        w.u64(mWatchRefused.empty() ? watchStart : 0);
        w.u64(mWatchRefused.empty() ? watchLength : 0);
        return Reply(s, w, mMemoryFd);
    }
    case kMsgWatchMemory: {
        uint64_t address = 0, length = 0;
        if (!r.u64(&address) || !r.u64(&length) || !r.atEnd() || fdReceived < 0 || !length)
            return refuse(kIOReturnBadArgument);
        if (s.role != Session::kUserClient || s.watches.size() >= s.mapped) return refuse(kIOReturnNotPermitted);
        int fd = fcntl(fdReceived, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return refuse(kIOReturnNoResources);
        auto watch = std::make_unique<WriteWatch>(fd, address, length);
        // Lifting a protection that is not there proves the descriptor is a
        // watch over that range.
        if (!watch->Protect(false)) return refuse(kIOReturnBadArgument);
        s.watches.push_back(std::move(watch));
        return Reply(s, Writer(h.type, h.seq));
    }
    case kMsgSetNotificationPort: {
        uint32_t type = 0, port = 0;
        uint64_t reference = 0;
        if (!r.u32(&type) || !r.u32(&port) || !r.u64(&reference) || !r.atEnd()) return refuse(kIOReturnBadArgument);
        if (s.role != Session::kUserClient) return refuse(kIOReturnNotOpen);
        if (type != kMIDINotificationType) return refuse(kIOReturnBadArgument);
        // Only a port of the same process: another one's would let a
        // client aim completions at code in a process it does not own.
        Session* p = PortSession(port);
        if (!p || p->pid != s.pid || p->uid != s.uid) return refuse(kIOReturnNotPermitted);
        s.boundPort = port;
        s.reference = reference;
        return Reply(s, Writer(h.type, h.seq));
    }
    case kMsgPortCreate: {
        if (!r.atEnd() || s.role != Session::kFree) return refuse(kIOReturnBadArgument);
        s.role = Session::kPort;
        s.id = mNextId++;
        Writer w(h.type, h.seq);
        w.u32(s.id);
        return Reply(s, w);
    }
    case kMsgControl: {
        // A refused command still gets a text, so that olmar-sim can
        // tell it from a server that does not answer.
        auto refuseCommand = [&](const std::string& why) {
            ++mRejectedMessages;
            Writer w(h.type, h.seq, kIOReturnBadArgument);
            w.str(why + "\n");
            Reply(s, w);
        };
        // Each argument takes at least its 4-byte length, so the packet
        // itself bounds how many there are.
        uint32_t argc = 0;
        if (!r.u32(&argc) || argc > kMaxMessage / 4) return refuseCommand("the command is malformed");
        std::vector<std::string> args;
        args.reserve(argc);
        for (uint32_t i = 0; i < argc; ++i) {
            args.emplace_back();
            if (!r.str(&args.back(), kMaxMessage)) return refuseCommand("the command is malformed");
        }
        if (!r.atEnd()) return refuseCommand("the command is malformed");
        IOReturn result = kIOReturnSuccess;
        // Only a report leaves a quiet engine as it is.
        if (args.empty() || args[0] != "status") Wake();
        std::string text = Control(s, args, &result);
        // Long answers (the status report) go in pieces, the last one
        // carrying the result.
        constexpr size_t kPiece = kMaxMessage - 64;
        size_t pos = 0;
        for (; text.size() - pos > kPiece; pos += kPiece) {
            Writer piece(kMsgControlEvent, h.seq);
            piece.str(text.substr(pos, kPiece));
            Reply(s, piece);
        }
        Writer w(h.type, h.seq, result);
        w.str(text.substr(pos));
        return Reply(s, w);
    }
    default: return refuse(kIOReturnUnsupported);
    }
}

void Server::HandleCall(Session& s, Reader& r) {
    const Header h = r.header();
    CallRequest req;
    bool ok = ReadCallRequest(r, &req);
    if (!ok) {
        ++mRejectedMessages;
        return Reply(s, Writer(h.type, h.seq, kIOReturnBadArgument));
    }
    CallReply reply = mDevice.Call(req);
    // A connection has one data-received callback; registering again replaces it.
    if (reply.result == kIOReturnSuccess && (reply.flags & kCallRegisteredAsync))
        s.callbacks = {{req.scalarsIn[0], req.scalarsIn[1]}};
    mCalls.push_back({++mCallCount, s.id, req, reply.result});
    if (mCalls.size() > kCallLogSize) mCalls.pop_front();

    Writer w(h.type, h.seq, reply.result);
    w.u32(reply.flags);
    w.u32(uint32_t(reply.scalarsOut.size()));
    for (uint64_t v : reply.scalarsOut) w.u64(v);
    w.u32(uint32_t(reply.structOut.size()));
    w.bytes(reply.structOut.data(), reply.structOut.size());
    Reply(s, w);
}

bool Server::Matches(const Service& service, const Dictionary& dict) {
    for (const auto& [key, value] : dict) {
        if (key == kProviderClassKey) {
            if (value != service.className) return false;
            continue;
        }
        auto it = service.properties.find(key);
        if (it == service.properties.end() || it->second != value) return false;
    }
    return dict.count(kProviderClassKey) == 1;
}

std::vector<uint32_t> Server::Matching(const Dictionary& dict) const {
    std::vector<uint32_t> ids;
    for (const Service& s : mServices)
        if (Matches(s, dict) && ids.size() < kMaxServices) ids.push_back(s.entryId);
    return ids;
}

Server::Session* Server::PortSession(uint32_t name) {
    for (auto& s : mSessions)
        if (s->role == Session::kPort && s->id == name && !s->closing) return s.get();
    return nullptr;
}

void Server::PublishUnit(int box) {
    Service service{mNextEntryId++, kFireWireClass, {{kVendorKey, "Kestrane"}, {kProductKey, "Olmar"}}};
    mDevice.boxes[box].entryId = service.entryId;
    mServices.push_back(service);
    SendServiceEvent(kSubscribePublish, service);
}

void Server::TerminateUnit(int box) {
    uint32_t entry = mDevice.boxes[box].entryId;
    for (size_t i = 0; i < mServices.size(); ++i) {
        if (mServices[i].entryId != entry) continue;
        Service gone = mServices[i];
        mServices.erase(mServices.begin() + long(i));
        SendServiceEvent(kSubscribeTerminate, gone);
        return;
    }
}

void Server::SendServiceEvent(uint32_t kind, const Service& service) {
    for (auto& s : mSessions) {
        if (s->role != Session::kPort || s->closing) continue;
        for (const Subscription& sub : s->subscriptions) {
            bool wanted =
                kind == kSubscribeTerminate ? sub.kind == kSubscribeTerminate : sub.kind != kSubscribeTerminate;
            if (!wanted || !Matches(service, sub.matching)) continue;
            Writer w(kMsgServiceEvent, 0);
            w.u32(sub.id);
            w.u32(kind);
            w.u32(service.entryId);
            Post(*s, w);
        }
    }
}

void Server::PostCompletions(IOReturn result) {
    for (auto& s : mSessions) {
        if (s->role != Session::kUserClient || s->closing || !s->boundPort) continue;
        for (auto [callback, refcon] : s->callbacks) PostCompletion(*s, callback, refcon, result);
    }
}

void Server::PostCompletion(Session& client, uint64_t callback, uint64_t refcon, IOReturn result) {
    Session* port = PortSession(client.boundPort);
    if (!port) return;
    Writer w(kMsgAsyncCompletion, 0);
    w.u32(client.id);
    w.u64(callback);
    w.u64(refcon);
    w.u64(client.reference);
    w.i32(result);
    Post(*port, w);
}

// ---- Control commands ------------------------------------------------------

std::string Server::Command(const std::vector<std::string>& args, IOReturn* result) {
    Session s;
    *result = kIOReturnSuccess;
    return Control(s, args, result);
}

std::string Server::Control(Session& s, const std::vector<std::string>& args, IOReturn* result) {
    // Bad usage (kIOReturnBadArgument) and a command the state refuses
    // (kIOReturnNotPermitted) end the command line with 2 and 1.
    auto fail = [&](const std::string& why) {
        *result = kIOReturnBadArgument;
        return why + "\n";
    };
    auto refuse = [&](const std::string& why) {
        *result = kIOReturnNotPermitted;
        return why + "\n";
    };
    if (args.empty()) return fail("no command");
    const std::string& cmd = args[0];
    const CommandInfo* info = FindCommand(cmd);
    if (!info || info->local) return fail("unknown command: " + cmd);
    if (!CountFits(*info, args.size() - 1)) return fail(std::string("usage: ") + info->synopsis);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // The options of a command, each a number within its range, into the
    // targets named; a target keeps its default (which may lie outside the
    // range, as "none given") unless its option is given.
    struct NumberOption {
        const char* name;
        int64_t* target;
        int64_t low, high;
    };
    auto numbers = [&](std::initializer_list<NumberOption> targets, std::string* why) {
        std::vector<OptionSpec> specs;
        for (auto& t : targets) specs.push_back({t.name, true});
        ParsedOptions parsed;
        if (!ParseOptions(rest, specs, &parsed, why)) return false;
        if (!parsed.operands.empty()) {
            *why = "unexpected \"" + parsed.operands[0] + "\"";
            return false;
        }
        for (auto& [name, value] : parsed.options)
            for (auto& t : targets) {
                if (name != t.name) continue;
                if (!ParseInt(value, t.target)) {
                    *why = "--" + name + " takes a number, not \"" + value + "\"";
                    return false;
                }
                if (*t.target < t.low || *t.target > t.high) {
                    *why = "--" + name + " must be " + std::to_string(t.low) + " to " + std::to_string(t.high) +
                           ", not " + value;
                    return false;
                }
            }
        return true;
    };
    std::string why;
    switch (info->id) {
    case CommandId::kStatus: return Status();
    case CommandId::kAttach:
    case CommandId::kDetach: {
        int64_t box = -1, out = 2, in = 2;
        const bool attach = info->id == CommandId::kAttach;
        const NumberOption boxOption{"box", &box, 0, kMaxBoxes - 1};
        const bool ok = attach ? numbers({boxOption, {"out", &out, 0, kMaxPorts}, {"in", &in, 0, kMaxPorts}}, &why)
                               : numbers({boxOption}, &why);
        if (!ok) return fail(why + "; usage: " + info->synopsis);
        if (attach) {
            int b = mDevice.Attach(int(box), uint32_t(out), uint32_t(in));
            if (b < 0) return refuse(box < 0 ? "all five units are attached" : "that unit is already attached");
            mEngine->ResetBox(b);
            PublishUnit(b);
            return "attached box " + std::to_string(b) + "\n";
        }
        int b = mDevice.Detach(int(box));
        if (b < 0) return refuse("no such unit attached");
        TerminateUnit(b);
        return "detached box " + std::to_string(b) + "\n";
    }
    case CommandId::kFault: return Fault(args, result);
    case CommandId::kNotify: return Notify(args, result);
    case CommandId::kInject: return Inject(args, result);
    case CommandId::kLoopback: {
        int64_t box = -1;
        if ((args[2] != "on" && args[2] != "off") ||
            (args[1] != "all" && (!ParseInt(args[1], &box) || box < 0 || box >= kMaxBoxes)))
            return fail(std::string("usage: ") + info->synopsis);
        for (int b = 0; b < kMaxBoxes; ++b)
            if (box < 0 || b == box) mEngine->SetLoopback(b, args[2] == "on");
        return "ok\n";
    }
    case CommandId::kMonitor: {
        int64_t box = -1, port = -1, count = 0;
        if (!numbers(
                {{"box", &box, 0, kMaxBoxes - 1}, {"port", &port, 0, kMaxPorts - 1}, {"count", &count, 1, INT64_MAX}},
                &why))
            return fail(why + "; usage: " + info->synopsis);
        if (s.role != Session::kFree) return refuse("this socket is busy");
        s.role = Session::kMonitor;
        s.monitorBox = int(box);
        s.monitorPort = int(port);
        return "olmar-sim: monitoring\n";
    }
    case CommandId::kRun:
    case CommandId::kWatch: break;
    }
    return fail("unknown command: " + cmd);
}

std::string Server::Fault(const std::vector<std::string>& args, IOReturn* result) {
    auto fail = [&](const std::string& why) {
        *result = kIOReturnBadArgument;
        return why + "\n";
    };
    if (args.size() < 2) return fail("usage: fault NAME VALUE... | fault clear");
    const std::string& name = args[1];
    Faults& f = mDevice.faults;
    bool off = args.size() >= 3 && args.back() == "off";
    uint64_t u = 0;
    int64_t i = 0;
    if (name == "clear" && args.size() == 2) {
        f = Faults{};
        mEngine->ClearFaults();
    } else if (name == "ring-index" && (args.size() == 4 || args.size() == 5)) {
        if (!ParseNumber(args[2], &u) || u >= kRingCount) return fail("a ring number is 0 to 319");
        uint32_t ring = uint32_t(u);
        uint64_t value = 0;
        if (args.size() == 4 && off)
            mEngine->ClearFault(ring);
        else if (args.size() == 5 && (args[3] == "write" || args[3] == "read") && ParseNumber(args[4], &value) &&
                 value <= 0xFFFFFFFFu)
            mEngine->FaultIndex(ring, args[3] == "write", uint32_t(value));
        else
            return fail("usage: fault ring-index RING write|read VALUE | fault ring-index RING off");
    } else if (name == "version" && args.size() == 3) {
        if (off)
            f.version.reset();
        else if (ParseNumber(args[2], &u) && u <= 0xFFFFFFFFu)
            f.version = uint32_t(u);
        else
            return fail("usage: fault version VALUE|off");
    } else if (name == "fail" && (args.size() == 3 || args.size() == 4)) {
        if (!ParseNumber(args[2], &u) || u > 0xFFFFFFFFu) return fail("usage: fault fail SELECTOR [CODE|off]");
        uint32_t selector = uint32_t(u);
        if (off) {
            f.failingSelectors.erase(selector);
        } else {
            uint64_t code = uint64_t(uint32_t(kIOReturnError));
            if (args.size() == 4 && (!ParseNumber(args[3], &code) || code == 0 || code > 0xFFFFFFFFu))
                return fail("the failure code must be a non-zero 32-bit value");
            f.failingSelectors[selector] = IOReturn(uint32_t(code));
        }
    } else if (name == "map-size" && args.size() == 3) {
        if (off)
            f.mapSize.reset();
        else if (ParseNumber(args[2], &u) && u > 0 && u <= kSharedMemorySize)
            f.mapSize = u;
        else
            return fail("usage: fault map-size BYTES|off (1 to 4267520)");
    } else if (name == "num-boxes" && args.size() == 3) {
        if (off)
            f.numBoxes.reset();
        else if (ParseInt(args[2], &i) && i >= INT32_MIN && i <= INT32_MAX)
            f.numBoxes = int32_t(i);
        else
            return fail("usage: fault num-boxes N|off");
    } else if (name == "ports" && (args.size() == 5 || args.size() == 4)) {
        int64_t box = 0;
        uint64_t out = 0, in = 0;
        if (!ParseInt(args[2], &box) || box < 0 || box >= kMaxBoxes) return fail("box must be 0 to 4");
        if (off && args.size() == 4)
            f.portCounts.erase(int(box));
        else if (args.size() == 5 && ParseNumber(args[3], &out) && ParseNumber(args[4], &in) && out <= 0xFFFFFFFFu &&
                 in <= 0xFFFFFFFFu)
            f.portCounts[int(box)] = {uint32_t(out), uint32_t(in)};
        else
            return fail("usage: fault ports BOX OUT IN | fault ports BOX off");
    } else if (name == "box-name" && args.size() == 4) {
        int64_t box = 0;
        if (!ParseInt(args[2], &box) || box < 0 || box >= kMaxBoxes) return fail("box must be 0 to 4");
        if (off)
            f.boxNames.erase(int(box));
        else if (args[3].size() < sizeof(BoxInfo::boxName))
            f.boxNames[int(box)] = args[3];
        else
            return fail("a box name holds at most 31 bytes");
    } else {
        return fail("unknown fault or wrong arguments: " + name);
    }
    return "ok\n";
}

std::string Server::Notify(const std::vector<std::string>& args, IOReturn* result) {
    // Posts the data-received completion now; --callback and --refcon post
    // one naming whatever addresses are given, registered or not.
    uint64_t callback = 0, refcon = 0;
    ParsedOptions parsed;
    std::string why;
    bool ok = ParseOptions({args.begin() + 1, args.end()}, {{"callback", true}, {"refcon", true}}, &parsed, &why) &&
              parsed.operands.empty();
    for (auto& [name, value] : parsed.options) ok = ok && ParseNumber(value, name == "callback" ? &callback : &refcon);
    // A forged completion names both addresses, or it is not one.
    ok = ok && (parsed.options.empty() || parsed.options.size() == 2) &&
         (parsed.options.size() < 2 || parsed.options[0].first != parsed.options[1].first);
    if (!ok) {
        *result = kIOReturnBadArgument;
        return "usage: notify [--callback ADDRESS --refcon VALUE]\n";
    }
    const bool forged = !parsed.options.empty();
    if (!forged) {
        PostCompletions(kIOReturnSuccess);
        return "ok\n";
    }
    for (auto& s : mSessions) {
        if (s->role != Session::kUserClient || s->closing || !s->boundPort) continue;
        PostCompletion(*s, callback, refcon, kIOReturnSuccess);
    }
    return "ok\n";
}

std::string Server::Inject(const std::vector<std::string>& args, IOReturn* result) {
    auto fail = [&](const std::string& why) {
        *result = kIOReturnBadArgument;
        return why + "\n";
    };
    auto refuse = [&](const std::string& why) {
        *result = kIOReturnNotPermitted;
        return why + "\n";
    };
    const std::string usage = std::string("usage: ") + FindCommand("inject")->synopsis;
    int64_t box = 0, port = 0, spacing = 0;
    ParsedOptions parsed;
    std::string why;
    if (!ParseOptions({args.begin() + 1, args.end()}, {{"spacing-us", true}}, &parsed, &why))
        return fail(why + "; " + usage);
    const std::vector<std::string>& words = parsed.operands;
    if (words.size() < 3 || !ParseInt(words[0], &box) || !ParseInt(words[1], &port)) return fail(usage);
    if (box < 0 || box >= kMaxBoxes) return fail("box must be 0 to 4");
    for (auto& [name, value] : parsed.options)
        if (!ParseInt(value, &spacing) || spacing < 0 || spacing > 10000000)
            return fail("the spacing is 0 to 10000000 microseconds");
    std::vector<uint8_t> bytes;
    if (!ParseHexBytes({words.begin() + 2, words.end()}, &bytes, &why)) return fail(why);
    if (!mDevice.boxes[box].attached) return refuse("no such unit attached");
    if (port < 0 || uint64_t(port) >= mDevice.boxes[box].inPorts)
        return refuse("box " + std::to_string(box) + " has " + std::to_string(mDevice.boxes[box].inPorts) +
                      " MIDI in ports");
    if (!mEngine->Inject(int(box), int(port), bytes, MonotonicNanos(), uint64_t(spacing) * 1000)) {
        *result = kIOReturnNoResources;
        return "the port has room for " + std::to_string(mEngine->InQueueRoom(int(box), int(port))) +
               " more bytes on their way in; none injected\n";
    }
    return "injected " + std::to_string(bytes.size()) + " bytes\n";
}

Json Server::PortsJson(int box) const {
    const Box& b = mDevice.boxes[box];
    uint32_t n = std::max(b.outPorts, b.inPorts);
    Json ports = Json::array();
    for (uint32_t p = 0; p < n && p < uint32_t(kMaxPorts); ++p) {
        const PortCounters& c = mEngine->Counters(box, int(p));
        auto ring = [&](uint32_t direction) {
            uint32_t number = RingNumber(direction, uint32_t(box), p);
            const auto* r = reinterpret_cast<const MIDIRingBuffer*>(mMemory + RingOffset(direction, uint32_t(box), p));
            return Json{{"ring", number},
                        {"writeIndex", __atomic_load_n(&r->writeIndex, __ATOMIC_ACQUIRE)},
                        {"readIndex", __atomic_load_n(&r->readIndex, __ATOMIC_ACQUIRE)},
                        {"faulted", mEngine->Faulted(number)}};
        };
        std::vector<uint8_t> recent = c.RecentOut();
        ports.push_back(Json{{"port", p},
                             {"bytesIn", c.bytesIn},
                             {"bytesOut", c.bytesOut},
                             {"bytesLost", c.bytesLost},
                             {"recentOut", Hex(recent.data(), recent.size())},
                             {"inRing", ring(kDirectionInput)},
                             {"outRing", ring(kDirectionOutput)}});
    }
    return ports;
}

std::string Server::Status() const {
    const Settings& st = mDevice.settings;
    Json j;
    j["settings"] = {{"bufferSizeCode", st.bufferSizeCode},
                     {"clockSourceCode", st.clockSourceCode},
                     {"sampleRateCode", st.sampleRateCode}};
    j["numBoxes"] = mDevice.BoxCount();
    Json& boxes = j["boxes"] = Json::array();
    for (int b = 0; b < kMaxBoxes; ++b) {
        const Box& box = mDevice.boxes[b];
        boxes.push_back(Json{{"index", b},
                             {"attached", box.attached},
                             {"name", mDevice.BoxName(b)},
                             {"bufferSizeCode", st.bufferSizeCode},
                             {"clockSourceCode", st.clockSourceCode},
                             {"sampleRateCode", st.sampleRateCode},
                             {"rbusSource", box.registers[kRBUSSourceRegister][0]},
                             {"outPorts", box.outPorts},
                             {"inPorts", box.inPorts},
                             {"loopback", mEngine->Loopback(b)},
                             {"ports", PortsJson(b)}});
    }
    Json& connections = j["connections"] = Json::array();
    int ports = 0;
    for (const auto& s : mSessions) {
        ports += s->role == Session::kPort;
        if (s->role != Session::kUserClient) continue;
        Json callbacks = Json::array();
        for (auto [cb, ref] : s->callbacks) callbacks.push_back(Json{{"callback", Hex64(cb)}, {"refcon", Hex64(ref)}});
        connections.push_back(Json{{"id", s->id},
                                   {"pid", s->pid},
                                   {"notificationPort", s->boundPort},
                                   {"callbacks", std::move(callbacks)},
                                   {"memoryMaps", s->mapped},
                                   {"memoryWatches", s->watches.size()}});
    }
    j["notificationPorts"] = ports;
    j["callCount"] = mCallCount;
    Json& calls = j["calls"] = Json::array();
    for (const LoggedCall& c : mCalls) {
        Json scalars = Json::array();
        for (uint64_t v : c.request.scalarsIn) scalars.push_back(Hex64(v));
        calls.push_back(Json{{"seq", c.seq},
                             {"connection", c.connection},
                             {"selector", c.request.selector},
                             {"form", FormName(c.request.form)},
                             {"scalars", std::move(scalars)},
                             {"scalarOutputs", c.request.scalarOutCount},
                             {"input", Hex(c.request.structIn.data(), c.request.structIn.size())},
                             {"outputSize", c.request.structOutCapacity},
                             {"result", c.result}});
    }
    const Faults& f = mDevice.faults;
    Json failing = Json::object();
    // Codes in hex, as IOReturn values are written and `fault fail` takes them.
    for (const auto& [selector, code] : f.failingSelectors) failing[std::to_string(selector)] = Hex64(uint32_t(code));
    j["faults"] = {{"version", f.version ? Json(*f.version) : Json()},
                   {"failingSelectors", std::move(failing)},
                   {"mapSize", f.mapSize ? Json(*f.mapSize) : Json()},
                   {"numBoxes", f.numBoxes ? Json(*f.numBoxes) : Json()}};
    j["lastReservedIntact"] = mDevice.lastReservedIntact ? Json(*mDevice.lastReservedIntact) : Json();
    j["rejectedMessages"] = mRejectedMessages;
    j["refusedPeers"] = mRefusedPeers;
    j["droppedEvents"] = mDroppedEvents;
    j["cycleNanos"] = kNanosPerCycle;
    j["wireRate"] = mEngine->unlimitedRate ? Json("unlimited") : Json(3125);
    j["badIndexPasses"] = mEngine->badIndexPasses;
    j["passes"] = mPasses;
    j["completionIntervalMax"] = CompletionModerator::kMaxInterval;
    // How a quiet engine learns of the next byte written, and what it does now.
    j["idleWake"] = mWatchRefused.empty() ? "userfaultfd" : "polling";
    if (!mWatchRefused.empty()) j["idleWakeRefused"] = mWatchRefused;
    j["engineState"] = mState == EngineState::kRunning   ? "running"
                       : mState == EngineState::kPolling ? "polling"
                                                         : "sleeping";
    return JsonText(j);
}

}  // namespace olmar::sim
