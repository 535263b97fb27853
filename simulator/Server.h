// olmar-sim's server: one poll loop serving every socket of iokit.sock, the
// units' selectors, the shared MIDI memory and the control commands of the
// command line. It holds its parts and wires them together: the transport
// (Transport.h), the user clients (UserClients.h), the registry
// (Registry.h) and the engine (Engine.h); the control commands
// (ServerCommands.cpp, ServerFaults.cpp) and the status document
// (ServerStatus.cpp) are its own.
#pragma once

#include "Commands.h"
#include "Device.h"
#include "Engine.h"
#include "Registry.h"
#include "Session.h"
#include "Transport.h"
#include "UserClients.h"

#include <string>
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
    // The run loop's steps (Server.cpp): the peers that connected, what came
    // on a session's socket and on the doorbells, each packet handed to the
    // part that answers its type, and the pass when it is due.
    void Accept();
    void ServePolled();
    void Serve(Session& s);
    void Handle(Session& s, const std::vector<uint8_t>& packet);
    void TakeDoorbells();
    void PassIfDue();
    void PublishUnit(int box);

    // The control commands (ServerCommands.cpp), each answered with a text
    // and *result (kIOReturnBadArgument for bad usage, kIOReturnNotPermitted
    // for what the state refuses).
    IOReturn HandleControl(Session& s, iokit::Reader& r);
    std::string Control(Session& s, const std::vector<std::string>& args, IOReturn* result);
    std::string Attach(const std::vector<std::string>& args, IOReturn* result);
    std::string Detach(const std::vector<std::string>& args, IOReturn* result);
    std::string Fault(const std::vector<std::string>& args, IOReturn* result);
    std::string Notify(const std::vector<std::string>& args, IOReturn* result);
    std::string Inject(const std::vector<std::string>& args, IOReturn* result);
    std::string Loopback(const std::vector<std::string>& args, IOReturn* result);
    std::string Monitor(Session& s, const std::vector<std::string>& args, IOReturn* result);
    // The status document (ServerStatus.cpp).
    std::string Status() const;

    // Built in this order: each part is given those built before it.
    Device mDevice;
    Transport mTransport;
    Engine mEngine;
    UserClients mClients{mTransport, mEngine, mDevice};
    Registry mRegistry{mTransport, mClients};
    bool mStop = false;
};

// One fault of `fault` set or taken off (ServerFaults.cpp); empty, or why
// its values are refused.
std::string SetFault(const FaultInfo& fault, const std::vector<std::string>& values, Faults* faults,
                     MidiEngine* engine);

}  // namespace olmar::sim
