// olmar-sim beside the panel's tests, and small readers for the JSON that
// "olmar-sim status" prints.
#pragma once

#include <SimProcess.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace olmar::test {

// Commands that must succeed, and the status report as text for the
// readers below.
class Sim : public SimProcess {
public:
    using SimProcess::SimProcess;

    // Runs "olmar-sim ARGS..." against this sim; its standard output.
    std::string Command(const std::vector<std::string>& args) const {
        std::string out, err;
        int status = command(args, &out, &err);
        EXPECT_EQ(status, 0) << "olmar-sim " << args[0] << ": " << err;
        return out;
    }
    std::string Status() const { return Command({"status"}); }
};

// The first number after "key": in text (or -1 when there is none).
inline long long JsonNumber(const std::string& text, const std::string& key) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return std::stoll(m[1]);
    return -1;
}

// A field of box N in the status.
inline long long BoxField(const std::string& status, int box, const std::string& key) {
    size_t at = status.find("{\"index\": " + std::to_string(box) + ",");
    if (at == std::string::npos) return -1;
    return JsonNumber(status.substr(at, status.find('}', at) - at), key);
}

struct LoggedCall {
    long long seq;
    int selector;
    std::string input;  // hex
    int result;
};

// The calls that the sim logged, oldest first.
inline std::vector<LoggedCall> Calls(const std::string& status) {
    std::vector<LoggedCall> calls;
    std::regex entry(
        "\\{\"seq\": ([0-9]+), [^{}]*?\"selector\": ([0-9]+), [^{}]*?\"input\": \"([0-9a-f]*)\"[^{}]*?"
        "\"result\": (-?[0-9]+)\\}");
    for (auto it = std::sregex_iterator(status.begin(), status.end(), entry); it != std::sregex_iterator(); ++it)
        calls.push_back({std::stoll((*it)[1]), std::stoi((*it)[2]), (*it)[3], std::stoi((*it)[4])});
    return calls;
}

// The calls logged after sequence number `after`.
inline std::vector<LoggedCall> CallsAfter(const std::string& status, long long after) {
    std::vector<LoggedCall> all = Calls(status), later;
    for (const LoggedCall& c : all)
        if (c.seq > after) later.push_back(c);
    return later;
}

}  // namespace olmar::test
