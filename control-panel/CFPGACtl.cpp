#include "CFPGACtl.h"

#include <Carbon/Carbon.h>
#include <cstring>

Kestrane::DeviceInfoBlock gDeviceInfo = {};
int32_t gCurrentDevice = 0;
CFPGACtl* MyFPGACtl = nullptr;

namespace {

Kestrane::RegisterRequest MakeRegisterRequest(int32_t offset) {
    Kestrane::RegisterRequest request = {};
    request.addressHi = Kestrane::kFPGAAddressHi;
    // The offset is added modulo 2^32, as the unit's address space wraps.
    request.addressLo = Kestrane::kFPGAAddressLo + static_cast<uint32_t>(offset);
    request.length = Kestrane::kRegisterLength;
    request.reserved = 0;
    request.deviceIndex = static_cast<uint32_t>(gCurrentDevice);
    return request;
}

bool IsFamilyName(const Kestrane::BoxInfo& box) {
    return std::memcmp(box.boxName, Kestrane::kFamilyNamePrefix, sizeof(Kestrane::kFamilyNamePrefix)) == 0;
}

}  // namespace

CFPGACtl::CFPGACtl() : mConnection(0) { Open(true); }

void CFPGACtl::Reopen() {
    // The connection of a kernel extension that went away (olmar-sim
    // stopped and started again) answers nothing: a new one is made.
    if (mConnection != 0) IOServiceClose(mConnection);
    mConnection = 0;
    Open(false);
}

void CFPGACtl::Open(bool signalFailures) {
    mach_port_t masterPort = 0;
    if (IOMasterPort(MACH_PORT_NULL, &masterPort) != kIOReturnSuccess) {
        if (signalFailures) Debugger();
        return;
    }

    io_iterator_t iterator = 0;
    if (IOServiceGetMatchingServices(masterPort, IOServiceMatching(Kestrane::kServiceClassName), &iterator) !=
        kIOReturnSuccess) {
        if (signalFailures) Debugger();
    } else if (iterator == 0) {
        if (signalFailures) Debugger();
    }

    if (iterator != 0) {
        while (io_service_t service = IOIteratorNext(iterator)) {
            io_connect_t opened = 0;
            if (IOServiceOpen(service, mach_task_self(), Kestrane::kUserClientType, &opened) == kIOReturnSuccess &&
                opened != 0) {
                // Only one such service is expected; a later one replaces the
                // earlier connection, which is closed rather than leaked.
                if (mConnection != 0) IOServiceClose(mConnection);
                mConnection = opened;
            }
            IOObjectRelease(service);
            ReadDeviceInfo();
        }
    }

    // Count the boxes whose names mark them as units of this family. The
    // block has five records, so a larger count is cut to five first.
    int32_t reported = gDeviceInfo.numBoxes;
    if (reported > Kestrane::kMaxBoxes) {
        reported = Kestrane::kMaxBoxes;
        gDeviceInfo.numBoxes = reported;
    }
    for (int32_t i = 0; i < reported; ++i)
        if (!IsFamilyName(gDeviceInfo.boxes[i])) --gDeviceInfo.numBoxes;

    if (iterator != 0) IOObjectRelease(iterator);
}

void CFPGACtl::ReadDeviceInfo() {
    if (mConnection == 0) return;
    // Read into a scratch block so that a failed read leaves the copy as it was.
    Kestrane::DeviceInfoBlock block;
    IOByteCount size = sizeof(block);
    if (IOConnectMethodScalarIStructureO(mConnection, Kestrane::kSelectorGetDeviceInfo, 0, &size, &block) ==
        kIOReturnSuccess)
        gDeviceInfo = block;
}

int32_t CFPGACtl::GetBoxCount() { return gDeviceInfo.numBoxes; }
uint32_t CFPGACtl::GetSampleRate() { return gDeviceInfo.sampleRateCode; }
uint32_t CFPGACtl::GetClockSource() { return gDeviceInfo.clockSourceCode; }

bool CFPGACtl::SetCode(uint32_t Kestrane::DeviceInfoBlock::*field, uint32_t code) {
    if (mConnection == 0) return false;
    if (gDeviceInfo.*field != code) {
        gDeviceInfo.*field = code;
        IOByteCount outputSize = 0;
        IOConnectMethodStructureIStructureO(mConnection, Kestrane::kSelectorSetDeviceInfo, sizeof(gDeviceInfo),
                                            &outputSize, &gDeviceInfo, nullptr);
    }
    return true;
}

bool CFPGACtl::SetSampleRate(uint32_t rateCode) {
    return SetCode(&Kestrane::DeviceInfoBlock::sampleRateCode, rateCode);
}

bool CFPGACtl::SetClockSource(uint32_t clockSourceCode) {
    return SetCode(&Kestrane::DeviceInfoBlock::clockSourceCode, clockSourceCode);
}

bool CFPGACtl::SetBufferSize(uint32_t bufferSizeCode) {
    if (!SetCode(&Kestrane::DeviceInfoBlock::bufferSizeCode, bufferSizeCode)) return false;
    // The device may adjust other settings with the buffer size: take its
    // whole block back, its own box count included.
    ReadDeviceInfo();
    return true;
}

bool CFPGACtl::ReadDataWord(int32_t offset, int32_t* value) {
    if (mConnection == 0) return false;
    Kestrane::RegisterRequest request = MakeRegisterRequest(offset);
    uint8_t data[4] = {0, 0, 0, 0};
    IOByteCount outputSize = sizeof(data);
    IOReturn result = IOConnectMethodStructureIStructureO(mConnection, Kestrane::kSelectorReadRegister, sizeof(request),
                                                          &outputSize, &request, data);
    if (value != nullptr) *value = data[0];
    return result == kIOReturnSuccess;
}

bool CFPGACtl::WriteDataWord(int32_t offset, int32_t value) {
    if (mConnection == 0) return false;
    Kestrane::RegisterRequest request = MakeRegisterRequest(offset);
    // Only the low eight bits reach the register.
    request.data[0] = static_cast<uint8_t>(value & 0xFF);
    IOByteCount outputSize = 0;
    return IOConnectMethodStructureIStructureO(mConnection, Kestrane::kSelectorWriteRegister, sizeof(request),
                                               &outputSize, &request, nullptr) == kIOReturnSuccess;
}

int32_t CFPGACtl::GetRBUSSource() {
    int32_t source = 0;
    return ReadDataWord(Kestrane::kRBUSSourceRegister, &source) ? source : 0;
}

int32_t CFPGACtl::SetRBUSSource(int32_t source) { return WriteDataWord(Kestrane::kRBUSSourceRegister, source) ? 1 : 0; }
