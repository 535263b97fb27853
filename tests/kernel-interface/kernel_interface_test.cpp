#include "KernelInterface.h"

#include <gtest/gtest.h>

using namespace Kestrane;

// Every size in the table has its own code and decodes back to itself; sizes
// without a code (768 among them) fall back to code 0.
TEST(BufferSizeCodes, EverySizeRoundTripsAndUnknownSizesGiveZero) {
    for (uint32_t code = 0; code < kBufferSizeCodeCount; ++code)
        EXPECT_EQ(BufferSizeCode(kBufferSizes[code]), code) << kBufferSizes[code];
    for (uint32_t frames : {0u, 31u, 33u, 768u, 1023u, 2048u}) EXPECT_EQ(BufferSizeCode(frames), 0u) << frames;
    for (uint32_t code = 1; code < kBufferSizeCodeCount; ++code) EXPECT_LT(kBufferSizes[code - 1], kBufferSizes[code]);
}

// The rings tile the block exactly: each ring starts where the one before
// ended, input rings first, and nothing is left over.
TEST(RingLayout, RingsTileTheSharedBlock) {
    size_t expected = 0;
    for (uint32_t direction : {kDirectionInput, kDirectionOutput})
        for (uint32_t box = 0; box < kMaxBoxes; ++box)
            for (uint32_t port = 0; port < kMaxPorts; ++port) {
                EXPECT_EQ(RingOffset(direction, box, port), expected);
                expected += sizeof(MIDIRingBuffer);
            }
    EXPECT_EQ(expected, kSharedMemorySize);
}
