/*
 * Keeps the table of MIDI objects by reference number, with an index from unique ID to reference
 * beside it, and converts text for the host interface. Creating an object or giving it another
 * unique ID updates both maps together and counts a change, while names and the offline state are
 * found by climbing from an object through its parents. No Model method here takes mLock: the
 * callers hold it for as long as they use a pointer into the table.
 */
#include "Model.h"

#include <cstdlib>
#include <cstring>
#include <random>

namespace olmar::midi {

const Value* Object::Find(const std::string& key) const {
    for (const auto& [name, value] : properties)
        if (name == key) return &value;
    return nullptr;
}

void Object::Set(const std::string& key, Value value) {
    for (auto& [name, old] : properties) {
        if (name == key) {
            old = std::move(value);
            return;
        }
    }
    properties.emplace_back(key, std::move(value));
}

// Made when the library loads, so that no driver call is the first and
// pays for it; never destroyed, since drivers may call in during exit.
Model* const Model::sModel = new Model;

// The pointer survives later Create calls, because an unordered_map does not move its elements
// when it grows; ClearAll ends it.
Object* Model::Lookup(MIDIObjectRef ref) {
    auto it = mObjects.find(ref);
    return it == mObjects.end() ? nullptr : &it->second;
}

SInt32 Model::FreshUniqueID() {
    static std::mt19937 generator{std::random_device{}()};
    for (;;) {
        const SInt32 id = static_cast<SInt32>(generator());
        if (id != 0 && !mByUniqueID.count(id)) return id;
    }
}

MIDIObjectRef Model::Create(Kind kind, MIDIObjectRef parent) { return CreateWithID(kind, parent, 0); }

MIDIObjectRef Model::CreateWithID(Kind kind, MIDIObjectRef parent, SInt32 uniqueID) {
    // ClearAll does not restart the count, so a reference from before it finds nothing instead of
    // a newer object.
    const MIDIObjectRef ref = mNextRef++;
    Object& object = mObjects[ref];
    object.kind = kind;
    object.parent = parent;
    object.uniqueID = (uniqueID != 0 && !mByUniqueID.count(uniqueID)) ? uniqueID : FreshUniqueID();
    mByUniqueID[object.uniqueID] = ref;
    mKinds.Store(ref, uint8_t(uint8_t(kind) + 1));
    mDropped.Store(ref, 0);
    Changed();
    return ref;
}

bool Model::SetUniqueID(MIDIObjectRef ref, SInt32 uniqueID) {
    Object* object = Lookup(ref);
    if (!object) return false;
    // Tested before the index, where the object's own ID would count as taken.
    if (object->uniqueID == uniqueID) return true;
    if (uniqueID == 0 || mByUniqueID.count(uniqueID)) return false;
    mByUniqueID.erase(object->uniqueID);
    object->uniqueID = uniqueID;
    mByUniqueID[uniqueID] = ref;
    Changed();
    return true;
}

const Value* Model::Inherited(MIDIObjectRef ref, const std::string& key) {
    // Ends after a device, whose parent is 0: references start at 1, so Lookup(0) gives null.
    for (Object* object = Lookup(ref); object; object = Lookup(object->parent))
        if (const Value* value = object->Find(key)) return value;
    return nullptr;
}

bool Model::Offline(MIDIObjectRef ref) {
    const Value* value = Inherited(ref, "offline");
    return value && !value->isString && value->integer != 0;
}

std::string Model::Name(MIDIObjectRef ref) {
    const Value* value = Inherited(ref, "name");
    return value && value->isString ? value->text : std::string();
}

void Model::ClearAll() {
    // Goes first, while the map still lists the references; otherwise MIDIReceived would go on
    // accepting cleared sources.
    for (const auto& [ref, object] : mObjects) mKinds.Store(ref, 0);
    Changed();
    mObjects.clear();
    mByUniqueID.clear();
    mSetup.clear();
}

char* HandOut(const std::string& text) {
    // From malloc because OlmarMIDIHostFree releases it with free; the extra byte carries the
    // terminator.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool ToStdString(CFStringRef string, std::string* out) {
    if (!string) return false;
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return false;
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    *out = std::move(buffer);
    return true;
}

}  // namespace olmar::midi

extern "C" void OlmarMIDIHostFree(void* memory) { std::free(memory); }
