// Every installed program has a page in man/, and each page names every
// option that the program's --help lists.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "TestSupport.h"

using namespace olmar::test;

namespace {

// The options a usage text names: "--name" and "-x" words.
std::set<std::string> Options(const std::string& text) {
    std::set<std::string> options;
    static const std::regex option("(^|[^A-Za-z0-9-])(--?[A-Za-z][A-Za-z0-9-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        options.insert((*it)[2]);
    return options;
}

// The page's text with roff's escaped hyphens and font changes taken out.
std::string PageText(const std::string& page) {
    std::string text = ReadFile(std::string(OLMAR_SOURCE_DIR) + "/man/" + page);
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
}

struct Page {
    const char* program;
    const char* page;
    bool hasHelp;  // the uninstaller takes no options: it asks at once
};

TEST(ManPages, EachPageNamesEveryOptionOfItsProgramsHelp) {
    const Page pages[] = {
        {"midiserver", "midiserver.1", true},
        {"midiclient", "midiclient.1", true},
        {"olmar-sim", "olmar-sim.1", true},
        {"Olmar Control", "Olmar Control.1", true},
        {"Olmar Uninstaller", "Olmar Uninstaller.1", false},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.program);
        const std::string text = PageText(p.page);
        ASSERT_NE(text.find(".SH NAME\n" + std::string(p.program) + " - "), std::string::npos) << text;
        if (!p.hasHelp) continue;
        std::string out, err;
        ASSERT_EQ(RunProgram({BinPath(p.program), "--help"}, &out, &err), 0) << err;
        const std::set<std::string> options = Options(out);
        EXPECT_TRUE(options.count("--help")) << out;
        const std::set<std::string> onPage = Options(text);
        for (const std::string& option : options) EXPECT_TRUE(onPage.count(option)) << option << " is not on the page";
    }
}

}  // namespace
