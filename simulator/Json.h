// The JSON that olmar-sim prints (the status report, the monitor's lines),
// all of it written by nlohmann::json.
#pragma once

#include "OlmarParse.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace olmar::sim {

// Keys stay in the order they were added.
using Json = nlohmann::ordered_json;

// Indented, plain ASCII: names may hold any bytes, and ones that are not
// UTF-8 come out as U+FFFD.
inline std::string JsonText(const Json& j) { return j.dump(2, ' ', true, Json::error_handler_t::replace) + "\n"; }

// A flat object on one line, as {"a": 1, "b": "x"}.
inline std::string JsonLine(const Json& j) {
    // Indented by nothing, each member starts a line of its own; the line
    // breaks of the layout are the only ones (strings escape theirs).
    const std::string text = j.dump(0, ' ', true, Json::error_handler_t::replace);
    std::string line;
    line.reserve(text.size() + 1);
    for (char c : text) {
        if (c != '\n')
            line += c;
        else if (!line.empty() && line.back() == ',')
            line += ' ';
    }
    return line + "\n";
}

inline std::string Hex(const uint8_t* p, size_t n) { return olmar::HexString(p, n, olmar::HexCase::kLower); }

inline std::string Hex64(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace olmar::sim
