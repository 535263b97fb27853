// The MIDI object model as a driver sees it: devices own entities, entities
// own source and destination endpoints, every object has properties and a
// unique ID. Packet lists carry time-stamped MIDI bytes.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <assert.h>
#include <stddef.h>

CF_EXTERN_C_BEGIN

typedef UInt32 MIDIObjectRef;
typedef MIDIObjectRef MIDIDeviceRef;
typedef MIDIObjectRef MIDIEntityRef;
typedef MIDIObjectRef MIDIEndpointRef;
typedef UInt64 MIDITimeStamp;  // host time
typedef UInt8 Byte;
typedef SInt32 MIDIUniqueID;

enum {
    kMIDIInvalidClient = -10830,
    kMIDIInvalidPort = -10831,
    kMIDIWrongEndpointType = -10832,
    kMIDINoConnection = -10833,
    kMIDIUnknownEndpoint = -10834,
    kMIDIUnknownProperty = -10835,
    kMIDIWrongPropertyType = -10836,
    kMIDINoCurrentSetup = -10837,
    kMIDIMessageSendErr = -10838,
    kMIDIServerStartErr = -10839,
    kMIDISetupFormatErr = -10840,
    kMIDIWrongThread = -10841,
    kMIDIObjectNotFound = -10842,
    kMIDIIDNotUnique = -10843,
};

// ---- Packet lists ----------------------------------------------------------------
// Packed: the count at 0, the first packet at 4; in a packet the time stamp at
// 0, the length at 8 and the bytes from 10; the next packet starts right
// after the last byte of the one before.

#pragma pack(push, 1)
typedef struct MIDIPacket {
    MIDITimeStamp timeStamp;
    UInt16 length;
    Byte data[256];  // a packet may be longer than this; length rules
} MIDIPacket;

typedef struct MIDIPacketList {
    UInt32 numPackets;
    MIDIPacket packet[1];
} MIDIPacketList;
#pragma pack(pop)

// A packet's time stamp and length, before its bytes: what every walk over a
// list steps past.
#define kMIDIPacketHeaderSize ((ByteCount)offsetof(MIDIPacket, data))
static_assert(kMIDIPacketHeaderSize == 10, "the packed layout");

static inline MIDIPacket* MIDIPacketNext(const MIDIPacket* packet) {
    return (MIDIPacket*)((const Byte*)packet + kMIDIPacketHeaderSize + packet->length);
}

// Empties the list; returns where the first packet goes.
CF_EXPORT MIDIPacket* MIDIPacketListInit(MIDIPacketList* list);
// Adds the bytes after current (the packet returned by the previous call or
// by MIDIPacketListInit), as a new packet or appended to current when the
// time stamps are equal. Null when the list of listSize bytes has no room.
CF_EXPORT MIDIPacket* MIDIPacketListAdd(MIDIPacketList* list, ByteCount listSize, MIDIPacket* current,
                                        MIDITimeStamp time, ByteCount nData, const Byte* data);

// ---- Properties ------------------------------------------------------------------

CF_EXPORT extern const CFStringRef kMIDIPropertyName;
CF_EXPORT extern const CFStringRef kMIDIPropertyManufacturer;
CF_EXPORT extern const CFStringRef kMIDIPropertyModel;
CF_EXPORT extern const CFStringRef kMIDIPropertyUniqueID;
CF_EXPORT extern const CFStringRef kMIDIPropertyOffline;
CF_EXPORT extern const CFStringRef kMIDIPropertyAdvanceScheduleTimeMuSec;

CF_EXPORT OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef object, CFStringRef propertyID, SInt32* outValue);
CF_EXPORT OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef object, CFStringRef propertyID, SInt32 value);
// The caller owns the string returned.
CF_EXPORT OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, CFStringRef propertyID, CFStringRef* outString);
CF_EXPORT OSStatus MIDIObjectSetStringProperty(MIDIObjectRef object, CFStringRef propertyID, CFStringRef value);

// ---- Devices, entities, endpoints ------------------------------------------------

CF_EXPORT ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef device);
CF_EXPORT MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef device, ItemCount entityIndex0);
CF_EXPORT ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef entity);
CF_EXPORT MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef entity, ItemCount sourceIndex0);
CF_EXPORT ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef entity);
CF_EXPORT MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef entity, ItemCount destIndex0);

CF_EXTERN_C_END
