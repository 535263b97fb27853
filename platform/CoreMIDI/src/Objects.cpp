// The calls a driver makes to publish its devices: devices, entities,
// endpoints, device lists and the setup; and the host part's calls on the
// drivers' ownership, the received hook and the setup's generation.
#include "Model.h"

#include <algorithm>
#include <deque>

using olmar::midi::Kind;
using olmar::midi::Model;
using olmar::midi::Object;
using olmar::midi::Value;

// A copy of the references taken when the list was made: reading it needs no lock, and later
// changes of the setup do not reach it.
struct OpaqueMIDIDeviceList {
    std::vector<MIDIDeviceRef> devices;
};

namespace {

constexpr OSStatus kParamErr = -50;

// Text that is null or does not convert leaves the property unset instead of empty, so that
// Inherited goes on to the parent: an entity without a name shows its device's.
void SetText(Object& object, const char* key, CFStringRef text) {
    std::string value;
    if (olmar::midi::ToStdString(text, &value)) object.Set(key, Value{true, 0, value});
}

// The object that `ref` names when it is of `kind`, else null; the model's lock held.
Object* LookupKind(Model& m, MIDIObjectRef ref, Kind kind) {
    Object* object = m.Lookup(ref);
    return object && object->kind == kind ? object : nullptr;
}

// A source or a destination, else null; the model's lock held.
Object* LookupEndpoint(Model& m, MIDIObjectRef ref) {
    Object* object = m.Lookup(ref);
    return object && (object->kind == Kind::Source || object->kind == Kind::Destination) ? object : nullptr;
}

// An object's children of one list (a device's entities, an entity's
// sources or destinations), when the object is of the kind that has them.
using ChildList = std::vector<MIDIObjectRef> Object::*;

// The member pointer picks the list, so one locked lookup serves entities, sources and
// destinations. An unknown reference or one of another kind counts 0, the same as an empty list.
ItemCount ChildCount(MIDIObjectRef parent, Kind kind, ChildList list) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* object = LookupKind(m, parent, kind);
    return object ? (object->*list).size() : 0;
}

MIDIObjectRef ChildAt(MIDIObjectRef parent, Kind kind, ChildList list, ItemCount index) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* object = LookupKind(m, parent, kind);
    if (!object || index >= (object->*list).size()) return 0;
    return (object->*list)[index];
}

// Puts a device in the setup, once, or takes it out.
OSStatus PutInSetup(MIDIDeviceRef device, bool in) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* object = LookupKind(m, device, Kind::Device);
    if (!object) return kMIDIObjectNotFound;
    // The flag keeps a device that is added twice from being listed twice; its place in the order
    // stays that of the first time.
    if (in && !object->inSetup) m.mSetup.push_back(device);
    // Only the listing goes. The device and its endpoints stay in the object table, so their
    // references still work, MIDIReceived still accepts its sources, and it can be added again.
    if (!in) m.mSetup.erase(std::remove(m.mSetup.begin(), m.mSetup.end(), device), m.mSetup.end());
    object->inSetup = in;
    m.Changed();
    return 0;
}

}  // namespace

extern "C" {

ItemCount MIDIDeviceListGetNumberOfDevices(MIDIDeviceListRef devList) { return devList ? devList->devices.size() : 0; }

MIDIDeviceRef MIDIDeviceListGetDevice(MIDIDeviceListRef devList, ItemCount index0) {
    if (!devList || index0 >= devList->devices.size()) return 0;
    return devList->devices[index0];
}

// The new device is not in the setup yet: until MIDISetupAddDevice, OlmarMIDIHostGetEndpointTarget
// gives no driver for its endpoints.
OSStatus MIDIDeviceCreate(MIDIDriverRef owner, CFStringRef name, CFStringRef manufacturer, CFStringRef model,
                          MIDIDeviceRef* outDevice) {
    if (!outDevice) return kParamErr;
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    const MIDIDeviceRef ref = m.Create(Kind::Device, 0);
    Object& device = *m.Lookup(ref);
    device.owner = owner;
    // Copies the identity that the owner registered with, which is what later matches the device
    // to its driver. For an owner not registered it stays empty.
    if (auto it = m.mDrivers.find(owner); it != m.mDrivers.end()) device.driver = it->second;
    SetText(device, "name", name);
    SetText(device, "manufacturer", manufacturer);
    SetText(device, "model", model);
    *outDevice = ref;
    // Create counted a change before the names were set; this counts another once the device is
    // complete.
    m.Changed();
    return 0;
}

OSStatus MIDIDeviceAddEntity(MIDIDeviceRef device, CFStringRef name, Boolean embedded, ItemCount numSourceEndpoints,
                             ItemCount numDestinationEndpoints, MIDIEntityRef* newEntity) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    // Both checks come before the first Create, so a refused call leaves the model as it was.
    if (!LookupKind(m, device, Kind::Device)) return kMIDIObjectNotFound;
    // More endpoints than any real entity has is a caller's mistake, not a request.
    if (numSourceEndpoints > 256 || numDestinationEndpoints > 256) return kParamErr;
    const MIDIEntityRef ref = m.Create(Kind::Entity, device);
    m.Lookup(device)->entities.push_back(ref);
    Object* entity = m.Lookup(ref);
    entity->embedded = embedded != 0;
    SetText(*entity, "name", name);
    // Endpoints get no properties here, so their name and offline state come from the entity or
    // the device. If the entity is 10, with one source and two destinations, the source becomes 11
    // and the destinations 12 and 13.
    for (ItemCount i = 0; i < numSourceEndpoints; ++i) {
        const MIDIEndpointRef source = m.Create(Kind::Source, ref);
        m.Lookup(ref)->sources.push_back(source);
    }
    for (ItemCount i = 0; i < numDestinationEndpoints; ++i) {
        const MIDIEndpointRef destination = m.Create(Kind::Destination, ref);
        m.Lookup(ref)->destinations.push_back(destination);
    }
    if (newEntity) *newEntity = ref;
    m.Changed();
    return 0;
}

ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef device) {
    return ChildCount(device, Kind::Device, &Object::entities);
}

MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef device, ItemCount entityIndex0) {
    return ChildAt(device, Kind::Device, &Object::entities, entityIndex0);
}

ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef entity) {
    return ChildCount(entity, Kind::Entity, &Object::sources);
}

MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef entity, ItemCount sourceIndex0) {
    return ChildAt(entity, Kind::Entity, &Object::sources, sourceIndex0);
}

ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef entity) {
    return ChildCount(entity, Kind::Entity, &Object::destinations);
}

MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef entity, ItemCount destIndex0) {
    return ChildAt(entity, Kind::Entity, &Object::destinations, destIndex0);
}

OSStatus MIDIEndpointSetRefCons(MIDIEndpointRef endpoint, void* ref1, void* ref2) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* object = LookupEndpoint(m, endpoint);
    if (!object) return kMIDIUnknownEndpoint;
    object->refCon1 = ref1;
    object->refCon2 = ref2;
    // Counted as a change of the setup because OlmarMIDIHostGetEndpointTarget hands out copies of
    // both values, which are now out of date.
    m.Changed();
    return 0;
}

OSStatus MIDIEndpointGetRefCons(MIDIEndpointRef endpoint, void** ref1, void** ref2) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* object = LookupEndpoint(m, endpoint);
    if (!object) return kMIDIUnknownEndpoint;
    // Either pointer may be null when the caller wants just the other value.
    if (ref1) *ref1 = object->refCon1;
    if (ref2) *ref2 = object->refCon2;
    return 0;
}

OSStatus MIDISetupAddDevice(MIDIDeviceRef device) { return PutInSetup(device, true); }

OSStatus MIDISetupRemoveDevice(MIDIDeviceRef device) { return PutInSetup(device, false); }

// On the input path of every driver: no lock, nothing allocated.
OSStatus MIDIReceived(MIDIEndpointRef source, const MIDIPacketList* pktlist) {
    if (!pktlist) return kParamErr;
    Model& m = Model::Get();
    // Asks the kind table because Lookup would need the lock. Source is 2 in the enum and stored
    // as 3; a destination, stored as 4, is refused, and so is a reference that ClearAll set to 0.
    if (m.mKinds.Load(source) != uint8_t(uint8_t(Kind::Source) + 1)) return kMIDIUnknownEndpoint;
    // The acquire pairs with the release in OlmarMIDIHostSetReceivedHook, so the hook and its
    // context are seen as a pair. The hook runs on the caller's thread before this returns; with
    // none set, the packets are passed over and the call still succeeds.
    if (const Model::Hook* hook = m.mHook.load(std::memory_order_acquire); hook && hook->hook)
        hook->hook(source, pktlist, hook->context);
    return 0;
}

// ---- the host part (MIDIHost.h) ----

void OlmarMIDIHostSetReceivedHook(OlmarMIDIReceivedHook hook, void* context) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    // Kept for good, so that a MIDIReceived still holding the hook before stays sound.
    static std::deque<Model::Hook> hooks;
    // A deque does not move its elements on push_back, so pointers to earlier hooks hold. A call
    // under way may still run the earlier hook after this returns, so its context has to outlive
    // the change. A null hook stops delivery.
    hooks.push_back({hook, context});
    m.mHook.store(&hooks.back(), std::memory_order_release);
}

void OlmarMIDIHostCountDropped(MIDIEndpointRef endpoint, UInt64 packets) {
    Model::Get().mDropped.Add(endpoint, packets);
}

UInt64 OlmarMIDIHostSetupGeneration(void) {
    Model& m = Model::Get();
    // While anyone holds the generation, callers see the value stored at the first hold, however
    // many changes are made meanwhile.
    if (m.mHolds.load(std::memory_order_acquire)) return m.mHeldAt.load(std::memory_order_acquire);
    return m.mGeneration.load(std::memory_order_acquire);
}

void OlmarMIDIHostHoldSetupGeneration(Boolean hold) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    if (hold) {
        // Only the first hold stores the value, and does so before the count rises, so a reader
        // that sees the count finds it there. Held at 40, with three changes made, the generation
        // still shows 40; the last release counts one more and shows 44.
        if (m.mHolds.load() == 0) m.mHeldAt.store(m.mGeneration.load());
        m.mHolds.fetch_add(1);
        return;
    }
    // A release without a hold is ignored; the unsigned count would otherwise wrap and keep the
    // generation held.
    if (m.mHolds.load() == 0) return;
    m.mHolds.fetch_sub(1);
    m.Changed();
}

void OlmarMIDIHostRegisterDriver(MIDIDriverRef driver, const char* identity) {
    const std::string name = identity ? identity : "";
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    m.mDrivers[driver] = name;
    // Devices in the setup that carry this identity get the new driver as owner, which reconnects
    // those whose earlier driver was unregistered.
    for (MIDIDeviceRef ref : m.mSetup) {
        Object* device = m.Lookup(ref);
        if (device && device->driver == name) device->owner = driver;
    }
    m.Changed();
}

void OlmarMIDIHostUnregisterDriver(MIDIDriverRef driver) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    m.mDrivers.erase(driver);
    // Goes through every object, so devices outside the setup lose the owner too. The identity
    // text stays, for OlmarMIDIHostRegisterDriver to match later.
    for (auto& [ref, object] : m.mObjects)
        if (object.kind == Kind::Device && object.owner == driver) object.owner = nullptr;
    m.Changed();
}

MIDIDeviceListRef OlmarMIDIHostCreateDeviceList(const char* identity) {
    const std::string name = identity ? identity : "";
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    auto* list = new OpaqueMIDIDeviceList;
    for (MIDIDeviceRef ref : m.mSetup) {
        Object* device = m.Lookup(ref);
        // Matches the identity and not the owner, so it also finds devices whose driver is not
        // registered at the moment. A null identity selects devices with no identity recorded.
        if (device && device->driver == name) list->devices.push_back(ref);
    }
    return list;
}

void OlmarMIDIHostDisposeDeviceList(MIDIDeviceListRef list) { delete list; }

void OlmarMIDIHostClearSetup(void) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    // Drops devices outside the setup as well, and with them every reference drivers hold; the
    // registered drivers themselves stay.
    m.ClearAll();
}

Boolean OlmarMIDIHostGetEndpointTarget(MIDIEndpointRef endpoint, OlmarMIDIEndpointTarget* target) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* object = LookupEndpoint(m, endpoint);
    // On failure the target is left untouched, so there is no name to free.
    if (!object || !target) return false;
    Object* entity = m.Lookup(object->parent);
    Object* device = entity ? m.Lookup(entity->parent) : nullptr;
    // Null when the device is out of the setup or its driver has been unregistered.
    target->driver = device && device->inSetup ? device->owner : nullptr;
    target->refCon1 = object->refCon1;
    target->refCon2 = object->refCon2;
    target->offline = m.Offline(endpoint);
    target->uniqueID = object->uniqueID;
    // The caller owns this copy and releases it with OlmarMIDIHostFree; it is null when memory ran
    // out.
    target->name = olmar::midi::HandOut(m.Name(endpoint));
    const Value* speed = m.Inherited(endpoint, "maxSysExSpeed");
    // The nearest value wins, from the endpoint up to the device. If that one is text, zero or
    // negative, 3125 is used without looking further up.
    target->sysExSpeed = speed && !speed->isString && speed->integer > 0 ? speed->integer : 3125;
    return true;
}

}  // extern "C"
