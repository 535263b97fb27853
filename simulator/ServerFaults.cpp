// The faults of `olmar-sim fault`, as the running olmar-sim sets them: each
// fault of the table in Commands.h has its setter here, which reads the
// fault's values and then applies them to the units or the rings.
#include "Server.h"

#include "OlmarParse.h"

#include <climits>
#include <optional>

using namespace Kestrane;

namespace olmar::sim {

namespace {

// What a fault's values act on.
struct FaultTarget {
    // Faults live in two places: those on ring indexes in the engine, the others in the device's
    // Faults. Both are held by reference, so a setter changes the running simulator at once.
    Faults& faults;
    MidiEngine& engine;
};

using Values = std::vector<std::string>;

// "off", or a number within [low, high].
template <typename T>
bool ValueOrOff(const std::string& text, T low, T high, std::optional<T>* out) {
    if (text == "off") {
        out->reset();
        return true;
    }
    const std::optional<T> v = olmar::ParseNumber<T>(text, low, high);
    // The target is written only once the text has parsed, so a refused value leaves the earlier
    // setting in force.
    if (v) *out = v;
    return v.has_value();
}

// Whether the last of n values is "off": the form that takes a fault off.
bool Off(const Values& v, size_t n) { return v.size() == n && v.back() == "off"; }

// The faults of a box name it first.
std::optional<int> ParseBox(const Values& v) { return olmar::ParseNumber<int>(v[0], 0, kMaxBoxes - 1); }

std::string SetVersion(const FaultInfo& fault, const Values& v, FaultTarget& t) {
    return ValueOrOff<uint32_t>(v[0], 0, UINT32_MAX, &t.faults.version) ? "" : FaultUsage(fault);
}

std::string SetFail(const FaultInfo& fault, const Values& v, FaultTarget& t) {
    const std::optional<uint32_t> selector = olmar::ParseNumber<uint32_t>(v[0]);
    if (!selector) return FaultUsage(fault);
    // The selector has been read by now, so `3 off` lifts the fault of selector 3 alone; erasing
    // one that was never set does nothing.
    if (Off(v, 2)) {
        t.faults.failingSelectors.erase(*selector);
        return {};
    }
    // Without a code the selector fails with kIOReturnError. Zero is kept out because it is
    // kIOReturnSuccess, which would be no failure.
    const std::optional<uint32_t> code =
        v.size() == 2 ? olmar::ParseNumber<uint32_t>(v[1], 1, UINT32_MAX) : uint32_t(kIOReturnError);
    if (!code) return "the failure code must be a non-zero 32-bit value";
    t.faults.failingSelectors[*selector] = IOReturn(*code);
    return {};
}

std::string SetMapSize(const FaultInfo& fault, const Values& v, FaultTarget& t) {
    if (ValueOrOff<uint64_t>(v[0], 1, kSharedMemorySize, &t.faults.mapSize)) return {};
    return FaultUsage(fault) + " (1 to " + std::to_string(kSharedMemorySize) + ")";
}

// The whole signed range is accepted, so the count set here may be negative or above kMaxBoxes;
// code that reads it must not use it as an index or a loop bound unchecked.
std::string SetNumBoxes(const FaultInfo& fault, const Values& v, FaultTarget& t) {
    return ValueOrOff<int32_t>(v[0], INT32_MIN, INT32_MAX, &t.faults.numBoxes) ? "" : FaultUsage(fault);
}

std::string SetPorts(const FaultInfo& fault, const Values& v, FaultTarget& t) {
    const std::optional<int> box = ParseBox(v);
    if (!box) return "box must be 0 to 4";
    if (Off(v, 2)) {
        t.faults.portCounts.erase(*box);
        return {};
    }
    // Both counts are needed. `0 2 off` has three values, so it is not the form that lifts the
    // fault, and it fails here on its last word. The counts are not held to kMaxPorts.
    const std::optional<uint32_t> out = v.size() == 3 ? olmar::ParseNumber<uint32_t>(v[1]) : std::nullopt;
    const std::optional<uint32_t> in = v.size() == 3 ? olmar::ParseNumber<uint32_t>(v[2]) : std::nullopt;
    if (!out || !in) return FaultUsage(fault);
    t.faults.portCounts[*box] = {*out, *in};
    return {};
}

std::string SetBoxName(const FaultInfo&, const Values& v, FaultTarget& t) {
    const std::optional<int> box = ParseBox(v);
    if (!box) return "box must be 0 to 4";
    // This comes before the name is stored, so no unit can be given the name "off".
    if (v.back() == "off") {
        t.faults.boxNames.erase(*box);
        return {};
    }
    // The limit counts bytes, not characters, and leaves one byte of the field for the terminating
    // zero.
    if (v[1].size() >= sizeof(BoxInfo::boxName))
        return "a box name holds at most " + std::to_string(sizeof(BoxInfo::boxName) - 1) + " bytes";
    t.faults.boxNames[*box] = v[1];
    return {};
}

std::string SetRingIndex(const FaultInfo& fault, const Values& v, FaultTarget& t) {
    const std::optional<uint32_t> ring = olmar::ParseNumber<uint32_t>(v[0], 0, kRingCount - 1);
    if (!ring) return "a ring number is 0 to " + std::to_string(kRingCount - 1);
    if (Off(v, 2)) {
        t.engine.ClearFault(*ring);
        return {};
    }
    // A single word after the ring other than "off" leaves `value` empty and ends in the usage
    // text. `0 write 100` reaches the engine as ring 0, true, 100; the index may be any 32-bit
    // value.
    const bool which = v.size() == 3 && (v[1] == "write" || v[1] == "read");
    const std::optional<uint32_t> value = which ? olmar::ParseNumber<uint32_t>(v[2]) : std::nullopt;
    if (!value) return FaultUsage(fault);
    t.engine.FaultIndex(*ring, v[1] == "write", *value);
    return {};
}

std::string SetClear(const FaultInfo&, const Values&, FaultTarget& t) {
    // Both stores have to be emptied: a fresh Faults does not touch the ring index faults, which
    // the engine holds.
    t.faults = Faults{};
    t.engine.ClearFaults();
    return {};
}

struct FaultSetter {
    FaultId id;
    std::string (*set)(const FaultInfo& fault, const Values& values, FaultTarget& target);
};

// A FaultId without an entry here still compiles, but setting that fault then only returns its
// usage text.
constexpr FaultSetter kSetters[] = {
    {FaultId::kVersion, SetVersion},     {FaultId::kFail, SetFail},   {FaultId::kMapSize, SetMapSize},
    {FaultId::kNumBoxes, SetNumBoxes},   {FaultId::kPorts, SetPorts}, {FaultId::kBoxName, SetBoxName},
    {FaultId::kRingIndex, SetRingIndex}, {FaultId::kClear, SetClear},
};

}  // namespace

// The caller must have checked the number of values first, as Server::Fault does with CountFits:
// the setters read v[0] and often v[1] without looking at the size. A refusal changes nothing,
// since each setter parses all its values before it applies them.
std::string SetFault(const FaultInfo& fault, const std::vector<std::string>& values, Faults* faults,
                     MidiEngine* engine) {
    FaultTarget target{*faults, *engine};
    for (const FaultSetter& s : kSetters)
        if (s.id == fault.id) return s.set(fault, values, target);
    return FaultUsage(fault);
}

}  // namespace olmar::sim
