// Endpoints found by what users type for them: a unique ID, a number as the
// listing shows it, a name, DEVICE:PORT, or a name's case-insensitive
// unique prefix. A name that fits several endpoints, or none, is refused
// with the endpoints it could mean listed.
#include "Model.h"
#include "OlmarParse.h"

#include <optional>

namespace olmar::midi {

namespace {

// An endpoint of the kind looked for, with what may name it.
struct Candidate {
    MIDIEndpointRef ref = 0;
    size_t number = 0;  // among the setup's endpoints of its kind, from 1
    size_t device = 0, port = 0;  // its device in the setup and its entity in the device, from 1
    std::string name, entityName;
    SInt32 uniqueID = 0;
    bool offline = false;
};

struct DeviceEntry {
    size_t number = 0;
    std::string name;
    bool offline = false;
    size_t ports = 0;
};

// The setup as names see it, gathered under the model's lock.
struct Named {
    const char* what = "destination";  // the kind looked for
    const char* other = "source";
    std::vector<Candidate> endpoints;
    std::vector<DeviceEntry> devices;
    std::vector<SInt32> otherIDs;  // unique IDs of the endpoints of the other kind
};

Named Gather(Model& m, Kind kind) {
    Named out;
    if (kind == Kind::Source) std::swap(out.what, out.other);
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        const Object& device = *m.Lookup(deviceRef);
        out.devices.push_back(
            {out.devices.size() + 1, m.Name(deviceRef), m.Offline(deviceRef), device.entities.size()});
        size_t port = 0;
        for (MIDIEntityRef entityRef : device.entities) {
            ++port;
            const Object& entity = *m.Lookup(entityRef);
            for (MIDIEndpointRef ref : kind == Kind::Source ? entity.sources : entity.destinations)
                out.endpoints.push_back({ref, out.endpoints.size() + 1, out.devices.size(), port, m.Name(ref),
                                         m.Name(entityRef), m.Lookup(ref)->uniqueID, m.Offline(ref)});
            for (MIDIEndpointRef ref : kind == Kind::Source ? entity.destinations : entity.sources)
                out.otherIDs.push_back(m.Lookup(ref)->uniqueID);
        }
    }
    return out;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool Decimal(const std::string& text) {
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A plain decimal number (as the listing numbers things), else 0.
size_t ListNumber(const std::string& text) {
    if (!Decimal(text)) return 0;
    return olmar::ParseNumber<size_t>(text).value_or(0);
}

std::string Describe(const Candidate& c) {
    return std::to_string(c.number) + " " + QuotedName(c.name) + " (" + std::to_string(c.device) + ":" +
           std::to_string(c.port) + ", uniqueID " + std::to_string(c.uniqueID) + (c.offline ? ", offline" : "") + ")";
}

template <typename T, typename Say>
std::string Listed(const std::vector<T>& items, Say say) {
    constexpr size_t kShown = 12;
    std::string out;
    for (size_t i = 0; i < items.size() && i < kShown; ++i) out += (i ? ", " : "") + say(items[i]);
    if (items.size() > kShown) out += " and " + std::to_string(items.size() - kShown) + " more";
    return out;
}

// What a tier of the rules found: nothing yet, one, or a refusal.
struct Outcome {
    bool decided = false;
    MIDIEndpointRef ref = 0;
    std::string error;
};

Outcome Found(MIDIEndpointRef ref) { return {true, ref, {}}; }
Outcome Refused(std::string error) { return {true, 0, std::move(error)}; }

// Several that a name fits: when they all answer to that same name, the one
// online is meant (the others are remembered devices); otherwise it says too little.
template <typename T>
std::vector<const T*> OnlineIfSameName(const std::vector<const T*>& fits, bool sameName) {
    if (fits.size() < 2 || !sameName) return fits;
    std::vector<const T*> online;
    for (const T* fit : fits)
        if (!fit->offline) online.push_back(fit);
    return online.size() == 1 ? online : fits;
}

Outcome Decide(const Named& named, const std::string& wanted, const std::vector<const Candidate*>& fits,
               bool sameName) {
    if (fits.empty()) return {};
    const std::vector<const Candidate*> chosen = OnlineIfSameName(fits, sameName);
    if (chosen.size() == 1) return Found(chosen[0]->ref);
    return Refused(QuotedName(wanted) + " fits " + std::to_string(chosen.size()) + " " + named.what +
                   "s: " + Listed(chosen, [](const Candidate* c) { return Describe(*c); }) +
                   "; give more of the name, the number or the unique ID");
}

// A unique ID (decimal, or 0x hex), or the number the listing shows.
Outcome ByNumber(const Named& named, const std::string& wanted, std::string* otherKind) {
    const std::optional<int64_t> value = olmar::ParseNumber<int64_t>(wanted);
    if (!value) return {};
    // IDs print as signed, but a hex form may give the 32-bit pattern.
    const bool hex = wanted.find_first_of("xX") != std::string::npos;
    const bool isID = *value >= INT32_MIN && *value <= (hex ? int64_t(UINT32_MAX) : int64_t(INT32_MAX));
    const SInt32 id = isID ? static_cast<SInt32>(static_cast<UInt32>(*value)) : 0;
    std::vector<const Candidate*> fits;
    for (const Candidate& c : named.endpoints)
        if ((isID && c.uniqueID == id) || c.number == ListNumber(wanted)) fits.push_back(&c);
    if (fits.empty() && isID)
        for (SInt32 other : named.otherIDs)
            if (other == id) *otherKind = "unique ID " + wanted + " is a " + named.other + ", not a " + named.what;
    return Decide(named, wanted, fits, false);
}

// Names compared by `same`: the endpoints' own first, then their entities'.
template <typename Same>
Outcome ByName(const Named& named, const std::string& wanted, Same same) {
    std::vector<const Candidate*> own, byEntity;
    for (const Candidate& c : named.endpoints) {
        if (same(c.name)) own.push_back(&c);
        if (same(c.entityName)) byEntity.push_back(&c);
    }
    return Decide(named, wanted, own.empty() ? byEntity : own, true);
}

Outcome ByPrefix(const Named& named, const std::string& wanted) {
    const std::string prefix = Lower(wanted);
    std::vector<const Candidate*> fits;
    std::string fitName;
    bool sameName = true;
    for (const Candidate& c : named.endpoints) {
        const std::string own = Lower(c.name), entity = Lower(c.entityName);
        const bool byOwn = StartsWith(own, prefix);
        if (!byOwn && !StartsWith(entity, prefix)) continue;
        const std::string& matched = byOwn ? own : entity;
        sameName = sameName && (fits.empty() || matched == fitName);
        fitName = matched;
        fits.push_back(&c);
    }
    return Decide(named, wanted, fits, sameName);
}

// Tiers of DEVICE: its number, its name, the name in any case, a prefix of it in any case.
bool DeviceFits(const DeviceEntry& d, const std::string& wanted, const std::string& lower, int tier) {
    switch (tier) {
    case 0: return d.number == ListNumber(wanted);
    case 1: return d.name == wanted;
    case 2: return Lower(d.name) == lower;
    default: return StartsWith(Lower(d.name), lower);
    }
}

// DEVICE of DEVICE:PORT: its number, its name, or a case-insensitive unique prefix of it.
const DeviceEntry* FindDevice(const Named& named, const std::string& wanted, std::string* error) {
    std::vector<const DeviceEntry*> fits;
    const std::string lower = Lower(wanted);
    for (int tier = 0; tier < 4 && fits.empty(); ++tier)
        for (const DeviceEntry& d : named.devices)
            if (DeviceFits(d, wanted, lower, tier)) fits.push_back(&d);
    bool sameName = true;
    for (const DeviceEntry* d : fits) sameName = sameName && Lower(d->name) == Lower(fits[0]->name);
    fits = OnlineIfSameName(fits, sameName);
    if (fits.size() == 1) return fits[0];
    auto say = [](const DeviceEntry* d) {
        return std::to_string(d->number) + " " + QuotedName(d->name) + (d->offline ? " (offline)" : "");
    };
    if (fits.empty())
        *error = "no device " + QuotedName(wanted) + (named.devices.empty() ? "; there are none" : "; the devices: ");
    else
        *error = QuotedName(wanted) + " fits " + std::to_string(fits.size()) + " devices: ";
    std::vector<const DeviceEntry*> all;
    for (const DeviceEntry& d : named.devices) all.push_back(&d);
    *error += Listed(fits.empty() ? all : fits, say);
    return nullptr;
}

// DEVICE:PORT, aconnect's CLIENT:PORT: the endpoint of the device's PORTth entity.
Outcome ByDevicePort(const Named& named, const std::string& wanted) {
    const size_t colon = wanted.rfind(':');
    if (colon == std::string::npos || colon == 0 || !Decimal(wanted.substr(colon + 1))) return {};
    std::string error;
    const DeviceEntry* device = FindDevice(named, wanted.substr(0, colon), &error);
    if (!device) return Refused(error);
    const size_t port = ListNumber(wanted.substr(colon + 1));
    std::vector<const Candidate*> fits;
    for (const Candidate& c : named.endpoints)
        if (c.device == device->number && c.port == port) fits.push_back(&c);
    if (!fits.empty()) return Decide(named, wanted, fits, false);
    const std::string which = "device " + std::to_string(device->number) + " " + QuotedName(device->name);
    if (port == 0 || port > device->ports)
        return Refused(which + " has " + std::to_string(device->ports) + (device->ports == 1 ? " port" : " ports"));
    return Refused("port " + std::to_string(port) + " of " + which + " has no " + named.what);
}

// The endpoint of that kind that `wanted` names; 0 with *error saying why
// none, or which ones it could mean.
MIDIEndpointRef FindEndpoint(const std::string& wanted, Kind kind, std::string* error) {
    Model& m = Model::Get();
    Named named;
    {
        std::lock_guard<std::mutex> lock(m.mLock);
        named = Gather(m, kind);
    }
    std::string otherKind;
    const std::string lower = Lower(wanted);
    Outcome outcome = ByNumber(named, wanted, &otherKind);
    if (!outcome.decided) outcome = ByName(named, wanted, [&](const std::string& name) { return name == wanted; });
    if (!outcome.decided) outcome = ByDevicePort(named, wanted);
    if (!outcome.decided)
        outcome = ByName(named, wanted, [&](const std::string& name) { return Lower(name) == lower; });
    if (!outcome.decided && !wanted.empty()) outcome = ByPrefix(named, wanted);
    if (outcome.decided) {
        if (!outcome.ref && error) *error = outcome.error;
        return outcome.ref;
    }
    if (error) {
        if (!otherKind.empty()) {
            *error = otherKind;
        } else {
            *error = std::string("no ") + named.what + " with the unique ID or name " + QuotedName(wanted) + "; ";
            *error += named.endpoints.empty()
                          ? std::string("there are none")
                          : std::string("the ") + named.what +
                                "s: " + Listed(named.endpoints, [](const Candidate& c) { return Describe(c); });
        }
    }
    return 0;
}

}  // namespace

}  // namespace olmar::midi

extern "C" MIDIEndpointRef OlmarMIDIHostFindEndpoint(const char* wanted, ByteCount length, Boolean source,
                                                     char** error) {
    using olmar::midi::Kind;
    std::string why;
    const MIDIEndpointRef found = olmar::midi::FindEndpoint(std::string(wanted ? wanted : "", wanted ? length : 0),
                                                            source ? Kind::Source : Kind::Destination, &why);
    if (!found) olmar::midi::HandOutError(error, why);
    return found;
}
