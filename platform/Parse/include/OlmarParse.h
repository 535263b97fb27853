// Numbers and hex bytes as the command-line tools read them.
//
// A number is decimal, or hex after "0x"; nothing may come before or after
// it, and it must fit the type asked for. Hex bytes are pairs of hex digits:
// several pairs may share a word ("903C40"), a word of odd length is refused.
#pragma once

#include <charconv>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace olmar {

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
    static_assert(std::is_arithmetic_v<T>);
    T value{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if constexpr (std::is_floating_point_v<T>) {
        auto [end, ec] = std::from_chars(first, last, value);
        if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
        return value;
    } else {
        int base = 10;
        bool negative = !text.empty() && text[0] == '-';
        if (negative && std::is_unsigned_v<T>) return std::nullopt;
        std::string_view digits = negative ? text.substr(1) : text;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        }
        // from_chars takes no sign of its own after a prefix, and no '+'.
        if (digits.empty() || digits[0] == '-' || digits[0] == '+') return std::nullopt;
        if (negative) {
            using Wide = std::make_unsigned_t<T>;
            Wide magnitude{};
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
            if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
            if (magnitude > Wide(std::numeric_limits<T>::max()) + 1) return std::nullopt;
            return T(Wide(0) - magnitude);
        }
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    }
}

// A number within [low, high].
template <typename T>
std::optional<T> ParseNumber(std::string_view text, T low, T high) {
    std::optional<T> v = ParseNumber<T>(text);
    if (!v || *v < low || *v > high) return std::nullopt;
    return v;
}

// The options and operands of a command line: "--name VALUE" or
// "--name=VALUE" for one that takes a value, "--name" for a flag, and where
// an option has a letter, "-l VALUE" or "-lVALUE" too ("-l" for a flag); "-"
// alone and "-" before a digit (a negative number) are operands; "--" ends
// the options. Options keep their order, so that one may be given more than
// once, and go by their long name.
struct OptionSpec {
    const char* name;  // without the dashes
    bool takesValue;
    char letter = 0;  // its short form, if any
};
struct ParsedOptions {
    std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a flag)
    std::vector<std::string> operands;
};
// False with a reason for an unknown option, a value missing or one given
// to a flag.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedOptions* out,
                  std::string* error);

// A hex digit's value, either case; -1 for any other character.
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class HexCase { kUpper, kLower };

// The two hex digits of a byte, the high one first.
inline void PutHex(uint8_t byte, char out[2], HexCase letters = HexCase::kUpper) {
    const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    out[0] = digits[byte >> 4];
    out[1] = digits[byte & 15];
}

// Bytes as pairs of hex digits, one after another.
inline std::string HexString(const void* bytes, size_t size, HexCase letters = HexCase::kUpper) {
    std::string out(2 * size, '0');
    for (size_t i = 0; i < size; ++i) PutHex(static_cast<const uint8_t*>(bytes)[i], &out[2 * i], letters);
    return out;
}

// The bytes of one word of hex pairs, appended to *out; false with a reason
// (and nothing appended) when the word is not pairs of hex digits.
bool ParseHexWord(std::string_view word, std::vector<uint8_t>* out, std::string* error);

// The bytes of words of hex pairs; a word may itself hold several, apart by
// spaces or tabs ("90 3C 40"). False with a reason when one is malformed or
// there are none.
bool ParseHexBytes(const std::vector<std::string>& words, std::vector<uint8_t>* out, std::string* error);

}  // namespace olmar
