// olmar-sim's IOKit registry: the services it publishes (the driver's and
// one per attached unit), matching them, opening the driver's user client,
// and the notification ports that hear services published and terminated.
#include "Registry.h"

#include "KernelInterface.h"

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

// PublishUnit gives these strings to each unit's service. Matches compares whole strings, so a
// client's dictionary finds a unit only when it spells them exactly so.
constexpr const char* kFireWireClass = "IOFireWireDevice";
constexpr const char* kVendorKey = "FireWire Vendor Name";
constexpr const char* kProductKey = "FireWire Product Name";

}  // namespace

// The driver's service takes entry id 1 and has no properties, so a dictionary that asks for any
// property besides the provider class never matches it.
Registry::Registry(Transport& transport, UserClients& clients) : mTransport(transport), mClients(clients) {
    mServices.push_back({mNextEntryId++, kServiceClassName, {}});
}

IOReturn Registry::HandleMatch(Session& s, Reader& r) {
    Dictionary dict;
    if (!r.dict(&dict) || !r.atEnd()) return kIOReturnBadArgument;
    ReplyEntries(s, r, Matching(dict));
    return kIOReturnSuccess;
}

IOReturn Registry::HandleSubscribe(Session& s, Reader& r) {
    uint32_t port = 0, id = 0, kind = 0;
    Dictionary dict;
    // The range check relies on kSubscribeTerminate being the highest kind. Bytes left over after
    // the dictionary refuse the message too.
    if (!r.u32(&port) || !r.u32(&id) || !r.u32(&kind) || !r.dict(&dict) || !r.atEnd() || kind > kSubscribeTerminate)
        return kIOReturnBadArgument;
    Session* p = mClients.PortSession(port);
    // The port number comes from the message, so it must name a port session of the same process
    // and user. An unknown port gets the same answer as someone else's.
    if (!p || p->pid != s.pid || p->uid != s.uid) return kIOReturnNotPermitted;
    if (p->subscriptions.size() >= 256) return kIOReturnNoResources;
    p->subscriptions.push_back({id, kind, dict});
    // What matches now is published already; nothing is terminated yet.
    ReplyEntries(s, r, kind != kSubscribeTerminate ? Matching(dict) : std::vector<uint32_t>());
    return kIOReturnSuccess;
}

IOReturn Registry::HandleOpen(Session& s, Reader& r) {
    uint32_t entry = 0, type = 0;
    // A session takes one role for good here: one that already has a role is refused before the
    // entry is looked up.
    if (!r.u32(&entry) || !r.u32(&type) || !r.atEnd() || s.role != Session::kFree) return kIOReturnBadArgument;
    const Service* service = nullptr;
    for (const Service& sv : mServices)
        if (sv.entryId == entry) service = &sv;
    if (!service) return kIOReturnNoDevice;
    // Units are published so that they can be matched, but only the driver's service can be
    // opened.
    if (service->className != kServiceClassName) return kIOReturnUnsupported;
    if (type != kUserClientType) return kIOReturnBadArgument;
    mClients.TakeRole(s, r, Session::kUserClient);
    return kIOReturnSuccess;
}

// The answer echoes the request's type and sequence number, then carries the count and the ids. No
// match is still an answer, with a count of 0.
void Registry::ReplyEntries(Session& s, const Reader& r, const std::vector<uint32_t>& ids) {
    Writer w(r.header().type, r.header().seq);
    w.u32(uint32_t(ids.size()));
    for (uint32_t id : ids) w.u32(id);
    mTransport.Reply(s, w);
}

// Every key in the dictionary must agree, and the provider class must be among them. A dictionary
// with IOFireWireDevice and the vendor name matches a unit; the vendor name alone, or an empty
// dictionary, matches nothing.
bool Registry::Matches(const Service& service, const Dictionary& dict) {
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

// Ids come in publishing order, and matches beyond kMaxServices are left out without an error.
std::vector<uint32_t> Registry::Matching(const Dictionary& dict) const {
    std::vector<uint32_t> ids;
    for (const Service& s : mServices)
        if (Matches(s, dict) && ids.size() < kMaxServices) ids.push_back(s.entryId);
    return ids;
}

uint32_t Registry::PublishUnit() {
    Service service{mNextEntryId++, kFireWireClass, {{kVendorKey, "Kestrane"}, {kProductKey, "Olmar"}}};
    mServices.push_back(service);
    SendServiceEvent(kSubscribePublish, service);
    return service.entryId;
}

void Registry::Terminate(uint32_t entryId) {
    for (size_t i = 0; i < mServices.size(); ++i) {
        if (mServices[i].entryId != entryId) continue;
        // The copy outlives the erase, as the event still needs the class and properties to match
        // subscriptions against. An unknown id falls through the loop and does nothing.
        Service gone = mServices[i];
        mServices.erase(mServices.begin() + long(i));
        SendServiceEvent(kSubscribeTerminate, gone);
        return;
    }
}

void Registry::SendServiceEvent(uint32_t kind, const Service& service) {
    for (auto& s : mClients.Sessions()) {
        if (!s->Is(Session::kPort)) continue;
        for (const Subscription& sub : s->subscriptions) {
            bool wanted =
                kind == kSubscribeTerminate ? sub.kind == kSubscribeTerminate : sub.kind != kSubscribeTerminate;
            if (!wanted || !Matches(service, sub.matching)) continue;
            // The sequence number is 0 because an event answers no request. A port with two
            // matching subscriptions gets two events, told apart by the subscription id.
            Writer w(kMsgServiceEvent, 0);
            w.u32(sub.id);
            w.u32(kind);
            w.u32(service.entryId);
            mTransport.Post(*s, w);
        }
    }
}

}  // namespace olmar::sim
