// olmar-sim beside the panel's tests, and small readers for the JSON that
// "olmar-sim status" prints.
#pragma once

#include <SimProcess.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// A number of the status report: a top-level one, else one of its
// settings (-1 when there is none).
inline long long JsonNumber(const std::string& text, const std::string& key) {
    const nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
    for (const nlohmann::json* j :
         {&status, status.is_object() && status.contains("settings") ? &status["settings"] : nullptr})
        if (j && j->is_object() && j->contains(key) && (*j)[key].is_number()) return (*j)[key].get<long long>();
    return -1;
}

// A field of box N in the status.
inline long long BoxField(const std::string& status, int box, const std::string& key) {
    const nlohmann::json j = nlohmann::json::parse(status, nullptr, false);
    if (!j.is_object() || !j["boxes"].is_array() || size_t(box) >= j["boxes"].size()) return -1;
    const nlohmann::json& b = j["boxes"][size_t(box)];
    return b.contains(key) && b[key].is_number() ? b[key].get<long long>() : -1;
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
    const nlohmann::json j = nlohmann::json::parse(status, nullptr, false);
    if (!j.is_object() || !j["calls"].is_array()) return calls;
    for (const nlohmann::json& c : j["calls"])
        calls.push_back({c["seq"].get<long long>(), c["selector"].get<int>(), c["input"].get<std::string>(),
                         c["result"].get<int>()});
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
