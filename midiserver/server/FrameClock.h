// When a JACK cycle's first frame falls, in CLOCK_MONOTONIC nanoseconds, as
// a smooth line through the times JACK gives for its cycles. Those times jump
// by milliseconds when the server's thread runs late and catches up (its own
// estimate, on a timer-driven back end such as dummy, swings with it), while
// the frames keep their count: events stamped from the frames keep the
// spacing their frames say. The line follows JACK's times a sixteenth of the
// difference a cycle, so that a sample clock that runs off the system's a
// little is followed too; a difference of more than kJump (a new server,
// freewheeling, a stall) starts the line again at JACK's time.
// Also: how far JACK's clock runs from CLOCK_MONOTONIC.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace olmar::midi {

class FrameClock {
public:
    static constexpr int64_t kJump = 20000000;

    // The start of the cycle whose first frame is `frame` (JACK's frame
    // counter, which wraps), given JACK's time for it and the nominal rate.
    int64_t Start(uint32_t frame, int64_t jackNanos, uint32_t rate) {
        if (mValid && rate == mRate) {
            const int64_t predicted =
                mStart + int64_t(uint32_t(frame - mFrame)) * 1000000000 / int64_t(rate ? rate : 1);
            const int64_t difference = jackNanos - predicted;
            const int64_t jump = std::max<int64_t>(kJump, 2 * (predicted - mStart));
            if (difference > -jump && difference < jump) {
                mStart = predicted + difference / 16;
                mFrame = frame;
                return mStart;
            }
        }
        mValid = true;
        mRate = rate;
        mStart = jackNanos;
        mFrame = frame;
        return mStart;
    }
    void Reset() { mValid = false; }

private:
    bool mValid = false;
    uint32_t mRate = 0, mFrame = 0;
    int64_t mStart = 0;
};

// JACK's clock minus CLOCK_MONOTONIC, in µs: jackd2 counts
// CLOCK_MONOTONIC_RAW on Linux, PipeWire CLOCK_MONOTONIC. jackMicros reads
// JACK's (jack_get_time); the tightest of a few readings between two of
// CLOCK_MONOTONIC is taken. Header-only, so that a JACK client of the
// tests reads the clocks as midiserver does without linking it.
template <typename JackMicros>
int64_t JackClockOffset(JackMicros jackMicros) {
    const auto monotonic = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    };
    int64_t tightest = INT64_MAX, offset = 0;
    for (int i = 0; i < 5; ++i) {
        const int64_t before = monotonic();
        const int64_t jack = int64_t(jackMicros());
        const int64_t after = monotonic();
        if (after - before < tightest) {
            tightest = after - before;
            offset = jack - (before + after) / 2;
        }
    }
    return offset;
}

}  // namespace olmar::midi
