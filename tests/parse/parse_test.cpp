// How the tools read numbers, hex bytes and options, and write hex.
#include "OlmarParse.h"

#include <gtest/gtest.h>

using namespace olmar;

// Checks the text parsing that the tools share, from single numbers through hex bytes to whole
// command lines. Numbers come back as an optional that is empty on bad input, while the hex and
// option parsers return false and fill in an error text. The tables pair each input with its exact
// result or its complaint, and hex is also written out and read back.
TEST(ParseNumber, DecimalOrHexAfter0xWithNothingAroundIt) {
    EXPECT_EQ(ParseNumber<uint32_t>("42"), 42u);
    EXPECT_EQ(ParseNumber<uint32_t>("0x2A"), 42u);
    EXPECT_EQ(ParseNumber<uint32_t>("010"), 10u) << "no octal";
    EXPECT_EQ(ParseNumber<uint32_t>("4294967295"), 4294967295u);
    // The lowest value has no positive counterpart in 64 bits, so reading the digits first and
    // negating afterwards would overflow.
    EXPECT_EQ(ParseNumber<int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(ParseNumber<int32_t>("-0x10"), -16);
    EXPECT_EQ(ParseNumber<double>("0.05"), 0.05);
    // 4294967296 is one more than 32 bits hold; it must be refused, not wrapped round to 0.
    for (const char* bad : {"", "-", "+1", " 1", "1 ", "1x", "0x", "0x-1", "4294967296", "-1", "1.5", "--1"})
        EXPECT_FALSE(ParseNumber<uint32_t>(bad).has_value()) << bad;
    for (const char* bad : {"-9223372036854775809", "--5", "-+5"})
        EXPECT_FALSE(ParseNumber<int64_t>(bad).has_value()) << bad;
    EXPECT_FALSE(ParseNumber<double>("1s").has_value());
    EXPECT_EQ(ParseNumber<uint32_t>("5", 1, 6), 5u);
    EXPECT_FALSE(ParseNumber<uint32_t>("7", 1, 6).has_value());
}

TEST(ParseHexBytes, PairsOfDigitsAnyNumberToAWord) {
    struct Case {
        std::vector<std::string> words;
        std::vector<uint8_t> bytes;  // empty: refused
        const char* why;
    };
    // A pair can't span two words: "9", "03C", "40" would join to six digits, yet the first word
    // is refused.
    const Case cases[] = {
        {{"90", "3C", "40"}, {0x90, 0x3C, 0x40}, ""},
        {{"903c40"}, {0x90, 0x3C, 0x40}, ""},
        {{" 90 3C\t", "40"}, {0x90, 0x3C, 0x40}, ""},
        {{"9", "03C", "40"}, {}, "malformed hex \"9\""},
        {{"90", "03C"}, {}, "malformed hex \"03C\""},
        {{"9G"}, {}, "malformed hex \"9G\""},
        {{"0x90"}, {}, "malformed hex \"0x90\""},
        {{""}, {}, "no bytes"},
        {{}, {}, "no bytes"},
    };
    for (const Case& c : cases) {
        // The byte already there shows that parsing appends. For "90", "03C" the first word is
        // good, but its 0x90 must not remain once the second fails.
        std::vector<uint8_t> out = {0xAA};
        std::string error;
        const bool ok = ParseHexBytes(c.words, &out, &error);
        EXPECT_EQ(ok, !c.bytes.empty()) << error;
        if (ok) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.bytes);
        } else {
            EXPECT_EQ(out, std::vector<uint8_t>{0xAA}) << "nothing appended when refused";
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
        }
    }
}

// Every byte written out and read back, in either case.
TEST(HexString, EveryByteInEitherCaseAndBack) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    for (const HexCase letters : {HexCase::kUpper, HexCase::kLower}) {
        const std::string text = HexString(all.data(), all.size(), letters);
        ASSERT_EQ(text.size(), 512u);
        // Two letters a byte, so byte 0x3C stands at position 120.
        EXPECT_EQ(text.substr(0x3C * 2, 2), letters == HexCase::kUpper ? "3C" : "3c");
        std::vector<uint8_t> back;
        std::string error;
        ASSERT_TRUE(ParseHexWord(text, &back, &error)) << error;
        EXPECT_EQ(back, all);
    }
    EXPECT_EQ(HexString(nullptr, 0), "");
    // Most of these are direct neighbours of the valid ranges in ASCII: / and : enclose the
    // digits, @ and G enclose A to F with a gap after F only at G itself, and ` and g do the same
    // for a to f.
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigit(c), -1) << c;
}

TEST(ParseOptions, SpaceOrEqualsFlagsOperandsAndTheirErrors) {
    const std::vector<OptionSpec> specs = {{"box", true, 'b'}, {"hold", false, 'H'}};
    ParsedOptions p;
    std::string error;
    ASSERT_TRUE(ParseOptions(
        {"a", "--box", "1", "--box=", "--hold", "-b", "2:0", "-b3", "-H", "-", "-17", "b", "--", "--box", "-x"}, specs,
        &p, &error))
        << error;
    using Pair = std::pair<std::string, std::string>;
    // "--box=" gives an empty value and is accepted, unlike a "--box" with nothing after it, which
    // is refused below.
    EXPECT_EQ(p.options,
              (std::vector<Pair>{{"box", "1"}, {"box", ""}, {"hold", ""}, {"box", "2:0"}, {"box", "3"}, {"hold", ""}}));
    // A dash alone and a dash before a digit are operands, and after "--" even --box and -x are.
    EXPECT_EQ(p.operands, (std::vector<std::string>{"a", "-", "-17", "b", "--box", "-x"}));
    EXPECT_TRUE(ParseOptions({"--box=a=b"}, specs, &p, &error));
    // The same `p` is used again, so a parse must replace the earlier options, and only the first
    // = separates name from value.
    EXPECT_EQ(p.options, (std::vector<Pair>{{"box", "a=b"}}));

    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"--colour"}, "unknown option --colour"},
        {{"--box"}, "--box needs a value"},
        {{"--hold=1"}, "--hold takes no value"},
        {{"-x"}, "unknown option -x"},
        {{"-b"}, "-b needs a value"},
        {{"-Hx"}, "-H takes no value"},
    };
    for (const auto& [args, why] : refused) {
        EXPECT_FALSE(ParseOptions(args, specs, &p, &error)) << why;
        EXPECT_EQ(error, why);
    }
}
