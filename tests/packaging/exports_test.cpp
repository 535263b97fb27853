// The stand-in libraries export C names only, each under the platform's
// symbol version: a C++ name (mangled, "_Z...") in a dynamic symbol table
// ties midiserver and the drivers to one compiler's ABI.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace olmar::test;

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

TEST(Exports, EachStandInLibraryExportsVersionedCNamesOnly) {
    const std::vector<std::string> libraries = Split(OLMAR_STAND_INS, '|');
    ASSERT_FALSE(libraries.empty());
    const std::string version = "@@OLMAR_PLATFORM_" + std::to_string(OLMAR_PLATFORM_ABI);
    for (const std::string& library : libraries) {
        SCOPED_TRACE(library);
        std::string out, err;
        ASSERT_EQ(RunProgram({OLMAR_NM, "-D", "--defined-only", library}, &out, &err), 0) << err;
        size_t names = 0;
        for (const std::string& line : Split(out, '\n')) {
            const std::vector<std::string> fields = Split(line, ' ');
            ASSERT_EQ(fields.size(), 3u) << line;
            const std::string& name = fields[2];
            if (name == version.substr(2)) continue;  // the version's own entry
            ++names;
            EXPECT_NE(name.rfind("_Z", 0), 0u) << "a C++ name is exported: " << name;
            EXPECT_NE(name.find(version), std::string::npos) << "exported without the version: " << name;
        }
        EXPECT_GT(names, 0u);
    }
}

}  // namespace
