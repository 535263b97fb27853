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

// The rings tile the block exactly, input rings first: each ring starts
// where the one before ended (13336 bytes on), a box 32 rings on, and the
// last ends where the block does.
TEST(RingLayout, RingsTileTheSharedBlock) {
    const struct {
        uint32_t direction, box, port;
        size_t offset;
    } rings[] = {
        {kDirectionInput, 0, 0, 0},        {kDirectionInput, 0, 1, 13336},     {kDirectionInput, 0, 31, 413416},
        {kDirectionInput, 1, 0, 426752},   {kDirectionInput, 4, 31, 2120424},  {kDirectionOutput, 0, 0, 2133760},
        {kDirectionOutput, 2, 5, 3053944}, {kDirectionOutput, 4, 31, 4254184},
    };
    for (const auto& r : rings)
        EXPECT_EQ(RingOffset(r.direction, r.box, r.port), r.offset) << r.direction << " " << r.box << " " << r.port;
    EXPECT_EQ(sizeof(MIDIRingBuffer), 13336u);
    EXPECT_EQ(kSharedMemorySize, 4267520u);
}
