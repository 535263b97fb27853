// The interface between the MIDI server and a driver plug-in: the driver's
// function table (a COM-style interface), the calls a driver makes to
// publish devices, and MIDIReceived for incoming MIDI.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/MIDIServices.h>

CF_EXTERN_C_BEGIN

typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0)
#define E_NOINTERFACE ((HRESULT)0x80000004)

// ECDE9574-0FE4-11D4-BB1A-0050E4CEA526
#define kMIDIDriverTypeID                                                                                              \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0xEC, 0xDE, 0x95, 0x74, 0x0F, 0xE4, 0x11, 0xD4, 0xBB, 0x1A, 0x00, 0x50, 0xE4, \
                                   0xCE, 0xA5, 0x26)
// 43C98C3C-306C-11D5-AF73-003065A8301E
#define kMIDIDriverInterface2ID                                                                                        \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x43, 0xC9, 0x8C, 0x3C, 0x30, 0x6C, 0x11, 0xD5, 0xAF, 0x73, 0x00, 0x30, 0x65, \
                                   0xA8, 0x30, 0x1E)
// 00000000-0000-0000-C000-000000000046
#define IUnknownUUID                                                                                                   \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, \
                                   0x00, 0x00, 0x46)

typedef struct MIDIDriverInterface MIDIDriverInterface;
// The address of the driver object's pointer to its function table.
typedef MIDIDriverInterface** MIDIDriverRef;

typedef struct OpaqueMIDIDeviceList* MIDIDeviceListRef;

struct MIDIDriverInterface {
    void* _reserved;
    HRESULT (*QueryInterface)(void* self, REFIID iid, LPVOID* ppv);
    ULONG (*AddRef)(void* self);
    ULONG (*Release)(void* self);
    OSStatus (*FindDevices)(MIDIDriverRef self, MIDIDeviceListRef devList);
    OSStatus (*Start)(MIDIDriverRef self, MIDIDeviceListRef devList);
    OSStatus (*Stop)(MIDIDriverRef self);
    OSStatus (*Configure)(MIDIDriverRef self, MIDIDeviceRef device);
    OSStatus (*Send)(MIDIDriverRef self, const MIDIPacketList* pktlist, void* destRefCon1, void* destRefCon2);
    OSStatus (*EnableSource)(MIDIDriverRef self, MIDIEndpointRef src, Boolean enabled);
    OSStatus (*Flush)(MIDIDriverRef self, MIDIEndpointRef dest, void* destRefCon1, void* destRefCon2);
    OSStatus (*Monitor)(MIDIDriverRef self, MIDIEndpointRef dest, const MIDIPacketList* pktlist);
};

// Stand-in extension: a driver whose Send had room for only the first n
// packets of a list, and dropped the rest, says so by returning
// kMIDIPacketsCut - n (n at most kMIDIMaxPacketsCut), so that the sender
// can be told what was lost. Every other outcome of a Send is its own code.
enum { kMIDIPacketsCut = -0x1000000, kMIDIMaxPacketsCut = 0xFFFFFF };
static inline OSStatus MIDIPacketsCutStatus(UInt32 sent) {
    return kMIDIPacketsCut - (OSStatus)(sent < (UInt32)kMIDIMaxPacketsCut ? sent : (UInt32)kMIDIMaxPacketsCut);
}
// True, with the packets that went in *sent, for a status that says a list was cut.
static inline Boolean MIDIStatusIsPacketsCut(OSStatus status, UInt32* sent) {
    if (status > kMIDIPacketsCut || status < kMIDIPacketsCut - kMIDIMaxPacketsCut) return 0;
    *sent = (UInt32)(kMIDIPacketsCut - status);
    return 1;
}

// The factory a driver bundle exports: returns the driver's MIDIDriverRef
// for kMIDIDriverTypeID, null for any other type.
typedef void* (*MIDIDriverFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeID);

CF_EXPORT ItemCount MIDIDeviceListGetNumberOfDevices(MIDIDeviceListRef devList);
CF_EXPORT MIDIDeviceRef MIDIDeviceListGetDevice(MIDIDeviceListRef devList, ItemCount index0);

CF_EXPORT OSStatus MIDIDeviceCreate(MIDIDriverRef owner, CFStringRef name, CFStringRef manufacturer, CFStringRef model,
                                    MIDIDeviceRef* outDevice);
CF_EXPORT OSStatus MIDIDeviceAddEntity(MIDIDeviceRef device, CFStringRef name, Boolean embedded,
                                       ItemCount numSourceEndpoints, ItemCount numDestinationEndpoints,
                                       MIDIEntityRef* newEntity);
CF_EXPORT OSStatus MIDIEndpointSetRefCons(MIDIEndpointRef endpoint, void* ref1, void* ref2);
CF_EXPORT OSStatus MIDIEndpointGetRefCons(MIDIEndpointRef endpoint, void** ref1, void** ref2);
CF_EXPORT OSStatus MIDISetupAddDevice(MIDIDeviceRef device);
CF_EXPORT OSStatus MIDISetupRemoveDevice(MIDIDeviceRef device);

// Hands MIDI that arrived at a source to the clients receiving from it.
CF_EXPORT OSStatus MIDIReceived(MIDIEndpointRef source, const MIDIPacketList* pktlist);

CF_EXTERN_C_END
