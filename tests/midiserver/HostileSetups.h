// Saved setups that cannot be used, each with words of the reason given for
// it: the loader refuses each whole, and midiserver sets each aside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace olmar::test {

// A binary list of `count` arrays, each holding the object `next(i)` (none
// when that is count), so nesting and cycles can be made at will.
template <typename Next>
std::string BinaryArrays(uint32_t count, Next next) {
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += char(v >> shift);
    };
    for (uint32_t i = 0; i < count; ++i) {
        offsets.push_back(uint32_t(out.size()));
        const uint32_t child = next(i);
        if (child >= count) {
            out += '\xA0';
        } else {
            out += '\xA1';
            be32(child);
        }
    }
    const uint32_t table = uint32_t(out.size());
    for (uint32_t offset : offsets) be32(offset);
    out += std::string(6, '\0') + '\x04' + '\x04';
    out += std::string(4, '\0');
    be32(count);
    out += std::string(8, '\0');  // the top object: 0
    out += std::string(4, '\0');
    be32(table);
    return out;
}

struct HostileSetup {
    const char* what;
    std::string text;
    const char* reason;
};

inline std::vector<HostileSetup> HostileSetups() {
    const std::string nul =
        std::string(
            "<plist version=\"1.0\"><dict><key>version</key><integer>1</integer><key>devices</key><array><dict>"
            "<key>uniqueID</key><integer>5</integer><key>properties</key><dict/><key>driver</key><string>a") +
        '\0' + "b</string><key>entities</key><array/></dict></array></dict></plist>";
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    std::string dangling = BinaryArrays(2, [](uint32_t i) { return i + 1; });
    dangling[12] = '\xFF';  // the first array's reference
    return {
        {"empty", "", "empty"},
        {"no property list", "not a setup at all", "not a property list"},
        {"NUL in a string", nul, "NUL byte"},
        {"deep XML", "<plist version=\"1.0\">" + deep, "nest deeper than"},
        {"deep binary", BinaryArrays(200000, [](uint32_t i) { return i + 1; }), "nest deeper than"},
        {"binary cycle", BinaryArrays(3, [](uint32_t i) { return (i + 1) % 3; }), "nest deeper than"},
        {"binary reference to no object", dangling, "malformed"},
        {"binary trailer cut off", dangling.substr(0, dangling.size() - 8), "malformed"},
    };
}

}  // namespace olmar::test
