// Stand-in extension for the MIDI server itself (not for drivers), as the
// library exports it: C names and C types only, so that the library's
// interface does not hang on a C++ ABI. MIDIServer.h wraps it for the
// server's C++ and says what each call does. Not installed: only midiserver
// calls it.
#pragma once

#include <CoreMIDI/MIDIDriver.h>
#include <CoreMIDI/MIDIServices.h>

CF_EXTERN_C_BEGIN

// Text (NUL-terminated UTF-8) and arrays that these calls hand out belong to
// the caller, who frees them with this.
CF_EXPORT void OlmarMIDIHostFree(void* memory);

CF_EXPORT void OlmarMIDIHostRegisterDriver(MIDIDriverRef driver, const char* identity);
CF_EXPORT void OlmarMIDIHostUnregisterDriver(MIDIDriverRef driver);
CF_EXPORT MIDIDeviceListRef OlmarMIDIHostCreateDeviceList(const char* identity);
CF_EXPORT void OlmarMIDIHostDisposeDeviceList(MIDIDeviceListRef list);

// *error, when error is not null, is set only on failure.
typedef enum { kOlmarMIDISetupLoaded, kOlmarMIDISetupMissing, kOlmarMIDISetupCorrupt } OlmarMIDISetupLoad;
CF_EXPORT OlmarMIDISetupLoad OlmarMIDIHostLoadSetup(const char* path, char** error);
CF_EXPORT Boolean OlmarMIDIHostSaveSetup(const char* path, char** error);
CF_EXPORT void OlmarMIDIHostClearSetup(void);

typedef enum { kOlmarMIDISetupTree, kOlmarMIDISetupJSON } OlmarMIDISetupForm;
CF_EXPORT char* OlmarMIDIHostFormatSetup(OlmarMIDISetupForm form);

// wanted is length bytes, as the user gave them.
CF_EXPORT MIDIEndpointRef OlmarMIDIHostFindEndpoint(const char* wanted, ByteCount length, Boolean source, char** error);
// *count endpoints; null for none.
CF_EXPORT MIDIEndpointRef* OlmarMIDIHostCopySetupEndpoints(Boolean sources, ItemCount* count);

typedef struct OlmarMIDIEndpointTarget {
    MIDIDriverRef driver;
    void* refCon1;
    void* refCon2;
    Boolean offline;
    SInt32 uniqueID;
    SInt32 sysExSpeed;
    char* name;  // handed out
} OlmarMIDIEndpointTarget;
CF_EXPORT Boolean OlmarMIDIHostGetEndpointTarget(MIDIEndpointRef endpoint, OlmarMIDIEndpointTarget* target);

typedef void (*OlmarMIDIReceivedHook)(MIDIEndpointRef source, const MIDIPacketList* list, void* context);
CF_EXPORT void OlmarMIDIHostSetReceivedHook(OlmarMIDIReceivedHook hook, void* context);
CF_EXPORT void OlmarMIDIHostCountDropped(MIDIEndpointRef endpoint, UInt64 packets);
CF_EXPORT UInt64 OlmarMIDIHostSetupGeneration(void);
CF_EXPORT void OlmarMIDIHostHoldSetupGeneration(Boolean hold);

CF_EXTERN_C_END
