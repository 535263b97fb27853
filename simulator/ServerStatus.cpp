// olmar-sim's status document: the settings, the units and their ports'
// rings and counters, the connections, the last method calls, the faults
// and the engine, as `olmar-sim status` prints it.
#include "Server.h"

#include "Json.h"

#include <algorithm>

using namespace olmar::iokit;
using namespace Kestrane;

namespace olmar::sim {

namespace {

// The form is taken from the logged request, so it can be a number outside the three known ones;
// the default keeps such a call in the report.
const char* FormName(uint32_t form) {
    switch (form) {
    case kFormScalarIScalarO: return "ScalarIScalarO";
    case kFormScalarIStructureO: return "ScalarIStructureO";
    case kFormStructureIStructureO: return "StructureIStructureO";
    default: return "unknown";
    }
}

// A fault that is not set appears as null rather than being left out, so these four keys are
// present in every report.
Json FaultsJson(const Faults& f) {
    Json failing = Json::object();
    // Codes in hex, as IOReturn values are written and `fault fail` takes them.
    for (const auto& [selector, code] : f.failingSelectors) failing[std::to_string(selector)] = Hex64(uint32_t(code));
    return {{"version", f.version ? Json(*f.version) : Json()},
            {"failingSelectors", std::move(failing)},
            {"mapSize", f.mapSize ? Json(*f.mapSize) : Json()},
            {"numBoxes", f.numBoxes ? Json(*f.numBoxes) : Json()}};
}

Json PortsJson(const Device& device, const Engine& engine, int box) {
    const MidiEngine& midi = engine.Midi();
    const Box& b = device.boxes[box];
    // Ports are listed up to the larger of the two counts, so a unit with 2 outs and 4 ins gets
    // rows 0 to 3, and rows 2 and 3 show an out ring although the unit has no such out.
    uint32_t n = std::max(b.outPorts, b.inPorts);
    Json ports = Json::array();
    // The second bound holds the port number below kMaxPorts whatever the unit's counts say, so
    // the counters and ring offsets are not asked for a port beyond it.
    for (uint32_t p = 0; p < n && p < uint32_t(kMaxPorts); ++p) {
        const PortCounters& c = midi.Counters(box, int(p));
        auto ring = [&](uint32_t direction) {
            uint32_t number = RingNumber(direction, uint32_t(box), p);
            const auto* r =
                reinterpret_cast<const MIDIRingBuffer*>(engine.Memory() + RingOffset(direction, uint32_t(box), p));
            // The indexes lie in memory that clients map and may change at this moment, hence the
            // atomic loads. Each value is whole, but the two are read one after the other, so the
            // pair may not belong to a single instant.
            return Json{{"ring", number},
                        {"writeIndex", __atomic_load_n(&r->writeIndex, __ATOMIC_ACQUIRE)},
                        {"readIndex", __atomic_load_n(&r->readIndex, __ATOMIC_ACQUIRE)},
                        {"faulted", midi.Faulted(number)}};
        };
        // The bytes are kept in a local because Hex is given a pointer and a length; two calls of
        // RecentOut() could take them from two different vectors.
        std::vector<uint8_t> recent = c.RecentOut();
        ports.push_back(Json{{"port", p},
                             {"bytesIn", c.bytesIn},
                             {"bytesOut", c.bytesOut},
                             {"bytesLost", c.bytesLost},
                             {"recentOut", Hex(recent.data(), recent.size())},
                             {"inRing", ring(kDirectionInput)},
                             {"outRing", ring(kDirectionOutput)}});
    }
    return ports;
}

Json BoxesJson(const Device& device, const Engine& engine) {
    const Settings& st = device.settings;
    Json boxes = Json::array();
    // Detached units are listed too, so an entry's place in the array equals its box number. The
    // three setting codes are the device's own and repeat in each entry, while rbusSource is read
    // from the unit's registers.
    for (int b = 0; b < kMaxBoxes; ++b) {
        const Box& box = device.boxes[b];
        boxes.push_back(Json{{"index", b},
                             {"attached", box.attached},
                             {"name", device.BoxName(b)},
                             {"bufferSizeCode", st.bufferSizeCode},
                             {"clockSourceCode", st.clockSourceCode},
                             {"sampleRateCode", st.sampleRateCode},
                             {"rbusSource", box.registers[kRBUSSourceRegister][0]},
                             {"outPorts", box.outPorts},
                             {"inPorts", box.inPorts},
                             {"loopback", engine.Midi().Loopback(b)},
                             {"ports", PortsJson(device, engine, b)}});
    }
    return boxes;
}

Json ConnectionsJson(const SessionList& sessions) {
    Json connections = Json::array();
    for (const auto& s : sessions) {
        // Sessions in other roles, such as notification ports and monitors, are passed over;
        // Status counts the ports separately.
        if (s->role != Session::kUserClient) continue;
        Json callbacks = Json::array();
        // Addresses are written as hex text because many JSON readers hold numbers as doubles,
        // which lose low bits above 2^53.
        for (auto [cb, ref] : s->callbacks) callbacks.push_back(Json{{"callback", Hex64(cb)}, {"refcon", Hex64(ref)}});
        connections.push_back(Json{{"id", s->id},
                                   {"pid", s->pid},
                                   {"notificationPort", s->boundPort},
                                   {"callbacks", std::move(callbacks)},
                                   {"memoryMaps", s->mapped},
                                   {"memoryWatches", s->doorbells.size()}});
    }
    return connections;
}

Json CallsJson(const std::deque<LoggedCall>& log) {
    Json calls = Json::array();
    for (const LoggedCall& c : log) {
        Json scalars = Json::array();
        // Scalars are full 64-bit values and may carry addresses, so they too are written as text.
        for (uint64_t v : c.request.scalarsIn) scalars.push_back(Hex64(v));
        calls.push_back(Json{{"seq", c.seq},
                             {"connection", c.connection},
                             {"selector", c.request.selector},
                             {"form", FormName(c.request.form)},
                             {"scalars", std::move(scalars)},
                             {"scalarOutputs", c.request.scalarOutCount},
                             {"input", Hex(c.request.structIn.data(), c.request.structIn.size())},
                             {"outputSize", c.request.structOutCapacity},
                             {"result", c.result}});
    }
    return calls;
}

}  // namespace

// The document is put together from live state without changing it. HandleControl does not wake
// the engine for `status`, so the engineState given here is the one the engine was in before the
// question came. The text may be longer than one message; HandleControl cuts it into pieces.
std::string Server::Status() const {
    const Settings& st = mDevice.settings;
    Json j;
    j["settings"] = {{"bufferSizeCode", st.bufferSizeCode},
                     {"clockSourceCode", st.clockSourceCode},
                     {"sampleRateCode", st.sampleRateCode}};
    j["numBoxes"] = mDevice.BoxCount();
    j["boxes"] = BoxesJson(mDevice, mEngine);
    j["connections"] = ConnectionsJson(mClients.Sessions());
    j["notificationPorts"] = std::count_if(mClients.Sessions().begin(), mClients.Sessions().end(),
                                           [](const auto& s) { return s->role == Session::kPort; });
    j["callCount"] = mClients.CallCount();
    j["calls"] = CallsJson(mClients.Calls());
    j["faults"] = FaultsJson(mDevice.faults);
    // Null means that no value is held, which a reader must keep apart from false.
    j["lastReservedIntact"] = mDevice.lastReservedIntact ? Json(*mDevice.lastReservedIntact) : Json();
    const TransportCounters& counters = mTransport.Counters();
    j["rejectedMessages"] = counters.rejectedMessages;
    j["refusedPeers"] = counters.refusedPeers;
    j["droppedEvents"] = counters.droppedEvents;
    j["cycleNanos"] = kNanosPerCycle;
    // The type varies: a string when the rate is unlimited, a number otherwise.
    j["wireRate"] = mEngine.Midi().unlimitedRate ? Json("unlimited") : Json(3125);
    j["badIndexPasses"] = mEngine.Midi().badIndexPasses;
    j["passes"] = mEngine.Passes();
    j["completionIntervalMax"] = mEngine.MaxInterval();
    // How a quiet engine learns of the next byte written, and what it does now.
    const std::string& refused = mEngine.WatchRefused();
    j["idleWake"] = refused.empty() ? "userfaultfd" : "polling";
    if (!refused.empty()) j["idleWakeRefused"] = refused;
    j["engineState"] = mEngine.StateName();
    return JsonText(j);
}

}  // namespace olmar::sim
