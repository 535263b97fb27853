// Counting every allocation a test program makes, for the tests that show a
// path allocates nothing. A program gets the counting allocator by listing
// CountingAllocator.cpp among its sources (the replacement operator new must
// be linked into the program itself).
#pragma once

#include <functional>

namespace olmar::test {

// The allocations made while `work` runs, on every thread but those that
// said IgnoreAllocationsOnThisThread(true).
long AllocationsDuring(const std::function<void()>& work);
// Allocations on this thread, from now on, are not counted (or are again).
void IgnoreAllocationsOnThisThread(bool ignored);

}  // namespace olmar::test
