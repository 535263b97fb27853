// Without libFuzzer: the fuzz target run over well-formed packets and a
// fixed stream of mutations of them, as an ordinary test.
#include "IOKitWire.h"
#include "KernelInterface.h"

#include <gtest/gtest.h>

#include <random>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace olmar::iokit;

TEST(WireFuzzReplay, MutatedPacketsAreHandledSafely) {
    std::vector<std::vector<uint8_t>> seeds;
    {
        Writer w(kMsgMatch, 1);
        w.dict({{kProviderClassKey, Kestrane::kServiceClassName}, {"FireWire Vendor Name", "Kestrane"}});
        seeds.push_back(w.data());
    }
    // One seed per selector in kSelectorShapes, each laid out as selector, form, scalar count,
    // scalars, output scalar count, input block and output block size.
    for (uint32_t selector : {0u, 1u, 2u, 7u, 8u, 13u, 17u}) {
        Writer w(kMsgCall, 2);
        w.u32(selector);
        w.u32(selector == 0 || selector == 17 ? kFormScalarIScalarO : kFormStructureIStructureO);
        w.u32(selector == 17 ? 2 : 0);
        if (selector == 17) {
            w.u64(0x1234);
            w.u64(0x5678);
        }
        w.u32(selector == 0 ? 1 : 0);
        Kestrane::RegisterRequest r{0xFFFF, 0xE0700000, 4, 0, 0, {2, 0, 0, 0}};
        std::vector<uint8_t> in =
            selector == 1 ? std::vector<uint8_t>(sizeof(Kestrane::DeviceInfoBlock), 1)
            : selector == 7 || selector == 8
                ? std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + 22)
                : std::vector<uint8_t>();
        w.u32(uint32_t(in.size()));
        w.bytes(in.data(), in.size());
        w.u32(selector == 7 ? 4 : 0);
        seeds.push_back(w.data());
    }
    {
        Writer w(kMsgControl, 3);
        w.u32(2);
        w.str("inject");
        w.str("0");
        seeds.push_back(w.data());
    }
    // The unmutated seeds go first, so each well-formed packet is run whatever the random choices
    // are.
    for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    // The constant seed makes the generator yield the same numbers on each run.
    std::mt19937 random(20261218);
    for (int i = 0; i < OLMAR_FUZZ_MUTATIONS; ++i) {
        std::vector<uint8_t> p = seeds[random() % seeds.size()];
        int edits = 1 + int(random() % 8);
        // Truncation can empty the packet, and the modulo by p.size() would then divide by zero;
        // the empty packet is still handed on.
        for (int e = 0; e < edits && !p.empty(); ++e) {
            switch (random() % 4) {
            case 0: p[random() % p.size()] = uint8_t(random()); break;
            case 1: p.resize(random() % (p.size() + 1)); break;
            // The + 1 lets the byte also be appended at the end.
            case 2: p.insert(p.begin() + long(random() % (p.size() + 1)), uint8_t(random())); break;
            case 3: {
                size_t at = random() % p.size();
                uint32_t v = uint32_t(random());
                // Overwrites up to four bytes, lowest first, stopping at the end: 0x12345678 two
                // bytes before it writes only 78 56.
                for (size_t k = 0; k < 4 && at + k < p.size(); ++k) p[at + k] = uint8_t(v >> (8 * k));
                break;
            }
            }
        }
        LLVMFuzzerTestOneInput(p.data(), p.size());
    }
}
