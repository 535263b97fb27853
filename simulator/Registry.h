// olmar-sim's IOKit registry: the services it publishes (the driver's and one
// per attached unit), matching them, opening the driver's user client, and
// the service events its notification ports subscribed to.
#pragma once

#include "Session.h"
#include "Transport.h"
#include "UserClients.h"

#include <IOKit/IOReturn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace olmar::sim {

class Registry {
public:
    // The driver's service is there from the start.
    Registry(Transport& transport, UserClients& clients);

    // Each message handler answers its message, or returns why it refuses it.
    IOReturn HandleMatch(Session& s, iokit::Reader& r);
    IOReturn HandleSubscribe(Session& s, iokit::Reader& r);
    IOReturn HandleOpen(Session& s, iokit::Reader& r);

    // A unit's service, published to the ports that asked; its entry id.
    uint32_t PublishUnit();
    // That service gone, said to the ports that asked.
    void Terminate(uint32_t entryId);

private:
    struct Service {
        uint32_t entryId;
        std::string className;
        iokit::Dictionary properties;
    };

    // The entry ids of services, as the answer to r.
    void ReplyEntries(Session& s, const iokit::Reader& r, const std::vector<uint32_t>& ids);
    std::vector<uint32_t> Matching(const iokit::Dictionary& dict) const;
    static bool Matches(const Service& service, const iokit::Dictionary& dict);
    void SendServiceEvent(uint32_t kind, const Service& service);

    Transport& mTransport;
    UserClients& mClients;
    std::vector<Service> mServices;
    uint32_t mNextEntryId = 1;
};

}  // namespace olmar::sim
