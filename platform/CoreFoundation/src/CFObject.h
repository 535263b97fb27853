// The common head of every CF object: type, reference count, and the
// behaviour that CFEqual, CFHash and the last CFRelease dispatch to.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>

namespace cf {

enum TypeID : CFTypeID {
    kStringTypeID = 7,
    kDictionaryTypeID = 18,
    kNumberTypeID = 22,
    kUUIDTypeID = 34,
    kRunLoopTypeID = 43,
    kRunLoopSourceTypeID = 44,
    kRunLoopTimerTypeID = 45,
    kRunLoopObserverTypeID = 46,
};

struct Object {
    explicit Object(CFTypeID type, bool isImmortal = false) : typeID(type), immortal(isImmortal) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Called only for two objects of the same type.
    virtual bool equals(const Object* other) const { return this == other; }
    virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }

    const CFTypeID typeID;
    // Constants (CFSTR strings, constant UUIDs) ignore retain and release.
    const bool immortal;
    std::atomic<CFIndex> refCount{1};
};

inline const Object* AsObject(CFTypeRef ref) { return static_cast<const Object*>(ref); }
inline Object* AsMutableObject(CFTypeRef ref) { return const_cast<Object*>(AsObject(ref)); }

inline bool IsType(CFTypeRef ref, CFTypeID type) { return ref && AsObject(ref)->typeID == type; }

// The text of a string as UTF-8 (empty for null), for keys inside the stand-in.
std::string StringToUTF8(CFStringRef string);

// Monotonic clock, in nanoseconds and in CFAbsoluteTime seconds.
int64_t MonotonicNanos();

}  // namespace cf
