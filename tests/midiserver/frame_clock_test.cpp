// The frame clock: JACK's cycle times that swing by milliseconds become a
// line that keeps the frames' spacing; a jump or a new rate starts it again.
#include "FrameClock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using olmar::midi::FrameClock;

constexpr uint32_t kRate = 48000, kPeriod = 256;
constexpr int64_t kCycle = int64_t(kPeriod) * 1000000000 / kRate;
constexpr int64_t kTenCycles = int64_t(10 * kPeriod) * 1000000000 / kRate;

TEST(FrameClock, SwingsOfJACKsTimesLeaveTheFramesSpacing) {
    // Cycle times off their line by up to ±4 ms, as a dummy back end on a busy
    // machine gives them, a frame counter that wraps on the way, and a
    // sample clock 100 ppm fast.
    FrameClock clock;
    const uint32_t first = 0xFFFFFFFFu - 100 * kPeriod;
    const int64_t base = 5000000000;
    int64_t worstSpacing = 0, worstOffset = 0;
    int64_t before = 0;
    for (int64_t n = 0; n < 4000; ++n) {
        const int64_t ideal = base + n * kCycle * 10000 / 10001;
        const int64_t swing = (n % 7 == 3) ? 4000000 : (n % 11 == 5) ? -3000000 : 0;
        const int64_t start = clock.Start(first + uint32_t(n) * kPeriod, ideal + swing, kRate);
        if (n > 0) worstSpacing = std::max(worstSpacing, std::abs(start - before - kCycle));
        if (n > 200) worstOffset = std::max(worstOffset, std::abs(start - ideal));
        before = start;
    }
    EXPECT_LT(worstSpacing, 300000);  // of 5.3 ms; JACK's own times swing by 7 ms
    EXPECT_LT(worstOffset, 1000000);
}

TEST(FrameClock, AJumpOrANewRateStartsAgain) {
    struct Case {
        const char* what;
        int64_t jackNanos;
        uint32_t rate;
        int64_t expected;
    } cases[] = {
        {"near the line: a sixteenth of the way", 1000000000 + kTenCycles + 16000, kRate,
         1000000000 + kTenCycles + 1000},
        {"a second later", 2000000000 + 10 * kCycle, kRate, 2000000000 + 10 * kCycle},
        {"another rate", 1000000000 + 10 * kCycle, 44100, 1000000000 + 10 * kCycle},
    };
    for (const Case& c : cases) {
        FrameClock clock;
        clock.Start(1000, 1000000000, kRate);
        EXPECT_EQ(clock.Start(1000 + 10 * kPeriod, c.jackNanos, c.rate), c.expected) << c.what;
    }
}

}  // namespace
