/*
 * Implements strings as immutable UTF-16 text inside reference-counted objects, and converts them
 * to and from UTF-8, Mac Roman and ASCII. Incoming bytes pass through Decode into a new object;
 * outgoing text passes through Encode into a temporary buffer before reaching the caller. The
 * public functions read text through TextOf, which checks the type first, so a wrong object reads
 * as empty text. Constant strings take a separate path: they are decoded leniently, made immortal
 * and shared through one mutex-guarded table.
 */
#include "CFObject.h"
#include "MacRoman.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

struct __CFString : cf::Object {
    __CFString(std::u16string utf16, bool isImmortal) : Object(cf::kStringTypeID, isImmortal), text(std::move(utf16)) {}

    // The cast is unchecked, so the caller must already know that other is a string.
    bool equals(const Object* other) const override { return text == static_cast<const __CFString*>(other)->text; }
    // Hashes the same text that equals compares, so equal strings get equal hashes.
    CFHashCode hash() const override { return std::hash<std::u16string>()(text); }

    const std::u16string text;  // UTF-16, as CFStringGetLength counts it
};

namespace {

// Code points above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its top bits
// 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
void AppendCodePoint(std::u16string* out, char32_t cp) {
    if (cp < 0x10000) {
        out->push_back(char16_t(cp));
    } else {
        cp -= 0x10000;
        out->push_back(char16_t(0xD800 + (cp >> 10)));
        out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// With `lossy`, each bad sequence becomes U+FFFD instead of failing.
bool DecodeUTF8(const uint8_t* bytes, size_t size, std::u16string* out, bool lossy) {
    size_t i = 0;
    while (i < size) {
        const uint8_t b = bytes[i];
        char32_t cp = 0;
        size_t extra = 0;
        // Smallest code point that needs this sequence length. Without it the overlong pair C0 80
        // would decode to U+0000.
        char32_t min = 0;
        if (b < 0x80) {
            out->push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, extra = 1, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, extra = 2, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, extra = 3, min = 0x10000;
        } else {
            // Marks a byte that cannot start a sequence: a stray continuation byte, or F8 and
            // above.
            extra = SIZE_MAX;
        }
        // Subtracting cannot wrap because i < size, and it ensures the continuation bytes lie
        // inside the input before they are read.
        bool ok = extra != SIZE_MAX && size - i > extra;
        if (ok) {
            for (size_t k = 1; k <= extra; ++k) {
                if ((bytes[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (bytes[i + k] & 0x3F);
            }
        }
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            if (!lossy) return false;
            out->push_back(0xFFFD);
            // Resume one byte on, not past the whole sequence, so a valid character after a broken
            // lead byte survives. A cut-off E2 82 at the end therefore yields two U+FFFD.
            ++i;
            continue;
        }
        AppendCodePoint(out, cp);
        i += extra + 1;
    }
    return true;
}

bool Decode(const uint8_t* bytes, size_t size, CFStringEncoding encoding, std::u16string* out) {
    switch (encoding) {
    case kCFStringEncodingUTF8: return DecodeUTF8(bytes, size, out, false);
    case kCFStringEncodingMacRoman:
        // Cannot fail: the lower half is ASCII and each byte from 0x80 up has a table index from 0
        // to 127.
        for (size_t i = 0; i < size; ++i)
            out->push_back(bytes[i] < 0x80 ? char16_t(bytes[i]) : cf::kMacRomanUpperHalf[bytes[i] - 0x80]);
        return true;
    case kCFStringEncodingASCII:
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] >= 0x80) return false;
            out->push_back(bytes[i]);
        }
        return true;
    default: return false;
    }
}

bool EncodeUTF8(const std::u16string& text, std::string* out) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // Joins a high surrogate with the low one after it, reversing AppendCodePoint: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra increment skips the low half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            return false;  // a lone surrogate has no UTF-8 form
        }
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

bool Encode(const std::u16string& text, CFStringEncoding encoding, std::string* out) {
    switch (encoding) {
    case kCFStringEncodingUTF8: return EncodeUTF8(text, out);
    case kCFStringEncodingMacRoman:
        for (char16_t unit : text) {
            uint8_t byte = 0;
            // One unit at a time; a character with no Mac Roman form fails the whole conversion,
            // with no substitute written.
            if (!cf::UnicodeToMacRoman(unit, &byte)) return false;
            out->push_back(char(byte));
        }
        return true;
    case kCFStringEncodingASCII:
        for (char16_t unit : text) {
            if (unit >= 0x80) return false;
            out->push_back(char(unit));
        }
        return true;
    default: return false;
    }
}

char16_t FoldCase(char16_t c) {
    if (c >= 'A' && c <= 'Z') return char16_t(c + 32);
    // Latin-1 capitals, the ones Mac Roman names carry (not the multiplication sign).
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
    // Everything else compares as is, including U+00DF, which has no capital 32 below it.
    return c;
}

// The reference points into the string object itself, so it is valid only while that object lives.
const std::u16string& TextOf(CFStringRef s) {
    static const std::u16string empty;
    return cf::IsType(s, cf::kStringTypeID) ? static_cast<const __CFString*>(cf::AsObject(s))->text : empty;
}

}  // namespace

namespace cf {

std::string StringToUTF8(CFStringRef string) {
    std::string out;
    EncodeUTF8(TextOf(string), &out);
    return out;
}

}  // namespace cf

CFTypeID CFStringGetTypeID(void) { return cf::kStringTypeID; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean) {
    // Null bytes are accepted with a zero count and give an empty string. Rejecting negative
    // counts first keeps the size_t cast from producing a huge size.
    if (numBytes < 0 || (!bytes && numBytes > 0)) return nullptr;
    std::u16string text;
    if (!Decode(bytes, size_t(numBytes), encoding, &text)) return nullptr;
    return new __CFString(std::move(text), false);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cString, CFStringEncoding encoding) {
    if (!cString) return nullptr;
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cString), CFIndex(strlen(cString)), encoding,
                                   false);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
    if (!cf::IsType(string, cf::kStringTypeID)) return nullptr;
    return static_cast<CFStringRef>(CFRetain(string));  // immutable, so the copy can be the string itself
}

CFIndex CFStringGetLength(CFStringRef string) { return CFIndex(TextOf(string).size()); }

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!cf::IsType(string, cf::kStringTypeID) || !buffer || bufferSize <= 0) return false;
    std::string out;
    // Encoding into a temporary first means the caller's buffer is untouched on failure. The extra
    // byte is for the terminator: "abc" needs a bufferSize of at least 4.
    if (!Encode(TextOf(string), encoding, &out) || out.size() + 1 > size_t(bufferSize)) return false;
    memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = '\0';
    return true;
}

// The result leaves out the terminator, so a buffer for CFStringGetCString needs one byte more.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) return 0;
    // One UTF-16 unit needs at most 3 bytes of UTF-8 (a pair needs 4 for 2 units).
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
    const std::u16string& x = TextOf(a);
    const std::u16string& y = TextOf(b);
    const bool fold = options & kCFCompareCaseInsensitive;
    const size_t n = std::min(x.size(), y.size());
    // Orders by UTF-16 unit value, with no locale rules; the first differing unit decides. If the
    // shared prefix matches, the shorter string sorts first.
    for (size_t i = 0; i < n; ++i) {
        const char16_t cx = fold ? FoldCase(x[i]) : x[i];
        const char16_t cy = fold ? FoldCase(y[i]) : y[i];
        if (cx != cy) return cx < cy ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (x.size() == y.size()) return kCFCompareEqualTo;
    return x.size() < y.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

CFStringRef __CFStringMakeConstantString(const char* cString) {
    if (!cString) cString = "";
    // Never freed, and held from a never-freed map so that leak checkers see them.
    static std::mutex lock;
    static auto* constants = new std::unordered_map<std::string, __CFString*>();
    // Held across both lookup and insert, so two threads asking for the same new text cannot
    // create two objects.
    std::lock_guard<std::mutex> guard(lock);
    // Keyed by the bytes, not the pointer, so equal literals at different addresses get the same
    // object.
    auto it = constants->find(cString);
    if (it != constants->end()) return it->second;
    std::u16string text;
    // Lossy decoding cannot fail, so a constant with malformed bytes still yields a string.
    DecodeUTF8(reinterpret_cast<const uint8_t*>(cString), strlen(cString), &text, true);
    __CFString* s = new __CFString(std::move(text), true);
    constants->emplace(cString, s);
    return s;
}
