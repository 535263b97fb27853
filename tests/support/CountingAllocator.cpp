#include "CountingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "Sanitizers.h"
#if OLMAR_THREAD_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
thread_local bool tIgnored = false;
void Count() {
    if (gCounting.load(std::memory_order_relaxed) && !tIgnored) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] void* Allocate(std::size_t size) {
    Count();
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) std::abort();
    return p;
}
}  // namespace

namespace olmar::test {

long AllocationsDuring(const std::function<void()>& work) {
    gAllocations = 0;
    gCounting = true;
    work();
    gCounting = false;
    return gAllocations.load();
}

void IgnoreAllocationsOnThisThread(bool ignored) { tIgnored = ignored; }

}  // namespace olmar::test

#if OLMAR_THREAD_SANITIZER
// ThreadSanitizer has an operator new of its own (clang links it in
// statically, so ours would clash) and its own malloc, which ours would
// bypass: its allocator's hook counts every allocation instead.
namespace {
void OnAllocate(const volatile void*, std::size_t) { Count(); }
void OnFree(const volatile void*) {}
const int gHooked = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree);
}  // namespace
#else
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// AddressSanitizer brings its own malloc; without it, count the C heap too.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    Count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    Count();
    return __libc_realloc(p, size);
}
}
#endif
#endif
