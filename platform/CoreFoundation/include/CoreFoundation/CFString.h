// Immutable strings. Text is held as Unicode; Mac Roman and UTF-8 are the
// encodings that C strings can be read from and written back to.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;
enum {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

typedef CFIndex CFStringCompareFlags;
enum { kCFCompareCaseInsensitive = 1 };

CF_EXPORT CFTypeID CFStringGetTypeID(void);

// Null when the bytes are not valid in the encoding.
CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cString, CFStringEncoding encoding);
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                              CFStringEncoding encoding, Boolean isExternalRepresentation);
CF_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef string);

// Number of UTF-16 code units.
CF_EXPORT CFIndex CFStringGetLength(CFStringRef string);
// Writes a zero-terminated C string; false when it does not fit or a
// character has no representation in the encoding.
CF_EXPORT Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);

// A string constant that lives for the whole process; retain and release
// do nothing to it. The literal is read as UTF-8.
CF_EXPORT CFStringRef __CFStringMakeConstantString(const char* cString);
#define CFSTR(literal) __CFStringMakeConstantString("" literal "")

CF_EXTERN_C_END
