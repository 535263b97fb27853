#include "Server.h"

#include "Json.h"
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

uint64_t MonotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

bool ParseNumber(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno || *end || text[0] == '-') return false;
    *out = v;
    return true;
}

bool ParseInt(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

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
    uint64_t nextPass = 0;  // the cycle boundary of the next pass; 0 while idle
    while (!mStop) {
        mFds.clear();
        mFds.push_back({signalFd, POLLIN, 0});
        mFds.push_back({mListenFd, POLLIN, 0});
        for (auto& s : mSessions) mFds.push_back({s->fd, short(POLLIN | (s->outbox.empty() ? 0 : POLLOUT)), 0});
        // While a unit is attached or bytes are on their way in, the engine
        // passes once every bus cycle, on the cycle boundary; otherwise
        // nothing wakes olmar-sim but its sockets.
        timespec timeout{};
        timespec* wait = nullptr;
        if (mEngine->Busy()) {
            uint64_t now = MonotonicNanos();
            if (!nextPass) nextPass = (now / kNanosPerCycle + 1) * kNanosPerCycle;
            uint64_t left = nextPass > now ? nextPass - now : 0;
            timeout.tv_sec = time_t(left / 1000000000u);
            timeout.tv_nsec = long(left % 1000000000u);
            wait = &timeout;
        } else {
            nextPass = 0;
        }
        int n = ppoll(mFds.data(), mFds.size(), wait, nullptr);
        if (n < 0 && errno != EINTR) {
            perror("olmar-sim: poll");
            return 1;
        }
        if (nextPass) {
            uint64_t now = MonotonicNanos();
            if (now >= nextPass) {
                RunEngine();
                // A late pass makes up for the cycles it missed by itself.
                nextPass = (now / kNanosPerCycle + 1) * kNanosPerCycle;
            }
        }
        if (n <= 0) continue;
        if (mFds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signalFd, &info, sizeof info) > 0) mStop = true;
        }
        if (mFds[1].revents & POLLIN) Accept();
        // Sessions added by Accept are not in mFds; serve the ones polled.
        size_t polled = mFds.size() - 2;
        for (size_t i = 0; i < polled && i < mSessions.size(); ++i)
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
    if (mEngine->Pass(MonotonicNanos, &mSent)) PostCompletions(kIOReturnSuccess);
    if (mSent.empty()) return;
    // Each monitor gets this pass's lines in as few packets as they fit.
    constexpr size_t kBatchText = kMaxMessage / 2;
    for (auto& s : mSessions) {
        if (s->role != Session::kMonitor || s->closing) continue;
        mMonitorText.clear();
        for (const SentByte& b : mSent) {
            if ((s->monitorBox >= 0 && s->monitorBox != b.box) || (s->monitorPort >= 0 && s->monitorPort != b.port))
                continue;
            char line[160];
            int n = snprintf(line, sizeof line,
                             "{\"box\": %d, \"port\": %d, \"byte\": %u, \"delay\": %u, \"tick\": %llu, \"nanos\": %llu}\n",
                             b.box, b.port, unsigned(b.byte), unsigned(b.delay),
                             static_cast<unsigned long long>(b.startNanos / kNanosPerTick),
                             static_cast<unsigned long long>(b.startNanos));
            mMonitorText.append(line, size_t(n));
            if (mMonitorText.size() >= kBatchText) {
                PostMonitorText(*s);
                mMonitorText.clear();
            }
        }
        if (!mMonitorText.empty()) PostMonitorText(*s);
    }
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

void Server::Handle(Session& s, const std::vector<uint8_t>& packet, int) {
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
            if (!r.u32(&port) || !r.u32(&id) || !r.u32(&kind) || !r.dict(&dict) || !r.atEnd() ||
                kind > kSubscribeTerminate)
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
            return HandleCall(s, r);
        case kMsgMapMemory: {
            uint32_t type = 0, options = 0;
            if (!r.u32(&type) || !r.u32(&options) || !r.atEnd()) return refuse(kIOReturnBadArgument);
            if (s.role != Session::kUserClient) return refuse(kIOReturnNotOpen);
            if (type != kMIDIMemoryType) return refuse(kIOReturnBadArgument);
            uint64_t size = mDevice.faults.mapSize ? *mDevice.faults.mapSize : kSharedMemorySize;
            if (size == 0 || size > kSharedMemorySize) size = kSharedMemorySize;
            Writer w(h.type, h.seq);
            w.u64(size);
            return Reply(s, w, mMemoryFd);
        }
        case kMsgSetNotificationPort: {
            uint32_t type = 0, port = 0;
            uint64_t reference = 0;
            if (!r.u32(&type) || !r.u32(&port) || !r.u64(&reference) || !r.atEnd())
                return refuse(kIOReturnBadArgument);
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
            uint32_t argc = 0;
            if (!r.u32(&argc) || argc > 64) return refuse(kIOReturnBadArgument);
            std::vector<std::string> args(argc);
            for (auto& a : args)
                if (!r.str(&a, kMaxMessage)) return refuse(kIOReturnBadArgument);
            if (!r.atEnd()) return refuse(kIOReturnBadArgument);
            IOReturn result = kIOReturnSuccess;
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
            bool wanted = kind == kSubscribeTerminate ? sub.kind == kSubscribeTerminate : sub.kind != kSubscribeTerminate;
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
    auto fail = [&](const std::string& why) {
        *result = kIOReturnBadArgument;
        return why + "\n";
    };
    if (args.empty()) return fail("no command");
    const std::string& cmd = args[0];
    if (cmd == "status") return Status();
    if (cmd == "attach" || cmd == "detach") {
        int64_t box = -1, out = 2, in = 2;
        for (size_t i = 1; i < args.size(); ++i) {
            int64_t* target = args[i] == "--box" ? &box : args[i] == "--out" ? &out : args[i] == "--in" ? &in : nullptr;
            if (!target || i + 1 >= args.size() || !ParseInt(args[i + 1], target))
                return fail("usage: " + cmd + " [--box N]" + (cmd == "attach" ? " [--out N] [--in N]" : ""));
            ++i;
        }
        if (box < -1 || box >= kMaxBoxes) return fail("box must be 0 to 4");
        if (cmd == "attach") {
            if (out < 0 || out > kMaxPorts || in < 0 || in > kMaxPorts) return fail("port counts must be 0 to 32");
            int b = mDevice.Attach(int(box), uint32_t(out), uint32_t(in));
            if (b < 0) return fail(box < 0 ? "all five units are attached" : "that unit is already attached");
            mEngine->ResetBox(b);
            PublishUnit(b);
            return "attached box " + std::to_string(b) + "\n";
        }
        int b = mDevice.Detach(int(box));
        if (b < 0) return fail("no such unit attached");
        TerminateUnit(b);
        return "detached box " + std::to_string(b) + "\n";
    }
    if (cmd == "fault") return Fault(args, result);
    if (cmd == "notify") return Notify(args, result);
    if (cmd == "inject") return Inject(args, result);
    if (cmd == "loopback") {
        int64_t box = -1;
        if (args.size() != 3 || (args[2] != "on" && args[2] != "off") ||
            (args[1] != "all" && (!ParseInt(args[1], &box) || box < 0 || box >= kMaxBoxes)))
            return fail("usage: loopback BOX|all on|off");
        for (int b = 0; b < kMaxBoxes; ++b)
            if (box < 0 || b == box) mEngine->SetLoopback(b, args[2] == "on");
        return "ok\n";
    }
    if (cmd == "monitor") {
        int64_t box = -1, port = -1, count = 0;
        for (size_t i = 1; i < args.size(); i += 2) {
            int64_t* target = args[i] == "--box" ? &box : args[i] == "--port" ? &port : args[i] == "--count" ? &count : nullptr;
            if (!target || i + 1 >= args.size() || !ParseInt(args[i + 1], target))
                return fail("usage: monitor [--box N] [--port N] [--count N]");
        }
        if (box < -1 || box >= kMaxBoxes || port < -1 || port >= kMaxPorts) return fail("box 0 to 4, port 0 to 31");
        if (s.role != Session::kFree) return fail("this socket is busy");
        s.role = Session::kMonitor;
        s.monitorBox = int(box);
        s.monitorPort = int(port);
        return "olmar-sim: monitoring\n";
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
    bool forged = false;
    for (size_t i = 1; i < args.size(); i += 2) {
        uint64_t* target = args[i] == "--callback" ? &callback : args[i] == "--refcon" ? &refcon : nullptr;
        if (!target || i + 1 >= args.size() || !ParseNumber(args[i + 1], target)) {
            *result = kIOReturnBadArgument;
            return "usage: notify [--callback ADDRESS --refcon VALUE]\n";
        }
        forged = true;
    }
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
    const char* usage = "usage: inject BOX PORT HEX... [--spacing-us N]";
    int64_t box = 0, port = 0, spacing = 0;
    if (args.size() < 4 || !ParseInt(args[1], &box) || !ParseInt(args[2], &port)) return fail(usage);
    if (box < 0 || box >= kMaxBoxes || !mDevice.boxes[box].attached) return fail("no such unit attached");
    if (port < 0 || uint64_t(port) >= mDevice.boxes[box].inPorts)
        return fail("box " + std::to_string(box) + " has " + std::to_string(mDevice.boxes[box].inPorts) +
                    " MIDI in ports");
    std::string hex;
    for (size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--spacing-us") {
            if (i + 1 >= args.size() || !ParseInt(args[i + 1], &spacing) || spacing < 0 || spacing > 10000000)
                return fail("the spacing is 0 to 10000000 microseconds");
            ++i;
            continue;
        }
        for (char c : args[i])
            if (c != ' ' && c != ',') hex += c;
    }
    if (hex.empty() || hex.size() % 2) return fail("give the bytes as pairs of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint64_t v = 0;
        std::string pair = hex.substr(i, 2);
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])) ||
            !ParseNumber("0x" + pair, &v))
            return fail("not a hex byte: " + pair);
        bytes.push_back(uint8_t(v));
    }
    if (!mEngine->Inject(int(box), int(port), bytes, MonotonicNanos(), uint64_t(spacing) * 1000)) {
        *result = kIOReturnNoResources;
        return "the port has room for " + std::to_string(mEngine->InQueueRoom(int(box), int(port))) +
               " more bytes on their way in; none injected\n";
    }
    return "injected " + std::to_string(bytes.size()) + " bytes\n";
}

std::string Server::PortsJson(int box) const {
    const Box& b = mDevice.boxes[box];
    uint32_t n = std::max(b.outPorts, b.inPorts);
    std::string j = "[";
    for (uint32_t p = 0; p < n && p < uint32_t(kMaxPorts); ++p) {
        const PortCounters& c = mEngine->Counters(box, int(p));
        auto ring = [&](uint32_t direction) {
            uint32_t number = RingNumber(direction, uint32_t(box), p);
            const auto* r = reinterpret_cast<const MIDIRingBuffer*>(mMemory + RingOffset(direction, uint32_t(box), p));
            return "{\"ring\": " + std::to_string(number) + ", \"writeIndex\": " +
                   std::to_string(__atomic_load_n(&r->writeIndex, __ATOMIC_ACQUIRE)) + ", \"readIndex\": " +
                   std::to_string(__atomic_load_n(&r->readIndex, __ATOMIC_ACQUIRE)) +
                   ", \"faulted\": " + (mEngine->Faulted(number) ? "true" : "false") + "}";
        };
        j += p ? ", " : "";
        j += "{\"port\": " + std::to_string(p) + ", \"bytesIn\": " + std::to_string(c.bytesIn) +
             ", \"bytesOut\": " + std::to_string(c.bytesOut) + ", \"bytesLost\": " + std::to_string(c.bytesLost) +
             ", \"recentOut\": \"" + [&] {
                 std::vector<uint8_t> recent = c.RecentOut();
                 return Hex(recent.data(), recent.size());
             }() + "\"" +
             ", \"inRing\": " + ring(kDirectionInput) + ", \"outRing\": " + ring(kDirectionOutput) + "}";
    }
    return j + "]";
}

std::string Server::Status() const {
    std::string j = "{\n";
    const Settings& st = mDevice.settings;
    j += "  \"settings\": {\"bufferSizeCode\": " + std::to_string(st.bufferSizeCode) +
         ", \"clockSourceCode\": " + std::to_string(st.clockSourceCode) +
         ", \"sampleRateCode\": " + std::to_string(st.sampleRateCode) + "},\n";
    j += "  \"numBoxes\": " + std::to_string(mDevice.BoxCount()) + ",\n";
    j += "  \"boxes\": [";
    for (int b = 0; b < kMaxBoxes; ++b) {
        const Box& box = mDevice.boxes[b];
        j += b ? ",\n    " : "\n    ";
        j += "{\"index\": " + std::to_string(b) + ", \"attached\": " + (box.attached ? "true" : "false") +
             ", \"name\": " + JsonString(mDevice.BoxName(b)) + ", \"bufferSizeCode\": " +
             std::to_string(st.bufferSizeCode) + ", \"clockSourceCode\": " + std::to_string(st.clockSourceCode) +
             ", \"sampleRateCode\": " + std::to_string(st.sampleRateCode) + ", \"rbusSource\": " +
             std::to_string(box.registers[kRBUSSourceRegister][0]) + ", \"outPorts\": " +
             std::to_string(box.outPorts) + ", \"inPorts\": " + std::to_string(box.inPorts) +
             ", \"loopback\": " + (mEngine->Loopback(b) ? "true" : "false") + ",\n     \"ports\": " + PortsJson(b) +
             "}";
    }
    j += "\n  ],\n  \"connections\": [";
    bool first = true;
    for (const auto& s : mSessions) {
        if (s->role != Session::kUserClient) continue;
        j += first ? "\n    " : ",\n    ";
        first = false;
        j += "{\"id\": " + std::to_string(s->id) + ", \"pid\": " + std::to_string(s->pid) +
             ", \"notificationPort\": " + std::to_string(s->boundPort) + ", \"callbacks\": [";
        bool firstCb = true;
        for (auto [cb, ref] : s->callbacks) {
            j += firstCb ? "" : ", ";
            firstCb = false;
            j += "{\"callback\": " + Hex64(cb) + ", \"refcon\": " + Hex64(ref) + "}";
        }
        j += "]}";
    }
    j += first ? "],\n" : "\n  ],\n";
    int ports = 0;
    for (const auto& s : mSessions) ports += s->role == Session::kPort;
    j += "  \"notificationPorts\": " + std::to_string(ports) + ",\n";
    j += "  \"callCount\": " + std::to_string(mCallCount) + ",\n";
    j += "  \"calls\": [";
    first = true;
    for (const LoggedCall& c : mCalls) {
        j += first ? "\n    " : ",\n    ";
        first = false;
        j += "{\"seq\": " + std::to_string(c.seq) + ", \"connection\": " + std::to_string(c.connection) +
             ", \"selector\": " + std::to_string(c.request.selector) + ", \"form\": \"" + FormName(c.request.form) +
             "\", \"scalars\": [";
        for (size_t i = 0; i < c.request.scalarsIn.size(); ++i)
            j += (i ? ", " : "") + Hex64(c.request.scalarsIn[i]);
        j += "], \"scalarOutputs\": " + std::to_string(c.request.scalarOutCount) +
             ", \"input\": \"" + Hex(c.request.structIn.data(), c.request.structIn.size()) +
             "\", \"outputSize\": " + std::to_string(c.request.structOutCapacity) +
             ", \"result\": " + std::to_string(c.result) + "}";
    }
    j += first ? "],\n" : "\n  ],\n";
    const Faults& f = mDevice.faults;
    j += "  \"faults\": {\"version\": " + (f.version ? std::to_string(*f.version) : "null") +
         ", \"failingSelectors\": {";
    for (auto it = f.failingSelectors.begin(); it != f.failingSelectors.end(); ++it)
        j += (it == f.failingSelectors.begin() ? "\"" : ", \"") + std::to_string(it->first) +
             "\": " + std::to_string(it->second);
    j += "}, \"mapSize\": " + (f.mapSize ? std::to_string(*f.mapSize) : "null") +
         ", \"numBoxes\": " + (f.numBoxes ? std::to_string(*f.numBoxes) : "null") + "},\n";
    j += std::string("  \"lastReservedIntact\": ") +
         (mDevice.lastReservedIntact ? (*mDevice.lastReservedIntact ? "true" : "false") : "null") + ",\n";
    j += "  \"rejectedMessages\": " + std::to_string(mRejectedMessages) + ",\n";
    j += "  \"refusedPeers\": " + std::to_string(mRefusedPeers) + ",\n";
    j += "  \"droppedEvents\": " + std::to_string(mDroppedEvents) + ",\n";
    j += "  \"cycleNanos\": " + std::to_string(kNanosPerCycle) + ",\n";
    j += std::string("  \"wireRate\": ") + (mEngine->unlimitedRate ? "\"unlimited\"" : "3125") + ",\n";
    j += "  \"badIndexPasses\": " + std::to_string(mEngine->badIndexPasses) + "\n";
    j += "}\n";
    return j;
}

}  // namespace olmar::sim
