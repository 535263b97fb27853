// olmar-sim's peers as what they became: user clients of the kernel
// extension (their method calls, their maps of the MIDI block and its write
// watches, their data-received completions), notification ports, and
// monitors of the bytes sent. It holds every session.
#pragma once

#include "Device.h"
#include "Engine.h"
#include "Session.h"
#include "Transport.h"

#include <IOKit/IOReturn.h>

#include <cstdint>
#include <deque>

namespace olmar::sim {

struct LoggedCall {
    uint64_t seq;
    uint32_t connection;
    CallRequest request;
    IOReturn result;
};

class UserClients : public Watches {
public:
    UserClients(Transport& transport, Engine& engine, Device& device);
    ~UserClients();

    // A peer the transport accepted, free to become what it asks.
    void Add(int fd, pid_t pid, uid_t uid);
    const SessionList& Sessions() const { return mSessions; }
    // The sessions that ended, closed and gone.
    void CloseEnded();

    // A free socket becomes a user client or a port, its new id the answer to r.
    void TakeRole(Session& s, const iokit::Reader& r, Session::Role role);
    // The live notification port of that name.
    Session* PortSession(uint32_t name);

    // Each message handler answers its message, or returns why it refuses it.
    IOReturn HandlePortCreate(Session& s, iokit::Reader& r);
    IOReturn HandleCall(Session& s, iokit::Reader& r);
    IOReturn HandleMapMemory(Session& s, iokit::Reader& r);
    IOReturn HandleWatchMemory(Session& s, iokit::Reader& r);
    IOReturn HandleSetNotificationPort(Session& s, iokit::Reader& r);

    // The completion of every connection that registered a callback.
    void PostCompletions(IOReturn result);
    // A completion naming these to every connection that bound a port,
    // registered or not.
    void PostCompletionsNaming(uint64_t callback, uint64_t refcon);

    // The watches whose client end has gone (closed by the transport): that
    // mapping is polled from now on.
    void DropClosedWatches();
    bool EveryMappingWatched() const override;
    void Arm(uint32_t generation) override;
    bool Armed(uint32_t generation) const override;

    // Whether anyone watches the bytes sent; each monitor gets those of a
    // pass in as few packets as they fit.
    bool Monitored() const;
    void ShowSent(const std::vector<SentByte>& sent);

    // The last method calls, for the status report.
    const std::deque<LoggedCall>& Calls() const { return mCalls; }
    uint64_t CallCount() const { return mCallCount; }

private:
    // One completion naming these, to the port a connection bound.
    void PostCompletion(Session& client, uint64_t callback, uint64_t refcon, IOReturn result);
    void PostMonitorText(Session& s);

    Transport& mTransport;
    Engine& mEngine;
    Device& mDevice;
    SessionList mSessions;
    std::deque<LoggedCall> mCalls;
    uint64_t mCallCount = 0;
    uint32_t mNextId = 1;
    std::string mMonitorText;  // kept from pass to pass so that the data path allocates nothing
};

}  // namespace olmar::sim
