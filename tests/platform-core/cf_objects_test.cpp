// Strings, dictionaries, numbers, UUIDs, reference counts and the factory
// instance registry.
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one reference, so that a failing assertion leaks nothing.
struct Ref {
    // Takes over the caller's reference without retaining it. Null is allowed, so the result of a
    // create call that may fail can go straight in.
    explicit Ref(CFTypeRef r) : ref(r) {}
    ~Ref() {
        if (ref) CFRelease(ref);
    }
    // A copy would release the same reference a second time.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    CFTypeRef ref;
    template <typename T>
    T as() const {
        // The cast is unchecked and adds no reference, so the result is good only while this Ref
        // lives.
        return static_cast<T>(ref);
    }
};

// The size includes the closing NUL. "<failed>" stands both for a buffer that is too small and for
// a character the encoding lacks; the tests below use it for the second.
std::string ToC(CFStringRef s, CFStringEncoding encoding, CFIndex size = 1024) {
    std::string buffer(size_t(size), '\0');
    if (!CFStringGetCString(s, buffer.data(), size, encoding)) return "<failed>";
    return buffer.c_str();
}

// The caller owns the result, which is null when the text is not valid UTF-8.
CFStringRef Utf8(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

}  // namespace

TEST(CFString, EveryMacRomanByteRoundTripsThroughUnicode) {
    std::string all;
    // Starts at 1 because a zero byte would end the C string.
    for (int b = 1; b < 256; ++b) all.push_back(char(b));
    Ref roman(CFStringCreateWithCString(kCFAllocatorDefault, all.c_str(), kCFStringEncodingMacRoman));
    ASSERT_NE(roman.ref, nullptr);
    // One UTF-16 unit for each byte, in the upper half too.
    EXPECT_EQ(CFStringGetLength(roman.as<CFStringRef>()), 255);
    EXPECT_EQ(ToC(roman.as<CFStringRef>(), kCFStringEncodingMacRoman), all);

    // Through UTF-8 and back: the upper half maps to 128 distinct characters.
    const std::string utf8 = ToC(roman.as<CFStringRef>(), kCFStringEncodingUTF8, 2048);
    Ref again(Utf8(utf8.c_str()));
    // If two bytes mapped to one character, the text could still compare equal here, but the way
    // back to Mac Roman below would return one byte for both.
    EXPECT_TRUE(CFEqual(again.ref, roman.ref));
    EXPECT_EQ(ToC(again.as<CFStringRef>(), kCFStringEncodingMacRoman), all);
}

TEST(CFString, MacRomanUpperHalfMapsToTheRightCharacters) {
    struct Case {
        unsigned char byte;
        const char* utf8;
    } cases[] = {
        {0x80, "\u00C4"}, {0x8E, "\u00E9"}, {0xA5, "\u2022"}, {0xAA, "\u2122"}, {0xB9, "\u03C0"}, {0xCA, "\u00A0"},
        {0xD2, "\u201C"}, {0xDB, "\u20AC"}, {0xDE, "\uFB01"}, {0xF0, "\uF8FF"}, {0xF5, "\u0131"}, {0xFF, "\u02C7"},
    };
    for (const Case& c : cases) {
        // A string of one byte and its NUL, so a wrong mapping is reported for exactly that byte.
        const char text[2] = {char(c.byte), 0};
        Ref s(CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingMacRoman));
        EXPECT_EQ(ToC(s.as<CFStringRef>(), kCFStringEncodingUTF8), c.utf8) << "byte " << int(c.byte);
    }
}

TEST(CFString, Utf8IsValidatedAndCountedInUtf16Units) {
    struct Case {
        const char* bytes;
        CFIndex length;  // -1: refused
    } cases[] = {
        {"plain", 5},
        {"\xE2\x82\xAC", 1},  // euro sign
        {"\xF0\x9F\x98\x80", 2},  // outside the BMP: a surrogate pair
        {"\xC0\x80", -1},  // overlong NUL
        {"\xE0\x80\xAF", -1},  // overlong slash
        {"\xED\xA0\x80", -1},  // a surrogate
        {"\xF4\x90\x80\x80", -1},  // above U+10FFFF
        {"\xE2\x82", -1},  // cut short
        {"a\x80z", -1},  // stray continuation byte
        {"\xFF", -1},
    };
    for (const Case& c : cases) {
        Ref s(Utf8(c.bytes));
        // A refused text gives a null reference, which Ref accepts and does not release.
        if (c.length < 0) {
            EXPECT_EQ(s.ref, nullptr) << c.bytes;
            continue;
        }
        ASSERT_NE(s.ref, nullptr) << c.bytes;
        // The length is neither bytes nor characters: the euro sign is 3 bytes and 1 unit, the
        // character outside the BMP 4 bytes and 2 units.
        EXPECT_EQ(CFStringGetLength(s.as<CFStringRef>()), c.length) << c.bytes;
        EXPECT_EQ(ToC(s.as<CFStringRef>(), kCFStringEncodingUTF8), c.bytes);
    }
}

TEST(CFString, GetCStringRefusesWhatDoesNotFit) {
    Ref abc(Utf8("abc"));
    char buffer[8] = "xxxxxxx";
    // "abc" needs 4 bytes with its NUL, so 3 is refused and 4 is just enough.
    EXPECT_FALSE(CFStringGetCString(abc.as<CFStringRef>(), buffer, 3, kCFStringEncodingUTF8));  // no room for the NUL
    EXPECT_TRUE(CFStringGetCString(abc.as<CFStringRef>(), buffer, 4, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "abc");

    // A character the target encoding lacks makes the whole conversion fail; no substitute such as
    // '?' is written.
    Ref han(Utf8("\xE4\xB8\xAD"));  // not in Mac Roman
    Ref eacute(Utf8("\xC3\xA9"));  // in Mac Roman, not in ASCII
    EXPECT_EQ(ToC(han.as<CFStringRef>(), kCFStringEncodingMacRoman), "<failed>");
    EXPECT_EQ(ToC(eacute.as<CFStringRef>(), kCFStringEncodingASCII), "<failed>");
    EXPECT_EQ(ToC(eacute.as<CFStringRef>(), kCFStringEncodingMacRoman), "\x8E");
    // Bytes above 0x7F are not ASCII, so creation fails instead of taking 0xE9 for a letter of
    // some other encoding.
    Ref high(CFStringCreateWithCString(kCFAllocatorDefault, "caf\xE9", kCFStringEncodingASCII));
    EXPECT_EQ(high.ref, nullptr);
}

TEST(CFString, CompareOrdersAndFoldsCase) {
    struct Case {
        const char* a;
        const char* b;
        CFStringCompareFlags flags;
        CFComparisonResult expected;
    } cases[] = {
        {"Olmar", "Olmar", 0, kCFCompareEqualTo},
        {"Olmar", "olmar", 0, kCFCompareLessThan},
        {"Olmar", "olmar", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"\xC3\x84rger", "\xC3\xA4RGER", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"Olm", "Olmar", 0, kCFCompareLessThan},
        {"Olmb", "Olmar", 0, kCFCompareGreaterThan},
        {"", "", 0, kCFCompareEqualTo},
    };
    // The first difference decides before length does: "Olmb" sorts after the longer "Olmar"
    // because b follows a. Length counts only when one text begins the other, as with "Olm".
    // Without folding, capital O (0x4F) comes before o (0x6F), and folding has to cover letters
    // beyond ASCII.
    for (const Case& c : cases) {
        Ref a(Utf8(c.a)), b(Utf8(c.b));
        EXPECT_EQ(CFStringCompare(a.as<CFStringRef>(), b.as<CFStringRef>(), c.flags), c.expected)
            << c.a << " / " << c.b;
    }
}

TEST(CFString, ConstantsAreInternedAndNeverFreed) {
    CFStringRef a = CFSTR("Kestrane");
    // Compares pointers, not text: the same literal must give the same object.
    EXPECT_EQ(a, CFSTR("Kestrane"));
    // The test owns no reference to give up, so an ordinary string would be freed by this loop.
    // The constant must still be readable afterwards.
    for (int i = 0; i < 5; ++i) CFRelease(a);
    EXPECT_EQ(ToC(a, kCFStringEncodingUTF8), "Kestrane");
    Ref made(Utf8("Kestrane"));
    EXPECT_TRUE(CFEqual(made.ref, a));
    // Equal objects must have equal hashes, or a constant could not find a dictionary entry stored
    // under a created string.
    EXPECT_EQ(CFHash(made.ref), CFHash(a));
    EXPECT_EQ(CFGetTypeID(a), CFStringGetTypeID());
}

TEST(CFDictionary, HoldsReferencesAndLooksUpByValue) {
    // These callbacks make the dictionary retain what it holds and compare keys by value. A
    // capacity of 0 sets no limit.
    Ref dict(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks));
    auto d = const_cast<CFMutableDictionaryRef>(dict.as<CFDictionaryRef>());
    CFStringRef key = Utf8("FireWire Vendor Name");
    CFStringRef value = Utf8("Kestrane");
    CFDictionaryAddValue(d, key, value);
    // One reference is the test's own and one the dictionary's.
    EXPECT_EQ(CFGetRetainCount(key), 2);
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFRelease(key);
    CFRelease(value);  // the dictionary keeps both alive

    Ref otherKey(Utf8("FireWire Vendor Name"));
    // The key is another object with the same text, so this lookup succeeds only through hash and
    // equality by value.
    EXPECT_EQ(CFDictionaryGetValue(d, otherKey.ref), value);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("FireWire Product Name")), nullptr);

    Ref replacement(Utf8("Other"));
    CFDictionaryAddValue(d, otherKey.ref, replacement.ref);  // add keeps the first value
    EXPECT_EQ(CFDictionaryGetValue(d, otherKey.ref), value);
    // The dictionary held the last reference to the old value, so the variable value must not be
    // used after this line.
    CFDictionarySetValue(d, otherKey.ref, replacement.ref);  // set replaces, freeing the old value
    EXPECT_EQ(CFDictionaryGetValue(d, otherKey.ref), replacement.ref);
    EXPECT_EQ(CFDictionaryGetCount(d), 1);

    int32_t n = 7;
    Ref number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &n));
    CFDictionaryAddValue(d, CFSTR("B"), number.ref);
    CFDictionaryAddValue(d, CFSTR("A"), number.ref);
    std::vector<std::string> order;
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // the context argument.
    CFDictionaryApplyFunction(
        d,
        [](const void* k, const void*, void* ctx) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(
                ToC(static_cast<CFStringRef>(k), kCFStringEncodingUTF8));
        },
        &order);
    // Entries come in the order they were added, B before A, and replacing a value did not move
    // its key.
    EXPECT_EQ(order, (std::vector<std::string>{"FireWire Vendor Name", "B", "A"}));

    CFDictionaryRemoveValue(d, CFSTR("B"));
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    // The reference held for "B" is gone; the test's own and the one for "A" remain.
    EXPECT_EQ(CFGetRetainCount(number.ref), 2);
}

TEST(CFNumber, ValuesConvertOnlyWhenExact) {
    // 2 to the 40th is 1099511627776, far above the int32_t maximum of 2147483647.
    const int64_t big = int64_t(1) << 40;
    const double half = 2.5, whole = 3.0;
    Ref fromBig(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &big));
    Ref fromHalf(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &half));
    Ref fromWhole(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &whole));

    int32_t i32 = 0;
    int64_t i64 = 0;
    double f64 = 0;
    // False means the value was changed on the way, not that nothing was written: the output still
    // receives the nearest number that fits.
    EXPECT_FALSE(CFNumberGetValue(fromBig.as<CFNumberRef>(), kCFNumberSInt32Type, &i32));
    EXPECT_EQ(i32, INT32_MAX);  // clamped, not wrapped
    EXPECT_TRUE(CFNumberGetValue(fromBig.as<CFNumberRef>(), kCFNumberSInt64Type, &i64));
    EXPECT_EQ(i64, big);
    // The fraction is cut off, 2.5 to 2, and the loss is reported as false. The double 3.0 below
    // loses nothing and so succeeds.
    EXPECT_FALSE(CFNumberGetValue(fromHalf.as<CFNumberRef>(), kCFNumberSInt32Type, &i32));
    EXPECT_EQ(i32, 2);
    EXPECT_TRUE(CFNumberGetValue(fromHalf.as<CFNumberRef>(), kCFNumberFloat64Type, &f64));
    EXPECT_EQ(f64, 2.5);
    EXPECT_TRUE(CFNumberGetValue(fromWhole.as<CFNumberRef>(), kCFNumberSInt32Type, &i32));
    EXPECT_EQ(i32, 3);

    const int32_t three = 3;
    Ref fromThree(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &three));
    // An integer 3 and a floating 3.0 are equal although stored differently, so their hashes have
    // to agree as well.
    EXPECT_TRUE(CFEqual(fromThree.ref, fromWhole.ref));
    EXPECT_EQ(CFHash(fromThree.ref), CFHash(fromWhole.ref));
    EXPECT_FALSE(CFEqual(fromThree.ref, fromHalf.ref));
}

TEST(CFUUID, EqualByValueAndConstantsInterned) {
    CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x66, 0xC0, 0x78, 0x8F, 0x53, 0xB2, 0x48,
                                                        0xC0, 0x8B, 0xEC, 0xD2, 0xA6, 0xD1, 0x83, 0x25, 0x50);
    // Asking again for the same bytes returns the very same object, so the pointers can be
    // compared.
    EXPECT_EQ(constant, CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x66, 0xC0, 0x78, 0x8F, 0x53, 0xB2, 0x48,
                                                       0xC0, 0x8B, 0xEC, 0xD2, 0xA6, 0xD1, 0x83, 0x25, 0x50));
    CFRelease(constant);  // does nothing to a constant

    Ref created(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, CFUUIDGetUUIDBytes(constant)));
    // Creating from bytes makes a new object even when a constant with that value exists; only
    // CFEqual sees them as the same.
    EXPECT_NE(created.ref, constant);
    EXPECT_TRUE(CFEqual(created.ref, constant));
    EXPECT_EQ(CFHash(created.ref), CFHash(constant));

    CFUUIDBytes bytes = CFUUIDGetUUIDBytes(constant);
    // Flips the lowest bit of the last byte, 0x50 to 0x51, so a comparison that stops early would
    // miss the difference.
    bytes.byte15 ^= 1;
    Ref different(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes));
    EXPECT_FALSE(CFEqual(different.ref, constant));

    Ref text(CFUUIDCreateString(kCFAllocatorDefault, constant));
    // Written in capitals, while reading accepts small letters too.
    EXPECT_EQ(ToC(text.as<CFStringRef>(), kCFStringEncodingUTF8), "66C0788F-53B2-48C0-8BEC-D2A6D1832550");
    Ref parsed(CFUUIDCreateFromString(kCFAllocatorDefault, CFSTR("66c0788f-53b2-48c0-8bec-d2a6d1832550")));
    EXPECT_TRUE(CFEqual(parsed.ref, constant));

    // In turn: nothing, no dashes, one digit short, one digit too many, a G among the digits, and
    // a plus where a dash belongs.
    for (const char* bad : {"", "66C0788F53B248C08BECD2A6D1832550", "66C0788F-53B2-48C0-8BEC-D2A6D183255",
                            "66C0788F-53B2-48C0-8BEC-D2A6D18325500", "66C0788G-53B2-48C0-8BEC-D2A6D1832550",
                            "66C0788F-53B2+48C0-8BEC-D2A6D1832550"}) {
        Ref s(Utf8(bad));
        Ref u(CFUUIDCreateFromString(kCFAllocatorDefault, s.as<CFStringRef>()));
        EXPECT_EQ(u.ref, nullptr) << bad;
    }
}

TEST(CFPlugIn, InstanceCountsPerFactoryByValue) {
    CFUUIDRef factory =
        CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    CFUUIDRef other =
        CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    // A separate object with the same bytes; instances added through it must count for the same
    // factory.
    Ref sameValue(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, CFUUIDGetUUIDBytes(factory)));

    CFPlugInAddInstanceForFactory(factory);
    CFPlugInAddInstanceForFactory(sameValue.as<CFUUIDRef>());
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(factory), 2);
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(other), 0);

    CFPlugInRemoveInstanceForFactory(other);  // never added: ignored
    CFPlugInRemoveInstanceForFactory(factory);
    CFPlugInRemoveInstanceForFactory(factory);
    CFPlugInRemoveInstanceForFactory(factory);  // one too many: stays at 0
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(factory), 0);
    // Had the count gone to -1 above, this would bring it to 0 instead of 1.
    CFPlugInAddInstanceForFactory(factory);
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(factory), 1);
    // Back to 0, which the total after the threads relies on.
    CFPlugInRemoveInstanceForFactory(factory);

    // From many threads at once the count stays exact.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each thread adds all of its instances before removing any, so the count cannot reach
            // the floor at 0, where a removal is ignored and the total would come out too high.
            for (int i = 0; i < 2000; ++i) CFPlugInAddInstanceForFactory(factory);
            for (int i = 0; i < 1999; ++i) CFPlugInRemoveInstanceForFactory(factory);
        });
    for (auto& t : threads) t.join();
    // Each of the 8 threads leaves 2000 - 1999 = 1 behind; a lost update would change the sum.
    EXPECT_EQ(CFPlugInGetInstanceCountForFactory(factory), 8);
}

TEST(CFBase, RetainAndReleaseAreAtomic) {
    CFStringRef s = Utf8("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([s] {
            // The test's own reference keeps the count at 1 or more throughout, so none of the
            // threads can free the string while another uses it.
            for (int i = 0; i < 20000; ++i) {
                CFRetain(s);
                CFRelease(s);
            }
        });
    for (auto& t : threads) t.join();
    // Read only after the joins. Every retain was paired with a release, so any other number means
    // an update was lost.
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);  // freed here, exactly once (AddressSanitizer checks)
    // A null reference must be let through without a crash.
    CFRelease(nullptr);
}
