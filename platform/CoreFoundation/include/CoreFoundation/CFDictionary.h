// Dictionaries of CF objects. Keys and values are retained while they are in
// the dictionary; keys compare with CFEqual.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;

// Only the CF-type behaviour exists; the structs are markers that pick it.
typedef struct {
    int version;
} CFDictionaryKeyCallBacks;
typedef struct {
    int version;
} CFDictionaryValueCallBacks;
CF_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
CF_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

typedef void (*CFDictionaryApplierFunction)(const void* key, const void* value, void* context);

CF_EXPORT CFTypeID CFDictionaryGetTypeID(void);
CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                           const CFDictionaryKeyCallBacks* keyCallBacks,
                                                           const CFDictionaryValueCallBacks* valueCallBacks);
// Adds the pair only when the key is not there yet.
CF_EXPORT void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value);
// Adds the pair, or replaces the value of a key already there.
CF_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
CF_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key);
CF_EXPORT const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
CF_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
// Visits the pairs in the order they were added.
CF_EXPORT void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void* context);

CF_EXTERN_C_END
