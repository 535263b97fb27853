// olmar-sim's IOKit registry: the services it publishes (the driver's and
// one per attached unit), matching them, opening the driver's user client,
// and the notification ports that hear services published and terminated.
#include "Server.h"

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

// Units are published under this class and these keys, and Matches compares them exactly, so
// changing one hides the units from clients that look for the old text.
constexpr const char* kFireWireClass = "IOFireWireDevice";
constexpr const char* kVendorKey = "FireWire Vendor Name";
constexpr const char* kProductKey = "FireWire Product Name";

}  // namespace

// Works on a session of any role and leaves the role alone. When nothing matches, the answer is a
// success with an empty list.
IOReturn Server::HandleMatch(Session& s, Reader& r) {
    Dictionary dict;
    if (!r.dict(&dict) || !r.atEnd()) return kIOReturnBadArgument;
    ReplyEntries(s, r, Matching(dict));
    return kIOReturnSuccess;
}

IOReturn Server::HandleSubscribe(Session& s, Reader& r) {
    uint32_t port = 0, id = 0, kind = 0;
    Dictionary dict;
    if (!r.u32(&port) || !r.u32(&id) || !r.u32(&kind) || !r.dict(&dict) || !r.atEnd() || kind > kSubscribeTerminate)
        return kIOReturnBadArgument;
    Session* p = PortSession(port);
    // The port is a session of its own, so its peer must be the same process and user as the
    // caller. A port that does not exist gets the same code as one that belongs to somebody else.
    if (!p || p->pid != s.pid || p->uid != s.uid) return kIOReturnNotPermitted;
    if (p->subscriptions.size() >= 256) return kIOReturnNoResources;
    p->subscriptions.push_back({id, kind, dict});
    // What matches now is published already; nothing is terminated yet.
    ReplyEntries(s, r, kind != kSubscribeTerminate ? Matching(dict) : std::vector<uint32_t>());
    return kIOReturnSuccess;
}

IOReturn Server::HandleOpen(Session& s, Reader& r) {
    uint32_t entry = 0, type = 0;
    if (!r.u32(&entry) || !r.u32(&type) || !r.atEnd() || s.role != Session::kFree) return kIOReturnBadArgument;
    const Service* service = nullptr;
    for (const Service& sv : mServices)
        if (sv.entryId == entry) service = &sv;
    if (!service) return kIOReturnNoDevice;
    // Only the driver's service can be opened. The entry of an attached unit is found above but
    // refused here.
    if (service->className != kServiceClassName) return kIOReturnUnsupported;
    if (type != kUserClientType) return kIOReturnBadArgument;
    TakeRole(s, r, Session::kUserClient);
    return kIOReturnSuccess;
}

IOReturn Server::HandlePortCreate(Session& s, Reader& r) {
    if (!r.atEnd() || s.role != Session::kFree) return kIOReturnBadArgument;
    TakeRole(s, r, Session::kPort);
    return kIOReturnSuccess;
}

void Server::ReplyEntries(Session& s, const Reader& r, const std::vector<uint32_t>& ids) {
    Writer w(r.header().type, r.header().seq);
    // The count goes first, then that many ids.
    w.u32(uint32_t(ids.size()));
    for (uint32_t id : ids) w.u32(id);
    Reply(s, w);
}

void Server::TakeRole(Session& s, const Reader& r, Session::Role role) {
    s.role = role;
    // User clients and ports draw from one counter, so a number names one or the other. It starts
    // at 1, which leaves 0 to mean no port in boundPort.
    s.id = mNextId++;
    Writer w(r.header().type, r.header().seq);
    w.u32(s.id);
    Reply(s, w);
}

bool Server::Matches(const Service& service, const Dictionary& dict) {
    // Every key has to agree. A dictionary with the unit's class and vendor matches each unit;
    // adding a different product name makes it match none.
    for (const auto& [key, value] : dict) {
        if (key == kProviderClassKey) {
            if (value != service.className) return false;
            continue;
        }
        auto it = service.properties.find(key);
        if (it == service.properties.end() || it->second != value) return false;
    }
    // Without a provider class nothing matches, so an empty dictionary finds no service instead of
    // all of them.
    return dict.count(kProviderClassKey) == 1;
}

std::vector<uint32_t> Server::Matching(const Dictionary& dict) const {
    std::vector<uint32_t> ids;
    // Services beyond kMaxServices are left out of the answer without an error.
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
    // Each attach takes a new entry id, so a unit that comes back is a new service to its clients.
    Service service{mNextEntryId++, kFireWireClass, {{kVendorKey, "Kestrane"}, {kProductKey, "Olmar"}}};
    mDevice.boxes[box].entryId = service.entryId;
    // Listed before the event goes out, so a client that reacts to it by matching finds the
    // service.
    mServices.push_back(service);
    SendServiceEvent(kSubscribePublish, service);
}

void Server::TerminateUnit(int box) {
    uint32_t entry = mDevice.boxes[box].entryId;
    for (size_t i = 0; i < mServices.size(); ++i) {
        if (mServices[i].entryId != entry) continue;
        // Copied because the erase destroys the original, while the event still needs its class
        // and properties to match subscriptions.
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
            // Terminations go only to terminate subscriptions, and publications to every other
            // kind.
            bool wanted =
                kind == kSubscribeTerminate ? sub.kind == kSubscribeTerminate : sub.kind != kSubscribeTerminate;
            if (!wanted || !Matches(service, sub.matching)) continue;
            // One event for each matching subscription, so a port with two of them hears twice.
            // The sequence number is 0 because no request is being answered.
            Writer w(kMsgServiceEvent, 0);
            w.u32(sub.id);
            w.u32(kind);
            w.u32(service.entryId);
            Post(*s, w);
        }
    }
}

}  // namespace olmar::sim
