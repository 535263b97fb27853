// The units on the bus as the kernel extension sees them: their settings,
// FPGA registers and MIDI port counts, the blocks the selectors exchange,
// and the faults a test can switch on.
#pragma once

#include "IOKitWire.h"
#include "KernelInterface.h"

#include <IOKit/IOReturn.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace olmar::sim {

constexpr int kRegisterCount = 64;

struct Box {
    bool attached = false;
    uint32_t outPorts = 0;
    uint32_t inPorts = 0;
    uint32_t entryId = 0;  // its IOFireWireDevice service while attached
    uint8_t registers[kRegisterCount][4] = {};
};

struct Settings {
    uint32_t bufferSizeCode = 8;  // 256 frames
    uint32_t clockSourceCode = Kestrane::kClockSourceInternal;
    uint32_t sampleRateCode = 2;  // 48 kHz
};

struct Faults {
    std::optional<uint32_t> version;
    std::map<uint32_t, IOReturn> failingSelectors;
    std::optional<uint64_t> mapSize;
    std::optional<int32_t> numBoxes;
    std::map<int, std::pair<uint32_t, uint32_t>> portCounts;  // box -> reported out, in
    std::map<int, std::string> boxNames;
};

struct CallRequest {
    uint32_t selector = 0;
    uint32_t form = 0;
    std::vector<uint64_t> scalarsIn;
    uint32_t scalarOutCount = 0;
    std::vector<uint8_t> structIn;
    uint32_t structOutCapacity = 0;
};

struct CallReply {
    IOReturn result = kIOReturnSuccess;
    uint32_t flags = 0;
    std::vector<uint64_t> scalarsOut;
    std::vector<uint8_t> structOut;
};

class Device {
public:
    Device();

    Settings settings;
    Box boxes[Kestrane::kMaxBoxes];
    Faults faults;
    // Whether the last selector-1 block carried the reserved bytes as given out.
    std::optional<bool> lastReservedIntact;

    // The lowest free slot, or the one asked for; -1 when none is free or the
    // counts are out of range.
    int Attach(int index, uint32_t outPorts, uint32_t inPorts);
    // The highest attached unit, or the one asked for; -1 when none.
    int Detach(int index);

    std::string BoxName(int box) const;
    int32_t BoxCount() const;  // slots up to the last attached unit
    Kestrane::DeviceInfoBlock InfoBlock() const;
    Kestrane::MIDIInfoBlock MIDIInfo() const;

    // Selectors 0, 1, 2, 7, 8, 13; 17 is answered here and recorded by the caller.
    CallReply Call(const CallRequest& request);

private:
    CallReply Register(const CallRequest& request, bool write);
};

// The fields of a method call message after its header; false when any is
// missing, out of range, or followed by more bytes.
bool ReadCallRequest(iokit::Reader& r, CallRequest* request);

// The fixed pattern of the reserved bytes of DeviceInfoBlock; never zero.
uint8_t ReservedByte(size_t offset);

}  // namespace olmar::sim
