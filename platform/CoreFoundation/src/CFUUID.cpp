/*
 * Represents UUIDs as immutable 16-byte objects and converts them to and from raw bytes and text.
 * Creating one from bytes or text makes a new object per call, while constant UUIDs come from a
 * mutex-guarded map, so that the same bytes give the same pointer. Functions that read a UUID's
 * value go through AsUUID, which checks the type before the cast and turns a mismatch into null.
 */
#include "CFObject.h"
#include "OlmarParse.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

using UUIDValue = std::array<uint8_t, 16>;

struct __CFUUID : cf::Object {
    __CFUUID(const UUIDValue& bytes, bool isImmortal) : Object(cf::kUUIDTypeID, isImmortal), value(bytes) {}

    // Casts without a check, so the caller must already know that the other object is a UUID.
    bool equals(const Object* other) const override { return value == static_cast<const __CFUUID*>(other)->value; }
    // Equal values hash alike; leading bytes 1 and 2 make h = 1 * 131 + 2 = 133.
    CFHashCode hash() const override {
        CFHashCode h = 0;
        for (uint8_t b : value) h = h * 131 + b;
        return h;
    }

    const UUIDValue value;
};

namespace {

UUIDValue FromBytes(const CFUUIDBytes& bytes) {
    UUIDValue v;
    static_assert(sizeof bytes == 16, "CFUUIDBytes is 16 bytes");
    memcpy(v.data(), &bytes, 16);
    return v;
}

const __CFUUID* AsUUID(CFUUIDRef uuid) {
    return cf::IsType(uuid, cf::kUUIDTypeID) ? static_cast<const __CFUUID*>(cf::AsObject(uuid)) : nullptr;
}

}  // namespace

CFTypeID CFUUIDGetTypeID(void) { return cf::kUUIDTypeID; }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
    const UUIDValue value{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    // Interned for the process; the map is never freed so leak checkers see the objects.
    static std::mutex lock;
    static auto* constants = new std::map<UUIDValue, __CFUUID*>();
    // Held over both lookup and insert, or two threads could each make an object for the same
    // bytes.
    std::lock_guard<std::mutex> guard(lock);
    auto it = constants->find(value);
    if (it != constants->end()) return it->second;
    auto* uuid = new __CFUUID(value, true);
    constants->emplace(value, uuid);
    return uuid;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new __CFUUID(FromBytes(bytes), false); }

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef text) {
    const std::string s = cf::StringToUTF8(text);
    // 8-4-4-4-12 hex digits.
    if (s.size() != 36) return nullptr;
    UUIDValue value{};
    size_t byte = 0;
    for (size_t i = 0; i < s.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return nullptr;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair never straddles a dash; the last pair
        // starts at 34, which keeps s[i + 1] in range.
        const int hi = olmar::HexDigit(s[i]), lo = olmar::HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        value[byte++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    return new __CFUUID(value, false);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid) {
    const __CFUUID* u = AsUUID(uuid);
    if (!u) return nullptr;
    // 32 digits, 4 dashes and the terminator.
    char text[37];
    size_t n = 0;
    for (size_t i = 0; i < 16; ++i) {
        // These dashes land at 8, 13, 18 and 23, where CFUUIDCreateFromString expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        olmar::PutHex(u->value[i], text + n);
        n += 2;
    }
    text[n] = '\0';
    return CFStringCreateWithCString(alloc, text, kCFStringEncodingASCII);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    // Stays all zero when AsUUID returns null.
    CFUUIDBytes bytes{};
    if (const __CFUUID* u = AsUUID(uuid)) memcpy(&bytes, u->value.data(), 16);
    return bytes;
}
