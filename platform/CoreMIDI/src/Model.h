// The MIDI setup held by the library: every device, entity and endpoint,
// their properties and unique IDs, behind one lock. Drivers change it on
// their threads while clients read it on theirs. The data paths never take
// that lock: what they need (an object's kind, whether anything changed,
// the received hook) is also kept in words they read on their own.
#pragma once

#include <CoreMIDI/MIDIDriver.h>
#include "MIDIHost.h"
#include <CoreMIDI/MIDIServices.h>
#include "RefTable.h"

#include <atomic>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace olmar::midi {

enum class Kind { Device, Entity, Source, Destination };

struct Value {
    bool isString = false;
    SInt32 integer = 0;
    std::string text;
};

struct Object {
    Kind kind = Kind::Device;
    MIDIObjectRef parent = 0;
    SInt32 uniqueID = 0;
    // In the order they were first set, so saved files and listings are stable.
    std::vector<std::pair<std::string, Value>> properties;

    // Devices
    MIDIDriverRef owner = nullptr;
    std::string driver;  // the owner's identity, kept across runs
    bool inSetup = false;
    std::vector<MIDIObjectRef> entities;

    // Entities
    bool embedded = false;
    std::vector<MIDIObjectRef> sources;
    std::vector<MIDIObjectRef> destinations;

    // Endpoints
    void* refCon1 = nullptr;
    void* refCon2 = nullptr;

    const Value* Find(const std::string& key) const;
    void Set(const std::string& key, Value value);
};

class Model {
public:
    // Inline: MIDIReceived asks for it on every packet list.
    static Model& Get() { return *sModel; }

    std::mutex mLock;  // guards everything below

    Object* Lookup(MIDIObjectRef ref);
    // A new object with a fresh unique ID; the reference stays valid until ClearAll.
    MIDIObjectRef Create(Kind kind, MIDIObjectRef parent);
    // Same, keeping a saved unique ID when it is free (a fresh one otherwise).
    MIDIObjectRef CreateWithID(Kind kind, MIDIObjectRef parent, SInt32 uniqueID);
    bool SetUniqueID(MIDIObjectRef ref, SInt32 uniqueID);
    // A property, looked up on the object and then on its entity and device.
    const Value* Inherited(MIDIObjectRef ref, const std::string& key);
    bool Offline(MIDIObjectRef ref);
    std::string Name(MIDIObjectRef ref);
    void ClearAll();
    // Every change of the setup, under mLock, calls this once.
    void Changed() { mGeneration.fetch_add(1, std::memory_order_release); }

    std::unordered_map<MIDIObjectRef, Object> mObjects;
    std::unordered_map<SInt32, MIDIObjectRef> mByUniqueID;
    std::vector<MIDIDeviceRef> mSetup;  // the devices in the setup, in the order they joined
    std::map<MIDIDriverRef, std::string> mDrivers;
    MIDIObjectRef mNextRef = 1;

    // Kind + 1 of every object, 0 for none; read by MIDIReceived without the lock.
    RefTable<uint8_t> mKinds;
    // Packets each endpoint lost (cut lists, receivers that fell behind); not saved.
    RefTable<uint64_t> mDropped;
    std::atomic<uint64_t> mGeneration{0};
    // HoldSetupGeneration: how many hold it, and what SetupGeneration shows meanwhile.
    std::atomic<uint32_t> mHolds{0};
    std::atomic<uint64_t> mHeldAt{0};

    struct Hook {
        OlmarMIDIReceivedHook hook;
        void* context;
    };
    // Replaced whole, never freed: MIDIReceived may still be using the one before.
    std::atomic<const Hook*> mHook{nullptr};

private:
    SInt32 FreshUniqueID();
    static Model* const sModel;
};

// A name as a JSON string, for a terminal: control characters escaped, DEL
// too (JSON leaves it as it is), bytes that are not UTF-8 as U+FFFD.
std::string QuotedName(const std::string& text);

// A copy of text that the host interface hands out (OlmarMIDIHostFree);
// null when there is no memory for it.
char* HandOut(const std::string& text);
// Hands out why to *error, when the caller asked for it.
inline void HandOutError(char** error, const std::string& why) {
    if (error) *error = HandOut(why);
}

// UTF-8 text of a CF string; false for a null string or one that does not convert.
bool ToStdString(CFStringRef string, std::string* out);

}  // namespace olmar::midi
