// The JACK port names built from endpoint names: as they are while they fit,
// cut at a character with the unique ID kept when they do not.
#include "JackPortName.h"

#include <gtest/gtest.h>

namespace {

using olmar::midi::JackPortName;

TEST(JackPortName, FitsTheLimitKeepsTheEndAndTheID) {
    // Both strings are 300 bytes, but euro100 has only 100 characters, so a cut at an arbitrary
    // byte could split one.
    const std::string x300(300, 'x'), euro100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\u20ac";  // 3 bytes each
        return s;
    }();
    struct Case {
        const char* what;
        std::string name;
        int32_t id;
        const char* direction;
        // The ID is also added when this is false and the name has to be cut, because two long
        // names may share the part that is kept.
        bool withID;
        size_t limit;
        // Worked out in bytes: 243 x's and " in" make 246, one over 245. The ellipsis (3), " [5]"
        // (4) and " in" (3) take 10, which leaves 235. With euro100 and a limit of 101, 91 bytes
        // are left, and 90 is the last whole character.
        std::string expected;
    } cases[] = {
        {"as it is", "Loopback Port 1", 5, "in", false, 245, "Loopback Port 1 in"},
        {"shared name", "Loopback Port 1", 5, "in", true, 245, "Loopback Port 1 [5] in"},
        {"colon", "a:b", 5, "out", false, 245, "a-b out"},
        {"no name", "", 5, "in", false, 245, "endpoint in"},
        {"just fits", std::string(242, 'x'), 5, "in", false, 245, std::string(242, 'x') + " in"},
        {"a byte over", std::string(243, 'x'), 5, "in", false, 245, std::string(235, 'x') + "\u2026 [5] in"},
        {"300 characters", x300, -1811881367, "out", false, 245, std::string(224, 'x') + "\u2026 [-1811881367] out"},
        {"cut inside a character", euro100, 7, "in", false, 101, euro100.substr(0, 90) + "\u2026 [7] in"},
        {"spaces before the cut", "abc " + x300, 1, "in", false, 14, "abc\u2026 [1] in"},
    };
    for (const Case& c : cases) {
        const std::string name = JackPortName(c.name, c.id, c.direction, c.withID, c.limit);
        EXPECT_EQ(name, c.expected) << c.what;
        // Checks the table as well: an expected name longer than its limit fails here even when
        // the function returns it.
        EXPECT_LE(name.size(), c.limit) << c.what;
    }
}

}  // namespace
