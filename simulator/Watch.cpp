/*
 * Turns olmar-sim's status JSON into text for someone watching the MIDI ports, as a table or as a
 * single line. Both forms start from the same step, which flattens the attached boxes into one row
 * per port and works out rates by comparing two status texts. Nothing is kept between calls: the
 * caller holds the previous status and the elapsed seconds and passes them in. The table prints
 * the rows as they are, while the line adds up neighbouring rows of the same box.
 */
#include "Watch.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace olmar::sim {

namespace {

using nlohmann::json;

// Ports fills this by position, so the order of the fields matters. WatchLine also uses a copy to
// hold a box's totals.
struct PortView {
    int box, port;
    unsigned long long in, out, lost;
    double inRate, outRate;
    unsigned inFill, outFill;
};

// Bytes waiting in a ring whose indexes wrap at 1024. The mask undoes the wrap: writeIndex 5 and
// readIndex 1020 give 9. Equal indexes count as empty.
unsigned Fill(const json& ring) {
    const unsigned w = ring.value("writeIndex", 0u), r = ring.value("readIndex", 0u);
    return (w - r) & 1023u;
}

// The ports of the attached boxes; rates from the status before, if any.
std::vector<PortView> Ports(const std::string& status, const std::string& previous, double seconds) {
    // With exceptions off, malformed text yields a value that is not an object, and the result is
    // an empty list.
    const json now = json::parse(status, nullptr, false);
    const json before = previous.empty() ? json() : json::parse(previous, nullptr, false);
    std::vector<PortView> views;
    if (!now.is_object() || !now.contains("boxes")) return views;
    for (const json& box : now["boxes"]) {
        if (!box.value("attached", false)) continue;
        const int b = box.value("index", 0);
        for (const json& port : box["ports"]) {
            PortView v{b,
                       port.value("port", 0),
                       port.value("bytesIn", 0ull),
                       port.value("bytesOut", 0ull),
                       port.value("bytesLost", 0ull),
                       0,
                       0,
                       Fill(port["inRing"]),
                       Fill(port["outRing"])};
            // A first refresh has no earlier status and seconds of 0, so its rates stay 0 and
            // nothing is divided by zero.
            if (seconds > 0 && before.is_object() && before.contains("boxes") && size_t(b) < before["boxes"].size()) {
                const json& old = before["boxes"][size_t(b)]["ports"];
                if (size_t(v.port) < old.size()) {
                    const auto oldIn = old[size_t(v.port)].value("bytesIn", 0ull);
                    const auto oldOut = old[size_t(v.port)].value("bytesOut", 0ull);
                    // Going from 4000 to 5000 bytes in 2 seconds gives 500 a second. A counter
                    // lower than before, as after a restart, gives 0, because the unsigned
                    // difference would wrap to a huge number.
                    v.inRate = v.in >= oldIn ? double(v.in - oldIn) / seconds : 0;
                    v.outRate = v.out >= oldOut ? double(v.out - oldOut) / seconds : 0;
                }
            }
            views.push_back(v);
        }
    }
    return views;
}

}  // namespace

std::string WatchTable(const std::string& status, const std::string& previous, double seconds) {
    const std::vector<PortView> ports = Ports(status, previous, seconds);
    std::string out = "box port   in/s  out/s     bytes in    bytes out   lost  in ring  out ring\n";
    if (ports.empty()) return out + "(no unit attached)\n";
    char line[128];
    for (const PortView& p : ports) {
        // The widths line up with the heading and are minimums, so a larger number pushes its row
        // wider rather than being cut.
        std::snprintf(line, sizeof line, "%3d %4d %6.0f %6.0f %12llu %12llu %6llu %8u %9u\n", p.box, p.port, p.inRate,
                      p.outRate, p.in, p.out, p.lost, p.inFill, p.outFill);
        out += line;
    }
    return out;
}

std::string WatchLine(const std::string& status, const std::string& previous, double seconds) {
    const std::vector<PortView> ports = Ports(status, previous, seconds);
    if (ports.empty()) return "no unit attached";
    // One summary per box: what its ports add up to.
    std::string out;
    // The inner loop advances i, and it needs the ports of a box side by side, as Ports leaves
    // them. Rows of boxes 0, 0, 1 give one summary with n = 2 and another with n = 1.
    for (size_t i = 0; i < ports.size();) {
        PortView sum = ports[i];
        size_t n = 1;
        for (++i; i < ports.size() && ports[i].box == sum.box; ++i, ++n) {
            sum.in += ports[i].in, sum.out += ports[i].out, sum.lost += ports[i].lost;
            sum.inRate += ports[i].inRate, sum.outRate += ports[i].outRate;
            sum.inFill += ports[i].inFill, sum.outFill += ports[i].outFill;
        }
        char text[200];
        std::snprintf(text, sizeof text,
                      "%sbox %d (%zu ports): in %llu (%.0f/s) out %llu (%.0f/s) lost %llu, rings in %u out %u",
                      out.empty() ? "" : "; ", sum.box, n, sum.in, sum.inRate, sum.out, sum.outRate, sum.lost,
                      sum.inFill, sum.outFill);
        out += text;
    }
    return out;
}

}  // namespace olmar::sim
