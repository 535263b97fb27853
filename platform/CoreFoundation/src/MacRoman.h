// The Mac OS Roman character set: bytes 0x00-0x7F are ASCII, the upper half
// maps to these Unicode characters (all in the Basic Multilingual Plane).
#pragma once

#include <cstdint>

namespace cf {

extern const char16_t kMacRomanUpperHalf[128];

// The Mac Roman byte for a Unicode character; false when it has none.
bool UnicodeToMacRoman(char16_t unit, uint8_t* byte);

}  // namespace cf
