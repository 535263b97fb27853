// What olmar-sim does with bytes it cannot trust: a packet from a client
// (header, matching dictionary, method call, control arguments) and ring
// indices written by the peer into the shared memory.
#include "Device.h"
#include "IOKitWire.h"
#include "MidiEngine.h"

#include <cstring>
#include <vector>

using namespace olmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::Device device = [] {
        sim::Device d;
        d.Attach(0, 2, 2);
        d.Attach(1, 32, 32);
        return d;
    }();

    iokit::Reader r(data, size);
    if (r.ok()) {
        switch (r.header().type) {
        case iokit::kMsgMatch: {
            iokit::Dictionary dict;
            r.dict(&dict);
            break;
        }
        case iokit::kMsgCall: {
            sim::CallRequest request;
            if (sim::ReadCallRequest(r, &request)) device.Call(request);
            break;
        }
        default: {
            uint32_t argc = 0;
            std::string arg;
            if (r.u32(&argc))
                for (uint32_t i = 0; i < argc && i < 64 && r.str(&arg, iokit::kMaxMessage); ++i) {}
            break;
        }
        }
    }

    // The same bytes as the peer's indices and slots of two rings each way.
    static std::vector<uint8_t> memory(Kestrane::kSharedMemorySize);
    using namespace Kestrane;
    const uint32_t rings[] = {RingNumber(kDirectionOutput, 0, 0), RingNumber(kDirectionOutput, 1, 31),
                              RingNumber(kDirectionInput, 0, 1), RingNumber(kDirectionInput, 1, 0)};
    for (size_t i = 0; i < 4 && (i + 1) * 8 <= size; ++i) {
        auto* ring = reinterpret_cast<MIDIRingBuffer*>(memory.data() + size_t(rings[i]) * sizeof(MIDIRingBuffer));
        memcpy(&ring->writeIndex, data + i * 8, 4);
        memcpy(&ring->readIndex, data + i * 8 + 4, 4);
        ring->delayTicks[ring->readIndex % kRingSlots] = size > 40 ? data[40] : 0;
    }
    sim::MidiEngine engine(memory.data(), device);
    engine.SetLoopback(0, true);
    engine.Inject(1, 0, std::vector<uint8_t>(data, data + std::min<size_t>(size, 64)), 0, 0);
    std::vector<sim::SentByte> sent;
    for (uint64_t now = 0; now < 4000000000u; now += 1000000000u) engine.Pass(now, &sent);
    return 0;
}
