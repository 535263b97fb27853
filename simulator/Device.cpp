/*
 * Models the attached units and answers the selector calls made to them. ReadCallRequest turns a
 * message into a CallRequest; Device::Call checks it against the shape of its selector and then
 * reads or changes the settings, the boxes or the registers. The info blocks are built afresh from
 * that state on each request, with the faults laid over it, so switching a fault off brings the
 * real values back.
 */
#include "Device.h"

#include "IOKitWire.h"

#include <cstring>

using namespace Kestrane;

namespace olmar::sim {

// Each step runs only if those before it succeeded. On false the request may be half filled and
// must not be used.
bool ReadCallRequest(iokit::Reader& r, CallRequest* req) {
    using namespace olmar::iokit;
    uint32_t count = 0;
    // The count is checked before the loop, so a damaged message cannot make it grow the list
    // without bound.
    bool ok = r.u32(&req->selector) && r.u32(&req->form) && r.u32(&count) && count <= kMaxScalars;
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint64_t v = 0;
        ok = r.u64(&v);
        req->scalarsIn.push_back(v);
    }
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ok = ok && r.u32(&req->scalarOutCount) && req->scalarOutCount <= kMaxScalars &&
         r.bytes(&bytes, &size, kMaxStructure) && r.u32(&req->structOutCapacity) &&
         req->structOutCapacity <= kMaxStructure && r.atEnd();
    if (ok) req->structIn.assign(bytes, bytes + size);
    return ok;
}

// The remainder is 0 to 250, so the result is 1 to 251. Offset 0 gives 1, offset 1 gives 38, and
// offset 7 gives 259 % 251 + 1 = 9.
uint8_t ReservedByte(size_t offset) { return uint8_t(offset * 37 % 251 + 1); }

Device::Device() {}

int Device::Attach(int index, uint32_t outPorts, uint32_t inPorts) {
    if (outPorts > uint32_t(kMaxPorts) || inPorts > uint32_t(kMaxPorts)) return -1;
    // A negative index asks for a free slot. If none is found it stays negative and the check
    // below refuses it.
    if (index < 0) {
        for (int i = 0; i < kMaxBoxes && index < 0; ++i)
            if (!boxes[i].attached) index = i;
    }
    if (index < 0 || index >= kMaxBoxes || boxes[index].attached) return -1;
    Box& b = boxes[index];
    // Clears the registers and entry id left by an earlier unit, since Detach only drops the
    // attached mark.
    b = Box{};
    b.attached = true;
    b.outPorts = outPorts;
    b.inPorts = inPorts;
    return index;
}

// The other units keep their slots, so a gap may remain below the highest one.
int Device::Detach(int index) {
    if (index < 0) {
        for (int i = kMaxBoxes - 1; i >= 0 && index < 0; --i)
            if (boxes[i].attached) index = i;
    }
    if (index < 0 || index >= kMaxBoxes || !boxes[index].attached) return -1;
    boxes[index].attached = false;
    return index;
}

// A name given by a fault wins even for an empty slot. Otherwise slot 0 is "OLMAR Box 1". The
// index is not checked, so it must lie within the boxes.
std::string Device::BoxName(int box) const {
    if (auto it = faults.boxNames.find(box); it != faults.boxNames.end()) return it->second;
    if (!boxes[box].attached) return "";
    return "OLMAR Box " + std::to_string(box + 1);
}

// With units in slots 0 and 2 only, this is 3, not 2: a reader that goes through the first n slots
// then reaches the last unit.
int32_t Device::BoxCount() const {
    int32_t n = 0;
    for (int i = 0; i < kMaxBoxes; ++i)
        if (boxes[i].attached) n = i + 1;
    return n;
}

DeviceInfoBlock Device::InfoBlock() const {
    DeviceInfoBlock block;
    // The block is sent as raw bytes, so padding and unused name bytes must be zero too.
    memset(&block, 0, sizeof block);
    block.bufferSizeCode = settings.bufferSizeCode;
    block.clockSourceCode = settings.clockSourceCode;
    block.sampleRateCode = settings.sampleRateCode;
    for (size_t i = 0; i < sizeof block.reserved1; ++i) block.reserved1[i] = ReservedByte(i);
    // Carries the pattern on from where reserved1 stopped, as if the two were one array.
    for (size_t i = 0; i < sizeof block.reserved2; ++i) block.reserved2[i] = ReservedByte(sizeof block.reserved1 + i);
    for (int i = 0; i < kMaxBoxes; ++i) {
        std::string name = BoxName(i);
        // A longer name is cut; the last byte stays zero from the memset and ends the string.
        memcpy(block.boxes[i].boxName, name.data(), std::min(name.size(), sizeof block.boxes[i].boxName - 1));
    }
    block.numBoxes = faults.numBoxes ? *faults.numBoxes : BoxCount();
    return block;
}

MIDIInfoBlock Device::MIDIInfo() const {
    MIDIInfoBlock info;
    memset(&info, 0, sizeof info);
    // A negative count set by a fault wraps here: -1 is reported as 4294967295, while InfoBlock
    // reports it as -1.
    info.numBoxes = uint32_t(faults.numBoxes ? *faults.numBoxes : BoxCount());
    for (int i = 0; i < kMaxBoxes; ++i) {
        if (boxes[i].attached) {
            info.numOutPorts[i] = boxes[i].outPorts;
            info.numInPorts[i] = boxes[i].inPorts;
        }
        // Applied after the real counts and outside the attached test, so a fault can give ports
        // to an empty slot.
        if (auto it = faults.portCounts.find(i); it != faults.portCounts.end()) {
            info.numOutPorts[i] = it->second.first;
            info.numInPorts[i] = it->second.second;
        }
    }
    return info;
}

namespace {

// Copies the memory as it lies, in the machine's byte order; meant for plain structs without
// pointers.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof value);
}

// Call compares the form from the message with the selector's own without translating, so both
// sets of numbers must agree.
static_assert(uint32_t(kMethodScalarIScalarO) == olmar::iokit::kFormScalarIScalarO &&
              uint32_t(kMethodScalarIStructureO) == olmar::iokit::kFormScalarIStructureO &&
              uint32_t(kMethodStructureIStructureO) == olmar::iokit::kFormStructureIStructureO);

}  // namespace

CallReply Device::Call(const CallRequest& request) {
    CallReply reply;
    // Comes before every other check, so a failing selector gives its code even if it is unknown
    // or the request is malformed.
    if (auto it = faults.failingSelectors.find(request.selector); it != faults.failingSelectors.end()) {
        reply.result = it->second;
        return reply;
    }
    const SelectorShape* shape = ShapeOf(request.selector);
    if (!shape) {
        reply.result = kIOReturnUnsupported;
        return reply;
    }
    // Sizes must match exactly, not just be large enough. The memcpy calls below and in Register
    // rely on this, having no length check of their own.
    if (request.form != shape->form || request.scalarsIn.size() != shape->scalarsIn ||
        request.scalarOutCount != shape->scalarsOut || request.structIn.size() != shape->structIn ||
        request.structOutCapacity != shape->structOut) {
        reply.result = kIOReturnBadArgument;
        return reply;
    }
    switch (request.selector) {
    case kSelectorGetVersion: reply.scalarsOut.push_back(faults.version ? *faults.version : kRequiredVersion); break;
    case kSelectorSetDeviceInfo: {
        DeviceInfoBlock block;
        memcpy(&block, request.structIn.data(), sizeof block);
        // All three codes are checked before any is stored, so a refused block leaves the settings
        // as they were.
        if (block.sampleRateCode < kSampleRateCodeFirst || block.sampleRateCode > kSampleRateCodeLast ||
            (block.clockSourceCode != kClockSourceInternal && block.clockSourceCode != kClockSourceRBUS) ||
            block.bufferSizeCode >= kBufferSizeCodeCount) {
            reply.result = kIOReturnBadArgument;
            break;
        }
        settings.bufferSizeCode = block.bufferSizeCode;
        settings.clockSourceCode = block.clockSourceCode;
        settings.sampleRateCode = block.sampleRateCode;
        DeviceInfoBlock given = InfoBlock();
        // Changed reserved bytes are only noted for a test to look at; the call still succeeds and
        // the new settings stand.
        lastReservedIntact = memcmp(block.reserved1, given.reserved1, sizeof block.reserved1) == 0 &&
                             memcmp(block.reserved2, given.reserved2, sizeof block.reserved2) == 0;
        break;
    }
    case kSelectorGetDeviceInfo: reply.structOut = Bytes(InfoBlock()); break;
    case kSelectorReadRegister: return Register(request, false);
    case kSelectorWriteRegister: return Register(request, true);
    case kSelectorGetMIDIInfo: reply.structOut = Bytes(MIDIInfo()); break;
    case kSelectorSetMIDICallback: reply.flags = olmar::iokit::kCallRegisteredAsync; break;
    }
    return reply;
}

CallReply Device::Register(const CallRequest& request, bool write) {
    CallReply reply;
    RegisterRequest r;
    memcpy(&r, request.structIn.data(), sizeof r);
    // Unsigned subtraction lets one comparison catch both sides: an address one below the base
    // wraps to 4294967295, far above the 64 registers. Each step of the address is one whole
    // four-byte register.
    uint32_t offset = r.addressLo - kFPGAAddressLo;
    if (r.addressHi != kFPGAAddressHi || r.length != kRegisterLength || offset >= uint32_t(kRegisterCount)) {
        reply.result = kIOReturnBadArgument;
        return reply;
    }
    if (r.deviceIndex >= uint32_t(kMaxBoxes) || !boxes[r.deviceIndex].attached) {
        reply.result = kIOReturnNoDevice;
        return reply;
    }
    uint8_t* reg = boxes[r.deviceIndex].registers[offset];
    // A write answers with success and no data; a read returns the four bytes in the order they
    // were written.
    if (write)
        memcpy(reg, r.data, 4);
    else
        reply.structOut.assign(reg, reg + 4);
    return reply;
}

}  // namespace olmar::sim
