// Tables of command lines that a program refuses, and how each refusal is
// checked: its exit status, and what it says on standard error.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace olmar::test {

struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string says;  // found in what it wrote to standard error
};

// Every line of TEXT begins with PREFIX (a program's name and ": ").
inline void ExpectEachLineBegins(const std::string& text, const std::string& prefix) {
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
        EXPECT_EQ(text.compare(at, prefix.size(), prefix), 0) << text;
}

// RUN runs one command line: its exit status, what it wrote to standard error in *err.
inline void ExpectRefusals(const std::vector<Refusal>& refusals,
                           const std::function<int(const std::vector<std::string>& args, std::string* err)>& run) {
    for (const Refusal& r : refusals) {
        std::string shown;  // long arguments cut short
        for (const std::string& a : r.args) shown += (shown.empty() ? "" : " ") + a.substr(0, 40);
        SCOPED_TRACE(shown);
        std::string err;
        EXPECT_EQ(run(r.args, &err), r.status);
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
    }
}

}  // namespace olmar::test
