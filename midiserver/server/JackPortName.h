// The short names of midiserver's JACK ports: the endpoint's name, then
// " [uniqueID]" when another endpoint of the setup shares the name, then
// " in" or " out". A name too long for JACK is cut at a character and ends
// with "…", and then always carries the unique ID, so that it stays unique
// and the same every time it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace olmar::midi {

// The longest full name ("client:port") that every JACK keeps whole:
// jackd2 (1.9.21) reports 321 through jack_port_name_size() but keeps 256
// bytes of a full name, and cuts the rest off without a word.
constexpr size_t kJackFullNameLimit = 255;

// `limit`: the bytes the short name may take.
inline std::string JackPortName(const std::string& name, int32_t uniqueID, const char* direction, bool withID,
                                size_t limit) {
    std::string base = name.empty() ? "endpoint" : name;
    for (char& c : base)
        if (c == ':') c = '-';  // ':' parts client and port in JACK's names
    const std::string id = " [" + std::to_string(uniqueID) + "]";
    const std::string end = std::string(" ") + direction;
    if (base.size() + (withID ? id.size() : 0) + end.size() <= limit) return base + (withID ? id : "") + end;

    static const std::string kEllipsis = "\u2026";
    const size_t tail = kEllipsis.size() + id.size() + end.size();
    size_t keep = limit > tail ? limit - tail : 0;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;  // not inside a character
    while (keep > 0 && base[keep - 1] == ' ') --keep;
    return base.substr(0, keep) + kEllipsis + id + end;
}

}  // namespace olmar::midi
