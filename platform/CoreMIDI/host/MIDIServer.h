// Stand-in extension for the MIDI server itself (not for drivers): the
// setup as a whole, which driver owns what, saving and restoring the setup,
// finding endpoints for clients, and the hook through which MIDIReceived
// reaches the server's clients. Thin inline wrappers over the library's C
// interface (MIDIHost.h), so that the library exports no C++.
#pragma once

#include "MIDIHost.h"

#include <cstdint>
#include <string>
#include <vector>

namespace olmar::midi {

// Text the library handed out, taken over into a string.
inline std::string TakeText(char* text) {
    std::string out = text ? text : "";
    OlmarMIDIHostFree(text);
    return out;
}

// Where a call's error text goes: into *error once the call is over, when
// the caller asked for it (error not null). Lives for one full expression.
class ErrorText {
public:
    explicit ErrorText(std::string* error) : mError(error) {}
    ~ErrorText() {
        if (mText) *mError = TakeText(mText);
    }
    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;
    char** out() { return mError ? &mText : nullptr; }

private:
    std::string* const mError;
    char* mText = nullptr;
};

// Devices created by this driver, and remembered devices saved under the
// same identity, belong to it. The identity is what the saved setup keeps.
inline void RegisterDriver(MIDIDriverRef driver, const std::string& identity) {
    OlmarMIDIHostRegisterDriver(driver, identity.c_str());
}
// The driver's devices stay in the setup; nothing of theirs reaches it again.
inline void UnregisterDriver(MIDIDriverRef driver) { OlmarMIDIHostUnregisterDriver(driver); }

// The devices of the setup that belong to the identity, in setup order.
inline MIDIDeviceListRef CreateDeviceList(const std::string& identity) {
    return OlmarMIDIHostCreateDeviceList(identity.c_str());
}
inline void DisposeDeviceList(MIDIDeviceListRef list) { OlmarMIDIHostDisposeDeviceList(list); }

enum class SetupLoad {
    Loaded = kOlmarMIDISetupLoaded,
    Missing = kOlmarMIDISetupMissing,
    Corrupt = kOlmarMIDISetupCorrupt
};
// Replaces the setup with the one saved at path. Remembered devices come
// back offline until their driver takes them over. Corrupt: the file could
// not be read or is not a setup; *error says why and the setup is empty.
inline SetupLoad LoadSetup(const std::string& path, std::string* error) {
    return static_cast<SetupLoad>(OlmarMIDIHostLoadSetup(path.c_str(), ErrorText(error).out()));
}
// Writes the setup to path atomically (a temporary file renamed over it).
inline bool SaveSetup(const std::string& path, std::string* error) {
    return OlmarMIDIHostSaveSetup(path.c_str(), ErrorText(error).out()) != 0;
}
// Forgets every object; for tests that start from nothing.
inline void ClearSetup() { OlmarMIDIHostClearSetup(); }

// The setup as an indented tree for people, or as one JSON document.
inline std::string FormatSetupTree() { return TakeText(OlmarMIDIHostFormatSetup(kOlmarMIDISetupTree)); }
inline std::string FormatSetupJSON() { return TakeText(OlmarMIDIHostFormatSetup(kOlmarMIDISetupJSON)); }

// An endpoint named as users name it, tried in this order: its unique ID
// (decimal, or 0x hex) or its number in the listing; its own or its
// entity's name; DEVICE:PORT (the device's number or name, the entity's
// number in it); its name in any case; a case-insensitive unique prefix of
// it. Several endpoints that answer to the same name give the one online
// among them; otherwise *error says why none, listing what it could mean.
inline MIDIEndpointRef FindEndpoint(const std::string& wanted, bool source, std::string* error) {
    return OlmarMIDIHostFindEndpoint(wanted.data(), wanted.size(), source, ErrorText(error).out());
}
inline MIDIEndpointRef FindDestination(const std::string& wanted, std::string* error) {
    return FindEndpoint(wanted, false, error);
}
inline MIDIEndpointRef FindSource(const std::string& wanted, std::string* error) {
    return FindEndpoint(wanted, true, error);
}

// Every source (or destination) of the setup's devices, in setup order.
inline std::vector<MIDIEndpointRef> SetupEndpoints(bool sources) {
    ItemCount count = 0;
    MIDIEndpointRef* endpoints = OlmarMIDIHostCopySetupEndpoints(sources, &count);
    std::vector<MIDIEndpointRef> out;
    if (endpoints) out.assign(endpoints, endpoints + count);
    OlmarMIDIHostFree(endpoints);
    return out;
}

// What the server needs to call a driver for an endpoint.
struct EndpointTarget {
    MIDIDriverRef driver = nullptr;  // null when no loaded driver owns it
    void* refCon1 = nullptr;
    void* refCon2 = nullptr;
    bool offline = false;
    SInt32 uniqueID = 0;
    std::string name;
    // Bytes a second that system exclusive may be sent at: the integer
    // property "maxSysExSpeed" of the endpoint, its entity or device; 3125
    // (the MIDI wire) unless set.
    SInt32 sysExSpeed = 3125;
};
inline bool GetEndpointTarget(MIDIEndpointRef endpoint, EndpointTarget* target) {
    OlmarMIDIEndpointTarget found{};
    if (!OlmarMIDIHostGetEndpointTarget(endpoint, &found)) return false;
    target->driver = found.driver;
    target->refCon1 = found.refCon1;
    target->refCon2 = found.refCon2;
    target->offline = found.offline != 0;
    target->uniqueID = found.uniqueID;
    target->name = TakeText(found.name);
    target->sysExSpeed = found.sysExSpeed;
    return true;
}

// MIDIReceived hands each packet list of a source to this hook, on the
// driver's thread; it must not block. MIDIReceived itself takes no lock.
using ReceivedHook = OlmarMIDIReceivedHook;
inline void SetReceivedHook(ReceivedHook hook, void* context) { OlmarMIDIHostSetReceivedHook(hook, context); }

// Packets an endpoint lost on the way (a list cut by a full output, a
// receiver that fell behind), counted without a lock and shown by the
// listings; not kept in the saved setup.
inline void CountDropped(MIDIEndpointRef endpoint, uint64_t packets) { OlmarMIDIHostCountDropped(endpoint, packets); }

// Changes with every change of the setup (objects, properties, owners), so
// that what was looked up in it can be kept until the number moves.
inline uint64_t SetupGeneration() { return OlmarMIDIHostSetupGeneration(); }
// While a driver restarts, its devices go offline and come back: between
// HoldSetupGeneration(true) and (false) the generation holds still, and
// moves once at the end, so that those who follow the setup (JACK ports,
// what connections looked up) see one change rather than the gap.
inline void HoldSetupGeneration(bool hold) { OlmarMIDIHostHoldSetupGeneration(hold); }

// The bytes a packet list of count packets occupies, walking the lengths.
inline ByteCount PacketListSize(const MIDIPacketList* list) {
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) packet = MIDIPacketNext(packet);
    return static_cast<ByteCount>(reinterpret_cast<const Byte*>(packet) - reinterpret_cast<const Byte*>(list));
}

}  // namespace olmar::midi
