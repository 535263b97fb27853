// Object properties: integers and strings by name. An endpoint without a
// property of its own shows its entity's, and an entity its device's; the
// unique ID belongs to each object alone.
#include "Model.h"

using olmar::midi::Model;
using olmar::midi::Object;
using olmar::midi::Value;

// Keys are compared as UTF-8 text after ToStdString, so any CFString with the same characters
// reaches the same property.
const CFStringRef kMIDIPropertyName = CFSTR("name");
const CFStringRef kMIDIPropertyManufacturer = CFSTR("manufacturer");
const CFStringRef kMIDIPropertyModel = CFSTR("model");
const CFStringRef kMIDIPropertyUniqueID = CFSTR("uniqueID");
const CFStringRef kMIDIPropertyOffline = CFSTR("offline");
const CFStringRef kMIDIPropertyAdvanceScheduleTimeMuSec = CFSTR("advanceScheduleTimeMuSec");

namespace {

constexpr OSStatus kParamErr = -50;
const char kUniqueID[] = "uniqueID";

}  // namespace

extern "C" {

OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef object, CFStringRef propertyID, SInt32* outValue) {
    std::string key;
    if (!outValue || !olmar::midi::ToStdString(propertyID, &key)) return kParamErr;
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* target = m.Lookup(object);
    if (!target) return kMIDIObjectNotFound;
    // The unique ID is a field of the object and not among its properties. Answering here keeps an
    // endpoint from going up to its entity or device for it.
    if (key == kUniqueID) {
        *outValue = target->uniqueID;
        return 0;
    }
    const Value* value = m.Inherited(object, key);
    if (!value) return kMIDIUnknownProperty;
    // The nearest value decides the type: a string on the endpoint hides an integer of that name
    // on its device.
    if (value->isString) return kMIDIWrongPropertyType;
    *outValue = value->integer;
    return 0;
}

OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef object, CFStringRef propertyID, SInt32 value) {
    std::string key;
    if (!olmar::midi::ToStdString(propertyID, &key)) return kParamErr;
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* target = m.Lookup(object);
    if (!target) return kMIDIObjectNotFound;
    // The object is known to exist, so a refusal means the ID is 0 or belongs to another object.
    // Setting the ID it already has succeeds.
    if (key == kUniqueID) return m.SetUniqueID(object, value) ? 0 : kMIDIIDNotUnique;
    // Replaces an earlier value even of the other type. Setting "offline" to 1 on a device also
    // takes its endpoints offline, except where an entity or endpoint has a value of its own.
    target->Set(key, Value{false, value, {}});
    m.Changed();
    return 0;
}

// The caller owns the returned string and must release it. Once the arguments are accepted, every
// failure leaves *outString null.
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, CFStringRef propertyID, CFStringRef* outString) {
    std::string key;
    if (!outString || !olmar::midi::ToStdString(propertyID, &key)) return kParamErr;
    *outString = nullptr;
    Model& m = Model::Get();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m.mLock);
        if (!m.Lookup(object)) return kMIDIObjectNotFound;
        const Value* value = key == kUniqueID ? nullptr : m.Inherited(object, key);
        if (!value) return kMIDIUnknownProperty;
        if (!value->isString) return kMIDIWrongPropertyType;
        // Copied because the value lives in the object's property list, which another thread may
        // change as soon as the lock is released. The CF string is then made outside the lock.
        text = value->text;
    }
    *outString = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    return *outString ? 0 : kParamErr;
}

OSStatus MIDIObjectSetStringProperty(MIDIObjectRef object, CFStringRef propertyID, CFStringRef value) {
    std::string key, text;
    // Both texts are converted before the lock is taken, so a bad one changes nothing.
    if (!olmar::midi::ToStdString(propertyID, &key) || !olmar::midi::ToStdString(value, &text)) return kParamErr;
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Object* target = m.Lookup(object);
    if (!target) return kMIDIObjectNotFound;
    if (key == kUniqueID) return kMIDIWrongPropertyType;
    target->Set(key, Value{true, 0, std::move(text)});
    m.Changed();
    return 0;
}

}  // extern "C"
