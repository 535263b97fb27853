// What the Kestrane1394 kernel extension's user client offers: the service to
// match, the selectors, the memory and notification types and the blocks
// exchanged with it. The control panel, the MIDI plug-in and the simulator
// all build on this one header, so the layouts cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrane {

// ---- Finding and opening the user client ------------------------------------

constexpr const char* kServiceClassName = "tc_TCTechnologies_driver_Kestrane1394InterfaceDevice";
constexpr uint32_t kUserClientType = 0;

// The only interface version the MIDI plug-in accepts (selector 0).
constexpr uint32_t kRequiredVersion = 0x0002000E;

// How each is called: kSelectorShapes below.
enum Selector : uint32_t {
    kSelectorGetVersion = 0,
    kSelectorSetDeviceInfo = 1,
    kSelectorGetDeviceInfo = 2,
    kSelectorReadRegister = 7,
    kSelectorWriteRegister = 8,
    kSelectorGetMIDIInfo = 13,
    kSelectorSetMIDICallback = 17,
};

constexpr uint32_t kMIDIMemoryType = 0;
constexpr uint32_t kMIDINotificationType = 0;

// ---- Device information block (selectors 1 and 2) ---------------------------

constexpr int kMaxBoxes = 5;
constexpr int kMaxPorts = 32;

struct BoxInfo {
    char boxName[32];  // a unit of this family is named "OLMAR..."
    uint8_t reserved[48];
};

struct DeviceInfoBlock {
    uint32_t bufferSizeCode;
    uint32_t clockSourceCode;
    uint32_t sampleRateCode;
    uint8_t reserved1[3336];  // carried back to the kernel exactly as read
    BoxInfo boxes[kMaxBoxes];
    uint8_t reserved2[8];
    int32_t numBoxes;
};

constexpr const char kFamilyNamePrefix[5] = {'O', 'L', 'M', 'A', 'R'};

// Clock-source codes.
constexpr uint32_t kClockSourceRBUS = 7;
constexpr uint32_t kClockSourceInternal = 12;

// Rate codes: 1..6 are 44.1, 48, 88.2, 96, 176.4 and 192 kHz.
constexpr uint32_t kSampleRateCodeFirst = 1;
constexpr uint32_t kSampleRateCodeLast = 6;
constexpr uint32_t kSampleRateHz[] = {0, 44100, 48000, 88200, 96000, 176400, 192000};

// Buffer-size codes: the index into this table; there is no code for 768, and
// a size without a code of its own is encoded as 0, like 32.
constexpr uint32_t kBufferSizes[] = {32,  48,  64,  96,  128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480,
                                     512, 544, 576, 608, 640, 672, 704, 736, 800, 832, 864, 896, 928, 960, 992, 1024};
constexpr uint32_t kBufferSizeCodeCount = sizeof(kBufferSizes) / sizeof(kBufferSizes[0]);

constexpr uint32_t BufferSizeCode(uint32_t frames) {
    for (uint32_t code = 0; code < kBufferSizeCodeCount; ++code)
        if (kBufferSizes[code] == frames) return code;
    return 0;
}

// R-BUS source register (FPGA register 0), first data byte.
constexpr int32_t kRBUSSourceRegister = 0;
constexpr int32_t kRBUSSourceNone = 0;
constexpr int32_t kRBUSSourcePort1 = 1;
constexpr int32_t kRBUSSourcePort2 = 2;

// ---- One FPGA register (selectors 7 and 8) ----------------------------------

constexpr uint16_t kFPGAAddressHi = 0xFFFF;
constexpr uint32_t kFPGAAddressLo = 0xE0700000;
constexpr uint32_t kRegisterLength = 4;

#pragma pack(push, 1)
struct RegisterRequest {
    uint16_t addressHi;
    uint32_t addressLo;  // kFPGAAddressLo + register offset, wrapping at 32 bits
    uint32_t length;  // 4
    uint32_t reserved;
    uint32_t deviceIndex;  // the box addressed
    uint8_t data[4];  // write: value in byte 0; read: zero
};
#pragma pack(pop)

// ---- MIDI information block (selector 13) -----------------------------------

struct MIDIInfoBlock {
    uint32_t numBoxes;
    uint8_t reserved[400];
    uint32_t numOutPorts[kMaxBoxes];  // computer to box
    uint32_t numInPorts[kMaxBoxes];  // box to computer
};

// ---- Shared MIDI memory (memory type 0) -------------------------------------

constexpr uint32_t kRingSlots = 1024;

struct MIDIRingBuffer {
    uint32_t writeIndex;  // producer's
    uint32_t readIndex;  // consumer's
    uint64_t lastTick;  // output rings: tick of the last packet written
    uint8_t reserved[8];
    uint32_t delayTicks[kRingSlots];  // output rings: delay before a packet's first byte
    uint64_t timeNanos[kRingSlots];  // input rings: arrival time of each byte
    uint8_t data[kRingSlots];
};

enum RingDirection : uint32_t { kDirectionInput = 0, kDirectionOutput = 1 };

constexpr uint32_t kRingsPerDirection = kMaxBoxes * kMaxPorts;  // 160
constexpr uint32_t kRingCount = 2 * kRingsPerDirection;  // 320
constexpr size_t kSharedMemorySize = kRingCount * sizeof(MIDIRingBuffer);

constexpr uint32_t RingNumber(uint32_t direction, uint32_t box, uint32_t port) {
    return direction * kRingsPerDirection + box * kMaxPorts + port;
}
constexpr size_t RingOffset(uint32_t direction, uint32_t box, uint32_t port) {
    return size_t(RingNumber(direction, box, port)) * sizeof(MIDIRingBuffer);
}

// 125 µs, one FireWire bus cycle.
constexpr uint64_t kNanosPerTick = 125000;
constexpr uint64_t kTicksPerSecond = 8000;

// ---- How each selector is called --------------------------------------------

// Which of the IOConnectMethod... calls a selector is served by; the values
// are the call forms of the IOKit wire.
enum MethodForm : uint32_t { kMethodScalarIScalarO = 0, kMethodScalarIStructureO = 1, kMethodStructureIStructureO = 2 };

// The one shape a selector is served in; any other is refused.
struct SelectorShape {
    Selector selector;
    MethodForm form;
    uint32_t scalarsIn;  // kSelectorSetMIDICallback: the callback and its reference
    uint32_t scalarsOut;
    uint32_t structIn;  // bytes
    uint32_t structOut;  // bytes
};

constexpr SelectorShape kSelectorShapes[] = {
    {kSelectorGetVersion, kMethodScalarIScalarO, 0, 1, 0, 0},
    {kSelectorSetDeviceInfo, kMethodStructureIStructureO, 0, 0, sizeof(DeviceInfoBlock), 0},
    {kSelectorGetDeviceInfo, kMethodScalarIStructureO, 0, 0, 0, sizeof(DeviceInfoBlock)},
    {kSelectorReadRegister, kMethodStructureIStructureO, 0, 0, sizeof(RegisterRequest), kRegisterLength},
    {kSelectorWriteRegister, kMethodStructureIStructureO, 0, 0, sizeof(RegisterRequest), 0},
    {kSelectorGetMIDIInfo, kMethodScalarIStructureO, 0, 0, 0, sizeof(MIDIInfoBlock)},
    {kSelectorSetMIDICallback, kMethodScalarIScalarO, 2, 0, 0, 0},
};

// The shape of a selector; null for one the user client does not offer.
constexpr const SelectorShape* ShapeOf(uint32_t selector) {
    for (const SelectorShape& shape : kSelectorShapes)
        if (shape.selector == selector) return &shape;
    return nullptr;
}

// ---- Layout checks -----------------------------------------------------------

static_assert(sizeof(BoxInfo) == 80, "BoxInfo is 80 bytes");
static_assert(sizeof(DeviceInfoBlock) == 3760, "DeviceInfoBlock is 3760 bytes");
static_assert(offsetof(DeviceInfoBlock, bufferSizeCode) == 0);
static_assert(offsetof(DeviceInfoBlock, clockSourceCode) == 4);
static_assert(offsetof(DeviceInfoBlock, sampleRateCode) == 8);
static_assert(offsetof(DeviceInfoBlock, reserved1) == 12);
static_assert(offsetof(DeviceInfoBlock, boxes) == 3348);
static_assert(offsetof(DeviceInfoBlock, reserved2) == 3748);
static_assert(offsetof(DeviceInfoBlock, numBoxes) == 3756);

static_assert(sizeof(RegisterRequest) == 22, "RegisterRequest is 22 packed bytes");
static_assert(offsetof(RegisterRequest, addressHi) == 0);
static_assert(offsetof(RegisterRequest, addressLo) == 2);
static_assert(offsetof(RegisterRequest, length) == 6);
static_assert(offsetof(RegisterRequest, reserved) == 10);
static_assert(offsetof(RegisterRequest, deviceIndex) == 14);
static_assert(offsetof(RegisterRequest, data) == 18);

static_assert(sizeof(MIDIInfoBlock) == 444, "MIDIInfoBlock is 444 bytes");
static_assert(offsetof(MIDIInfoBlock, numBoxes) == 0);
static_assert(offsetof(MIDIInfoBlock, reserved) == 4);
static_assert(offsetof(MIDIInfoBlock, numOutPorts) == 404);
static_assert(offsetof(MIDIInfoBlock, numInPorts) == 424);

static_assert(sizeof(MIDIRingBuffer) == 13336, "MIDIRingBuffer is 13336 bytes");
static_assert(offsetof(MIDIRingBuffer, writeIndex) == 0);
static_assert(offsetof(MIDIRingBuffer, readIndex) == 4);
static_assert(offsetof(MIDIRingBuffer, lastTick) == 8);
static_assert(offsetof(MIDIRingBuffer, reserved) == 16);
static_assert(offsetof(MIDIRingBuffer, delayTicks) == 24);
static_assert(offsetof(MIDIRingBuffer, timeNanos) == 4120);
static_assert(offsetof(MIDIRingBuffer, data) == 12312);
static_assert(sizeof(MIDIRingBuffer) % 8 == 0, "every ring keeps 8-byte alignment");

static_assert(kSharedMemorySize == 4267520, "320 rings of 13336 bytes");
static_assert(RingOffset(kDirectionOutput, 0, 0) == 2133760);
static_assert(RingOffset(kDirectionOutput, 4, 31) == 4254184);
static_assert(RingOffset(kDirectionOutput, 4, 31) + sizeof(MIDIRingBuffer) == kSharedMemorySize);
static_assert(RingOffset(kDirectionInput, 1, 0) == 426752, "box stride is 32 rings");

static_assert(ShapeOf(kSelectorGetMIDIInfo)->structOut == 444 && ShapeOf(3) == nullptr);

static_assert(BufferSizeCode(32) == 0 && BufferSizeCode(736) == 23 && BufferSizeCode(800) == 24 &&
              BufferSizeCode(1024) == 31 && BufferSizeCode(768) == 0);

}  // namespace Kestrane
