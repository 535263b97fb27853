/*
 * Keeps retained key and value pairs in a vector and looks keys up by walking it with CFEqual.
 * Calls that take a dictionary check its type first, and a null or an object of another type makes
 * them do nothing or return null or 0. A stored pair owns one reference to its key and one to its
 * value, given back on replacement, removal or destruction.
 */
#include "CFObject.h"

#include <utility>
#include <vector>

struct __CFDictionary : cf::Object {
    __CFDictionary() : Object(cf::kDictionaryTypeID) {}
    ~__CFDictionary() override {
        for (auto& pair : pairs) {
            CFRelease(pair.first);
            CFRelease(pair.second);
        }
    }

    // Insertion order, which CFDictionaryApplyFunction keeps; the system's
    // dictionaries hold a handful of keys, so a linear search is enough.
    std::vector<std::pair<CFTypeRef, CFTypeRef>> pairs;

    // Keys match by value, so a CFNumber 1 finds an entry stored under 1.0. The pointer is good
    // only until pairs next grows or shrinks.
    std::pair<CFTypeRef, CFTypeRef>* find(CFTypeRef key) {
        for (auto& pair : pairs)
            if (CFEqual(pair.first, key)) return &pair;
        return nullptr;
    }
};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};

namespace {

__CFDictionary* AsDictionary(CFDictionaryRef dict) {
    return cf::IsType(dict, cf::kDictionaryTypeID) ? static_cast<__CFDictionary*>(cf::AsMutableObject(dict)) : nullptr;
}

}  // namespace

CFTypeID CFDictionaryGetTypeID(void) { return cf::kDictionaryTypeID; }

// The arguments are ignored: every dictionary retains its contents and compares keys with CFEqual.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    return new __CFDictionary();
}

void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    __CFDictionary* d = AsDictionary(dict);
    // A key already present keeps its old value, unlike in CFDictionarySetValue.
    if (!d || !key || !value || d->find(key)) return;
    d->pairs.emplace_back(CFRetain(key), CFRetain(value));
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    __CFDictionary* d = AsDictionary(dict);
    if (!d || !key || !value) return;
    // Only the value is swapped; the entry keeps its first key object and its place in the order.
    if (auto* pair = d->find(key)) {
        CFTypeRef old = pair->second;
        pair->second = CFRetain(value);  // retain first: value may be the old one
        CFRelease(old);
        return;
    }
    d->pairs.emplace_back(CFRetain(key), CFRetain(value));
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
    __CFDictionary* d = AsDictionary(dict);
    if (!d || !key) return;
    for (auto it = d->pairs.begin(); it != d->pairs.end(); ++it) {
        if (CFEqual(it->first, key)) {
            // Copied out because erase ends the entry; releasing last means a destructor run by
            // CFRelease finds the entry already gone.
            auto pair = *it;
            d->pairs.erase(it);
            CFRelease(pair.first);
            CFRelease(pair.second);
            return;
        }
    }
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    __CFDictionary* d = AsDictionary(dict);
    if (!d || !key) return nullptr;
    auto* pair = d->find(key);
    // Not retained: a caller that keeps the value past its removal must retain it.
    return pair ? pair->second : nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
    __CFDictionary* d = AsDictionary(dict);
    return d ? CFIndex(d->pairs.size()) : 0;
}

void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void* context) {
    __CFDictionary* d = AsDictionary(dict);
    if (!d || !applier) return;
    // A copy, so that the applier cannot invalidate what is being walked.
    const auto pairs = d->pairs;
    for (const auto& pair : pairs) applier(pair.first, pair.second, context);
}
