// Stand-in extension for the MIDI server itself (not for drivers): the
// setup as a whole, which driver owns what, saving and restoring the setup,
// finding endpoints for clients, and the hook through which MIDIReceived
// reaches the server's clients.
#pragma once

#include <CoreMIDI/MIDIDriver.h>
#include <CoreMIDI/MIDIServices.h>

#include <cstdint>
#include <string>
#include <vector>

namespace olmar::midi {

// Devices created by this driver, and remembered devices saved under the
// same identity, belong to it. The identity is what the saved setup keeps.
CF_EXPORT void RegisterDriver(MIDIDriverRef driver, const std::string& identity);
// The driver's devices stay in the setup; nothing of theirs reaches it again.
CF_EXPORT void UnregisterDriver(MIDIDriverRef driver);

// The devices of the setup that belong to the identity, in setup order.
CF_EXPORT MIDIDeviceListRef CreateDeviceList(const std::string& identity);
CF_EXPORT void DisposeDeviceList(MIDIDeviceListRef list);

enum class SetupLoad { Loaded, Missing, Corrupt };
// Replaces the setup with the one saved at path. Remembered devices come
// back offline until their driver takes them over. Corrupt: the file could
// not be read or is not a setup; *error says why and the setup is empty.
CF_EXPORT SetupLoad LoadSetup(const std::string& path, std::string* error);
// Writes the setup to path atomically (a temporary file renamed over it).
CF_EXPORT bool SaveSetup(const std::string& path, std::string* error);
// Forgets every object; for tests that start from nothing.
CF_EXPORT void ClearSetup();

// The setup as an indented tree for people, or as one JSON document.
CF_EXPORT std::string FormatSetupTree();
CF_EXPORT std::string FormatSetupJSON();

// An endpoint named as users name it, tried in this order: its unique ID
// (decimal, or 0x hex) or its number in the listing; its own or its
// entity's name; DEVICE:PORT (the device's number or name, the entity's
// number in it); its name in any case; a case-insensitive unique prefix of
// it. Several endpoints that answer to the same name give the one online
// among them; otherwise *error says why none, listing what it could mean.
CF_EXPORT MIDIEndpointRef FindDestination(const std::string& wanted, std::string* error);
CF_EXPORT MIDIEndpointRef FindSource(const std::string& wanted, std::string* error);

// Every source (or destination) of the setup's devices, in setup order.
CF_EXPORT std::vector<MIDIEndpointRef> SetupEndpoints(bool sources);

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
CF_EXPORT bool GetEndpointTarget(MIDIEndpointRef endpoint, EndpointTarget* target);

// MIDIReceived hands each packet list of a source to this hook, on the
// driver's thread; it must not block. MIDIReceived itself takes no lock.
typedef void (*ReceivedHook)(MIDIEndpointRef source, const MIDIPacketList* list, void* context);
CF_EXPORT void SetReceivedHook(ReceivedHook hook, void* context);

// Packets an endpoint lost on the way (a list cut by a full output, a
// receiver that fell behind), counted without a lock and shown by the
// listings; not kept in the saved setup.
CF_EXPORT void CountDropped(MIDIEndpointRef endpoint, uint64_t packets);

// Changes with every change of the setup (objects, properties, owners), so
// that what was looked up in it can be kept until the number moves.
CF_EXPORT uint64_t SetupGeneration();
// While a driver restarts, its devices go offline and come back: between
// HoldSetupGeneration(true) and (false) the generation holds still, and
// moves once at the end, so that those who follow the setup (JACK ports,
// what connections looked up) see one change rather than the gap.
CF_EXPORT void HoldSetupGeneration(bool hold);

// The bytes a packet list of count packets occupies, walking the lengths.
CF_EXPORT ByteCount PacketListSize(const MIDIPacketList* list);

}  // namespace olmar::midi
