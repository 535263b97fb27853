/*
 * Counts references and answers equality, hash and type queries through the common cf::Object
 * head, leaving per-type behaviour to its virtual methods, and reads the monotonic clock that run
 * loop timers are also measured against.
 */
#include "CFObject.h"

#include <climits>
#include <time.h>

namespace cf {

int64_t MonotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace cf

struct __CFAllocator {
    int unused;
};
static const __CFAllocator gDefaultAllocator{0};
const CFAllocatorRef kCFAllocatorDefault = &gDefaultAllocator;

CFTypeRef CFRetain(CFTypeRef object) {
    if (!object) return nullptr;
    cf::Object* o = cf::AsMutableObject(object);
    // Relaxed is enough here: the caller already holds a reference, so the object cannot be freed
    // meanwhile.
    if (!o->immortal) o->refCount.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) {
    if (!object) return;
    cf::Object* o = cf::AsMutableObject(object);
    if (o->immortal) return;
    // acq_rel: the thread that frees sees every write made before the other releases.
    if (o->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
    if (!object) return 0;
    const cf::Object* o = cf::AsObject(object);
    return o->immortal ? CFIndex(LONG_MAX) : o->refCount.load(std::memory_order_relaxed);
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    if (a == b) return true;
    if (!a || !b) return false;
    const cf::Object* x = cf::AsObject(a);
    const cf::Object* y = cf::AsObject(b);
    // An equals override may cast its argument to its own type, as __CFNumber's does, so the types
    // must match first.
    if (x->typeID != y->typeID) return false;
    return x->equals(y);
}

CFHashCode CFHash(CFTypeRef object) { return object ? cf::AsObject(object)->hash() : 0; }

CFTypeID CFGetTypeID(CFTypeRef object) { return object ? cf::AsObject(object)->typeID : 0; }

// Seconds on the monotonic clock, not a calendar date: 1500000000 ns reads as 1.5.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) { return double(cf::MonotonicNanos()) * 1e-9; }
