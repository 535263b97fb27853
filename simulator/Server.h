// olmar-sim's registry and user client: one poll loop serving every socket
// of iokit.sock, the units' selectors, the shared MIDI memory and the
// control commands of the command line. One class, its parts in a file each
// (named beside their declarations below); Server.cpp holds its start, its
// run loop and the engine's pacing.
#pragma once

#include "Commands.h"
#include "Device.h"
#include "MidiEngine.h"
#include "IOKitWire.h"
#include "WriteWatch.h"

#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace olmar::sim {

struct ServerOptions {
    std::vector<std::pair<uint32_t, uint32_t>> units;  // out, in ports of each unit attached at start
    Settings settings;
    bool loopback = false;  // every unit's MIDI outs cabled to its ins
    bool unlimitedRate = false;  // drain the output rings without the wire rate
    uint64_t completionIntervalMax = CompletionModerator::kMaxInterval;  // cycles
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Makes the shared memory and listens; false with a reason when it cannot.
    bool Start(const ServerOptions& options, std::string* error);
    // Serves until SIGTERM or SIGINT (blocked by the caller and read through
    // signalFd); returns the exit status.
    int Run(int signalFd);
    // One turn of Run's loop: what is ready served, the pass made if due;
    // waiting for something only when `wait`. False when polling fails.
    bool Turn(int signalFd, bool wait);
    // One control command as a connection that has asked for nothing else
    // would have it answered, without a socket; for driving the server in
    // the process itself.
    std::string Command(const std::vector<std::string>& args, IOReturn* result);

private:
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
        int fd = -1;
        pid_t pid = 0;
        uid_t uid = 0;
        enum Role { kFree, kUserClient, kPort, kMonitor } role = kFree;
        int monitorBox = -1, monitorPort = -1;  // -1: all
        uint32_t id = 0;  // connection id, or port name
        uint32_t boundPort = 0;
        uint64_t reference = 0;
        std::set<std::pair<uint64_t, uint64_t>> callbacks;
        std::vector<Subscription> subscriptions;
        bool closing = false;
        // Maps of the MIDI block that reach the output rings, and our ends
        // of the doorbells of the write watches the client keeps on them.
        uint32_t mapped = 0;
        std::vector<Doorbell> doorbells;
        // Packets waiting for room in the socket, each with a descriptor to
        // pass or -1, and whether the descriptor is to be closed once sent.
        struct Queued {
            std::vector<uint8_t> packet;
            int fd;
            bool owned;
        };
        std::deque<Queued> outbox;
        size_t outboxBytes = 0;
        uint32_t said = 0;  // the refusals (Refusal bits) already said on standard error
    };
    struct Service {
        uint32_t entryId;
        std::string className;
        iokit::Dictionary properties;
    };
    struct LoggedCall {
        uint64_t seq;
        uint32_t connection;
        CallRequest request;
        IOReturn result;
    };

    // The transport (ServerTransport.cpp): the sockets, and each packet
    // handed to what answers its type.
    void Accept();
    void Serve(Session& s);
    void Handle(Session& s, const std::vector<uint8_t>& packet);
    // fdToPass rides along; owned: it is ours to close once it has gone.
    void Reply(Session& s, const iokit::Writer& w, int fdToPass = -1, bool owned = false);
    void Queue(Session& s, const std::vector<uint8_t>& packet, int fdToPass, bool owned = false);
    // Says a refusal on standard error, the first of its kind on this
    // connection (rejectedMessages counts every one).
    void SayRefusal(Session& s, Refusal kind, const std::string& what);
    // A session's descriptors, and those of what waits in its outbox.
    void CloseSession(Session& s);
    void Flush(Session& s);
    // Unasked packets (events, completions): dropped, and counted, when the
    // peer has let too much pile up.
    void Post(Session& s, const iokit::Writer& w);

    // Each message handler below answers its message, or returns why it
    // refuses it (Handle then answers with that code).

    // The IOKit registry (ServerRegistry.cpp): services, matching,
    // notification ports and their service events.
    IOReturn HandleMatch(Session& s, iokit::Reader& r);
    IOReturn HandleSubscribe(Session& s, iokit::Reader& r);
    IOReturn HandleOpen(Session& s, iokit::Reader& r);
    IOReturn HandlePortCreate(Session& s, iokit::Reader& r);
    // The entry ids of services, as the answer to r.
    void ReplyEntries(Session& s, const iokit::Reader& r, const std::vector<uint32_t>& ids);
    // A free socket becomes a user client or a port, its new id the answer to r.
    void TakeRole(Session& s, const iokit::Reader& r, Session::Role role);
    std::vector<uint32_t> Matching(const iokit::Dictionary& dict) const;
    static bool Matches(const Service& service, const iokit::Dictionary& dict);
    Session* PortSession(uint32_t name);
    void PublishUnit(int box);
    void TerminateUnit(int box);
    void SendServiceEvent(uint32_t kind, const Service& service);

    // The user client (ServerUserClient.cpp): its method calls, its memory
    // and its completions.
    IOReturn HandleCall(Session& s, iokit::Reader& r);
    IOReturn HandleMapMemory(Session& s, iokit::Reader& r);
    IOReturn HandleWatchMemory(Session& s, iokit::Reader& r);
    IOReturn HandleSetNotificationPort(Session& s, iokit::Reader& r);
    // The completion of every connection that registered a callback.
    void PostCompletions(IOReturn result);
    // One completion naming these, to the port a connection bound.
    void PostCompletion(Session& client, uint64_t callback, uint64_t refcon, IOReturn result);

    // The control commands (ServerCommands.cpp), each answered with a text
    // and *result (kIOReturnBadArgument for bad usage, kIOReturnNotPermitted
    // for what the state refuses).
    IOReturn HandleControl(Session& s, iokit::Reader& r);
    std::string Control(Session& s, const std::vector<std::string>& args, IOReturn* result);
    std::string Attach(const std::vector<std::string>& args, IOReturn* result);
    std::string Detach(const std::vector<std::string>& args, IOReturn* result);
    std::string Fault(const std::vector<std::string>& args, IOReturn* result);
    // One fault set or taken off; empty, or why its values are refused.
    std::string SetFault(const FaultInfo& fault, const std::vector<std::string>& values);
    std::string Notify(const std::vector<std::string>& args, IOReturn* result);
    std::string Inject(const std::vector<std::string>& args, IOReturn* result);
    std::string Loopback(const std::vector<std::string>& args, IOReturn* result);
    std::string Monitor(Session& s, const std::vector<std::string>& args, IOReturn* result);

    // The status document (ServerStatus.cpp).
    std::string Status() const;
    nlohmann::ordered_json BoxesJson() const;
    nlohmann::ordered_json ConnectionsJson() const;
    nlohmann::ordered_json CallsJson() const;
    nlohmann::ordered_json PortsJson(int box) const;
    // The run loop's steps (Server.cpp): the descriptors to poll (returns
    // how many sessions are among them), how long until the next pass (null:
    // none is due), what came on the doorbells, the pass when it is due, and
    // the sessions that ended.
    size_t PollSet(int signalFd);
    timespec* PassTimeout(timespec* timeout);
    void TakeDoorbells(size_t sessionsPolled);
    // What one doorbell brought; false once its client's end has gone.
    // *written: a store met the protection.
    bool ReadDoorbell(Session& s, Doorbell& d, bool* written);
    void PassIfDue();
    void CloseEnded();
    void RunEngine();
    // After a pass: a quiet engine stops passing every cycle, sleeping on
    // the write watches when every mapping has one, else polling slowly.
    void AfterPass();
    // Whether every mapping's watch is armed for this quiet spell: asks each
    // (once a spell), and holds only once each has said it is.
    bool Sleep();
    // Back to a pass every cycle. An arming asked for no longer counts; a
    // client lifts its protection itself at its first store.
    void Wake();
    void PostMonitorText(Session& s);

    Device mDevice;
    std::unique_ptr<MidiEngine> mEngine;
    std::vector<Service> mServices;
    std::vector<std::unique_ptr<Session>> mSessions;
    std::deque<LoggedCall> mCalls;
    uint64_t mCallCount = 0;
    uint64_t mRejectedMessages = 0;
    uint64_t mRefusedPeers = 0;
    uint64_t mDroppedEvents = 0;
    uint32_t mNextEntryId = 1;
    uint32_t mNextId = 1;
    int mListenFd = -1;
    std::string mSocketPath;
    int mMemoryFd = -1;
    uint8_t* mMemory = nullptr;
    bool mStop = false;
    CompletionModerator mModerator;
    // What the engine does between passes: one every cycle, one every
    // kIdlePollCycles while quiet, or none until a watched page is written.
    enum class EngineState { kRunning, kPolling, kSleeping } mState = EngineState::kRunning;
    uint64_t mQuietSince = 0;  // the first of the passes in a row that found nothing to do; 0: none
    uint64_t mNextPass = 0;  // the cycle boundary of the next pass; 0 while none is due
    uint64_t mPasses = 0;
    std::string mWatchRefused;  // why the kernel gives no write watches; empty when it does
    uint32_t mArming = 0;  // the generation of the arming asked for this quiet spell; 0: none
    uint32_t mLastArming = 0;
    // Kept from pass to pass so that the data path allocates nothing.
    std::vector<std::pair<Session*, size_t>> mPolledDoorbells;
    std::vector<pollfd> mFds;
    std::vector<SentByte> mSent;
    std::string mMonitorText;
};

}  // namespace olmar::sim
