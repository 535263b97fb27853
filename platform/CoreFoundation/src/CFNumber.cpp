/*
 * Stores a number as either a 64-bit integer or a double and converts it on reading. Creation
 * widens 32-bit input to 64 bits, so only these two forms exist. Equality, hashing and reads all
 * go through exactInteger, which lets an integer and a whole double of the same value behave as
 * one number.
 */
#include "CFObject.h"

#include <cmath>
#include <cstring>
#include <functional>

struct __CFNumber : cf::Object {
    explicit __CFNumber(int64_t v) : Object(cf::kNumberTypeID), isFloat(false), integer(v) {}
    explicit __CFNumber(double v) : Object(cf::kNumberTypeID), isFloat(true), real(v) {}

    // The integer this number is exactly, if it is one.
    bool exactInteger(int64_t* out) const {
        if (!isFloat) {
            *out = integer;
            return true;
        }
        // 2^63 itself does not fit; every double below it that is whole does.
        if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0) || std::trunc(real) != real) return false;
        *out = int64_t(real);
        return true;
    }

    bool equals(const Object* other) const override {
        const auto* o = static_cast<const __CFNumber*>(other);
        int64_t a = 0, b = 0;
        const bool ia = exactInteger(&a), ib = o->exactInteger(&b);
        // Compared as integers, so 1 equals 1.0, while 2^53+1 differs from the double 2^53.
        if (ia && ib) return a == b;
        if (ia != ib) return false;
        // Both are doubles here, since a stored integer always passes exactInteger; that makes
        // reading real valid on each side.
        return real == o->real;
    }

    // Takes the same route as equals, so 1 and 1.0 share a hash.
    CFHashCode hash() const override {
        int64_t i = 0;
        if (exactInteger(&i)) return CFHashCode(i);
        return std::hash<double>()(real);
    }

    const bool isFloat;
    union {
        int64_t integer;
        double real;
    };
};

CFTypeID CFNumberGetTypeID(void) { return cf::kNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    if (!valuePtr) return nullptr;
    switch (type) {
    case kCFNumberSInt32Type: {
        int32_t v;
        memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(int64_t(v));
    }
    case kCFNumberSInt64Type: {
        int64_t v;
        memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(v);
    }
    case kCFNumberFloat64Type: {
        double v;
        memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(v);
    }
    default: return nullptr;
    }
}

namespace {

// Truncates toward zero and clamps, so that no conversion is undefined.
int64_t ClampToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

}  // namespace

// For a known type the converted value is written even when the result is false: 3.7 read as
// SInt32 stores 3, and 2^40 stores INT32_MAX.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
    if (!cf::IsType(number, cf::kNumberTypeID) || !valuePtr) return false;
    const auto* n = static_cast<const __CFNumber*>(cf::AsObject(number));
    int64_t whole = 0;
    const bool isWhole = n->exactInteger(&whole);
    switch (type) {
    case kCFNumberSInt32Type: {
        const int64_t wide = isWhole ? whole : ClampToInt64(n->real);
        const int32_t v = int32_t(wide < INT32_MIN ? INT32_MIN : wide > INT32_MAX ? INT32_MAX : wide);
        memcpy(valuePtr, &v, sizeof v);
        return isWhole && wide == v;
    }
    case kCFNumberSInt64Type: {
        const int64_t v = isWhole ? whole : ClampToInt64(n->real);
        memcpy(valuePtr, &v, sizeof v);
        return isWhole;
    }
    case kCFNumberFloat64Type: {
        const double v = n->isFloat ? n->real : double(n->integer);
        memcpy(valuePtr, &v, sizeof v);
        // INT64_MAX rounds up to 2^63 as a double, and ClampToInt64 would turn that back into
        // INT64_MAX and pass it as exact, so the bound rejects it first. 2^53+1 becomes 2^53 and
        // fails the comparison.
        return n->isFloat || (v < 9223372036854775808.0 && ClampToInt64(v) == n->integer);
    }
    default: return false;
    }
}
